// The CompressedVector binary section of a scan and the bit decoding of its fields.
#include "cloud/e57_compressed_vector.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "base/error.h"
#include "cloud/e57_internal.h"

namespace ovr {
namespace {

constexpr std::size_t SECTION_HEADER_SIZE = 32;
constexpr std::uint8_t COMPRESSED_VECTOR_SECTION = 1;
constexpr std::uint8_t INDEX_PACKET = 0;
constexpr std::uint8_t DATA_PACKET = 1;
constexpr std::uint8_t EMPTY_PACKET = 2;

}  // namespace

E57Section _e57_open_section(E57File& file, std::size_t index) {
    const E57Scan& scan = file.scans().at(index);
    auto fail = [&](const std::string& what) {
        throw Error(fmt::format("{}: scan {}: {}", file.name(), index, what));
    };
    const std::uint64_t start = file.to_logical(scan.section_offset, "binary section");
    if (file.logical_length() - start < SECTION_HEADER_SIZE) {
        fail("binary section runs past the file");
    }
    std::uint8_t header[SECTION_HEADER_SIZE];
    file.read_logical(start, header, sizeof header);
    if (header[0] != COMPRESSED_VECTOR_SECTION) {
        fail(fmt::format("binary section at byte {} is not a CompressedVector section (id {})",
                         scan.section_offset, header[0]));
    }
    const std::uint64_t length = _e57_le(header + 8, 8);
    if (length < SECTION_HEADER_SIZE || length > file.logical_length() - start) {
        fail(fmt::format("binary section at byte {}: length {} does not fit the file",
                         scan.section_offset, length));
    }
    E57Section section;
    section.end = start + length;
    section.first_packet = file.to_logical(_e57_le(header + 16, 8), "first data packet");
    if (section.first_packet < start + SECTION_HEADER_SIZE || section.first_packet > section.end) {
        fail(fmt::format("binary section at byte {}: its first data packet lies outside it",
                         scan.section_offset));
    }

    // The record count must fit in the section before anything is allocated for it.
    std::uint64_t bits_per_record = 0;
    for (const auto& f : scan.fields) bits_per_record += f.bits;
    const std::uint64_t max_records = length * 8 / std::max<std::uint64_t>(bits_per_record, 1);
    if (scan.record_count > max_records) {
        fail(fmt::format("{} records cannot fit in a binary section of {} bytes", scan.record_count,
                         length));
    }
    return section;
}

namespace {

[[noreturn]] void _packet_error(const E57File& file, std::uint64_t packet,
                                const std::string& what) {
    const std::uint64_t payload = file.page_size() - 4;
    throw Error(fmt::format("{}: packet at byte {}: {}", file.name(),
                            packet / payload * file.page_size() + packet % payload, what));
}

// The packet at logical offset `packet` of a section ending at `end`: its length, whether it is a
// data packet, and for a data packet the offset of its first buffer and, in `lengths`, the
// little-endian lengths of its first `want` buffers (of `stream_count`, which it must have).
struct PacketHead {
    std::uint64_t length = 0;
    bool data = false;
    std::uint64_t buffers = 0;
};

PacketHead _read_packet(E57File& file, std::uint64_t packet, std::uint64_t end,
                        std::size_t stream_count, std::size_t want,
                        std::vector<std::uint8_t>& lengths) {
    if (end - packet < 4) _packet_error(file, packet, "packet header runs past its section");
    std::uint8_t h[6];
    file.read_logical(packet, h, 4);
    PacketHead head;
    head.length = _e57_le(h + 2, 2) + 1;
    if (head.length > end - packet) _packet_error(file, packet, "packet runs past its section");
    if (h[0] == INDEX_PACKET || h[0] == EMPTY_PACKET) return head;
    if (h[0] != DATA_PACKET)
        _packet_error(file, packet, fmt::format("unknown packet type {}", h[0]));
    if (head.length < 6) _packet_error(file, packet, "data packet too short for its header");
    file.read_logical(packet + 4, h + 4, 2);
    const std::uint64_t count = _e57_le(h + 4, 2);
    if (count != stream_count) {
        _packet_error(
            file, packet,
            fmt::format("data packet has {} bytestreams, its prototype {}", count, stream_count));
    }
    if (6 + 2 * count > head.length)
        _packet_error(file, packet, "bytestream lengths run past the packet");
    lengths.resize(2 * want);
    file.read_logical(packet + 6, lengths.data(), lengths.size());
    head.data = true;
    head.buffers = packet + 6 + 2 * count;
    return head;
}

// More buffers than this in a section of `length` bytes, and the section is not worth indexing
// (real files fill packets of up to 64 KiB; a map of tiny buffers could outgrow the file).
std::uint64_t _most_buffers(std::uint64_t length) {
    return length / 64 + 4096;
}

}  // namespace

E57PacketMap::E57PacketMap(E57File& file, const E57Section& section, std::size_t stream_count)
    : buffers_(stream_count) {
    std::vector<std::uint8_t> lengths;
    std::vector<std::uint64_t> before(stream_count, 0);
    std::uint64_t total = 0;
    const std::uint64_t most = _most_buffers(section.end - section.first_packet);
    for (std::uint64_t packet = section.first_packet; packet < section.end;) {
        const PacketHead head =
            _read_packet(file, packet, section.end, stream_count, stream_count, lengths);
        if (head.data) {
            std::uint64_t start = head.buffers;
            for (std::size_t s = 0; s < stream_count; ++s) {
                const auto size = static_cast<std::uint32_t>(_e57_le(lengths.data() + 2 * s, 2));
                if (start + size > packet + head.length)
                    _packet_error(file, packet, "bytestream buffers overrun the packet");
                if (size > 0) {
                    if (++total > most)
                        throw Error(fmt::format("{}: packets too small to index", file.name()));
                    buffers_[s].push_back({start, before[s], size});
                }
                before[s] += size;
                start += size;
            }
        }
        packet += head.length;
    }
}

std::uint64_t E57PacketMap::bytes(std::size_t stream) const {
    const auto& b = buffers_[stream];
    return b.empty() ? 0 : b.back().before + b.back().size;
}

E57FieldStream::E57FieldStream(E57File& file, const E57PacketMap& map, std::size_t stream,
                               std::uint64_t bit)
    : file_(&file), map_(&map), stream_(stream) {
    const auto buffers = map.buffers(stream);
    const std::uint64_t byte = bit / 8;
    if (byte >= map.bytes(stream)) {
        buffer_ = buffers.size();  // at the end: the first take fails
        return;
    }
    // The last buffer that starts at or before `byte`.
    const auto it =
        std::upper_bound(buffers.begin(), buffers.end(), byte,
                         [](std::uint64_t b, const E57Buffer& x) { return b < x.before; });
    const E57Buffer& b = *(it - 1);
    buffer_ = static_cast<std::size_t>(it - buffers.begin());
    pos_ = b.start + (byte - b.before);
    end_ = b.start + b.size;
    if (bit % 8 != 0) take(static_cast<unsigned>(bit % 8));
}

void E57FieldStream::refill_slowly(unsigned k) {
    while (avail_ < k) {
        if (seg_left_ == 0 && !next_segment()) throw E57StreamEnd{};
        acc_ |= static_cast<std::uint64_t>(*seg_++) << avail_;
        --seg_left_;
        avail_ += 8;
    }
}

bool E57FieldStream::next_segment() {
    while (pos_ == end_) {
        if (!next_buffer()) return false;
    }
    const auto run = file_->logical_run(pos_);
    seg_begin_ = seg_ = run.data();
    seg_left_ = static_cast<std::size_t>(std::min<std::uint64_t>(run.size(), end_ - pos_));
    pos_ += seg_left_;
    return true;
}

bool E57FieldStream::next_buffer() {
    if (map_ != nullptr) {
        const auto buffers = map_->buffers(stream_);
        if (buffer_ >= buffers.size()) return false;
        pos_ = buffers[buffer_].start;
        end_ = pos_ + buffers[buffer_].size;
        ++buffer_;
        return true;
    }
    while (next_packet_ < end_of_section_) {
        const std::uint64_t packet = next_packet_;
        const PacketHead head =
            _read_packet(*file_, packet, end_of_section_, stream_count_, stream_ + 1, lengths_);
        next_packet_ = packet + head.length;
        if (!head.data) continue;
        std::uint64_t start = head.buffers;
        for (std::size_t s = 0; s < stream_; ++s) start += _e57_le(lengths_.data() + 2 * s, 2);
        const std::uint64_t size = _e57_le(lengths_.data() + 2 * stream_, 2);
        if (start + size > packet + head.length)
            _packet_error(*file_, packet, "bytestream buffers overrun the packet");
        if (size == 0) continue;
        pos_ = start;
        end_ = start + size;
        return true;
    }
    return false;
}

// The lambdas that put one value are forced inline into the decoding loops: mingw's GCC left the
// integer one a call a value, about a fifth of a scaled-integer scan's decode under Wine.
#if defined(__GNUC__)
#define OVR_E57_HOT_LAMBDA __attribute__((always_inline))
#define OVR_E57_COLD [[gnu::noinline, gnu::cold]]
#else
#define OVR_E57_HOT_LAMBDA
#define OVR_E57_COLD
#endif

namespace {

// The value of an integer field for its raw bits, scaled when the field is a scaled integer.
struct IntegerValue {
    bool scaled;
    std::int64_t minimum;
    double scale, offset;
    double operator()(std::uint64_t raw) const {
        const auto v = static_cast<std::int64_t>(static_cast<std::uint64_t>(minimum) + raw);
        return scaled ? static_cast<double>(v) * scale + offset : static_cast<double>(v);
    }
};

// The little-endian value of `width` (1, 2, 4 or 8) bytes at p.
template <unsigned Width>
std::uint64_t _load(const std::uint8_t* p) {
    if constexpr (Width == 1) {
        return *p;
    } else {
        using U = std::conditional_t<Width == 2, std::uint16_t,
                                     std::conditional_t<Width == 4, std::uint32_t, std::uint64_t>>;
        if constexpr (std::endian::native == std::endian::big) return _e57_le(p, Width);
        U v;
        std::memcpy(&v, p, Width);
        return v;
    }
}

// Runs put(i, raw) for the raw bits of values [i, n) of a field of `bits` bits, Width bytes at a
// time where the values lie whole in a run of the stream (Width * 8 == bits), else bit by bit.
// Advances i past every value put.
template <unsigned Width, class Put>
void _take_values(E57FieldStream& stream, unsigned bits, std::size_t& i, std::size_t n, Put&& put) {
    while (i < n) {
        if constexpr (Width != 0) {
            std::size_t count;
            const std::uint8_t* p = stream.whole_values(Width, n - i, count);
            for (std::size_t j = 0; j < count; ++j, ++i) put(i, _load<Width>(p + Width * j));
            if (i == n) break;
        }
        put(i, stream.take(bits));
        ++i;
    }
}

// The error of a value above its field's maximum, out of line so that the loop that checks each
// value stays small.
[[noreturn]] OVR_E57_COLD void _above_maximum(const E57File& file, std::size_t scan,
                                              const E57Field& f, std::uint64_t record) {
    throw Error(fmt::format("{}: scan {}: {}: record {} is above the field's maximum {}",
                            file.name(), scan, f.name, record, f.maximum));
}

template <class Out>
void _decode(const E57File& file, std::size_t scan, const E57Field& f, E57FieldStream& stream,
             std::uint64_t first, std::size_t n, Out* out, std::size_t stride) {
    std::size_t i = 0;
    try {
        switch (f.type) {
            case E57FieldType::float32:
                _take_values<4>(
                    stream, 32, i, n, [&](std::size_t k, std::uint64_t raw) OVR_E57_HOT_LAMBDA {
                        out[k * stride] =
                            static_cast<Out>(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
                    });
                break;
            case E57FieldType::float64:
                _take_values<8>(stream, 64, i, n,
                                [&](std::size_t k, std::uint64_t raw) OVR_E57_HOT_LAMBDA {
                                    out[k * stride] = static_cast<Out>(std::bit_cast<double>(raw));
                                });
                break;
            case E57FieldType::integer:
            case E57FieldType::scaled_integer: {
                const IntegerValue value{f.type == E57FieldType::scaled_integer, f.minimum, f.scale,
                                         f.offset};
                const std::uint64_t span =
                    static_cast<std::uint64_t>(f.maximum) - static_cast<std::uint64_t>(f.minimum);
                if (f.bits == 0) {
                    for (; i < n; ++i) out[i * stride] = static_cast<Out>(value(0));
                    break;
                }
                const auto put = [&](std::size_t k, std::uint64_t raw) OVR_E57_HOT_LAMBDA {
                    // A value above the declared maximum cannot be written by a sound file: the
                    // stream is corrupt or out of step, and every value after it would be wrong.
                    if (raw > span) _above_maximum(file, scan, f, first + k);
                    out[k * stride] = static_cast<Out>(value(raw));
                };
                switch (f.bits) {
                    case 8:
                        _take_values<1>(stream, 8, i, n, put);
                        break;
                    case 16:
                        _take_values<2>(stream, 16, i, n, put);
                        break;
                    case 32:
                        _take_values<4>(stream, 32, i, n, put);
                        break;
                    default:
                        _take_values<0>(stream, f.bits, i, n, put);
                }
                break;
            }
            case E57FieldType::string:
                throw Error(fmt::format("{}: scan {}: {} holds strings, not numbers", file.name(),
                                        scan, f.name));
        }
    } catch (const E57StreamEnd&) {
        throw Error(fmt::format("{}: scan {}: {}: the data ends after {} records", file.name(),
                                scan, f.name, first + i));
    }
}

}  // namespace

void _e57_decode_field(const E57File& file, std::size_t scan, const E57Field& f,
                       E57FieldStream& stream, std::uint64_t first, std::size_t n, double* out) {
    _decode(file, scan, f, stream, first, n, out, 1);
}

void _e57_decode_field(const E57File& file, std::size_t scan, const E57Field& f,
                       E57FieldStream& stream, std::uint64_t first, std::size_t n, float* out,
                       std::size_t stride) {
    _decode(file, scan, f, stream, first, n, out, stride);
}

}  // namespace ovr
