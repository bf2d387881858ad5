// The CompressedVector binary section of a scan and the bit decoding of its fields.
#include "cloud/e57_compressed_vector.h"

#include <bit>
#include <cstring>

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

void E57FieldStream::fail(std::uint64_t packet, const std::string& what) const {
    throw Error(fmt::format("{}: packet at byte {}: {}", file_->name(), physical(packet), what));
}

std::uint64_t E57FieldStream::physical(std::uint64_t logical) const {
    const std::uint64_t payload = file_->page_size() - 4;
    return logical / payload * file_->page_size() + logical % payload;
}

void E57FieldStream::refill() {
    while (pos_ == end_) {
        if (!next_buffer()) throw E57StreamEnd{};
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(8, end_ - pos_));
    std::uint8_t tmp[8] = {};
    for (std::size_t i = 0; i < want;) {
        if (run_left_ == 0) {
            const auto run = file_->logical_run(pos_ + i);
            run_ = run.data();
            run_left_ = run.size();
        }
        const std::size_t n = std::min(want - i, run_left_);
        std::memcpy(tmp + i, run_, n);
        run_ += n;
        run_left_ -= n;
        i += n;
    }
    pos_ += want;
    acc_ = _e57_le(tmp, 8);
    avail_ = static_cast<unsigned>(8 * want);
}

bool E57FieldStream::next_buffer() {
    while (next_packet_ < end_of_section_) {
        const std::uint64_t packet = next_packet_;
        if (end_of_section_ - packet < 4) fail(packet, "packet header runs past its section");
        std::uint8_t h[6];
        file_->read_logical(packet, h, 4);
        const std::uint64_t length = _e57_le(h + 2, 2) + 1;
        if (length > end_of_section_ - packet) fail(packet, "packet runs past its section");
        next_packet_ = packet + length;
        if (h[0] == INDEX_PACKET || h[0] == EMPTY_PACKET) continue;
        if (h[0] != DATA_PACKET) fail(packet, fmt::format("unknown packet type {}", h[0]));
        if (length < 6) fail(packet, "data packet too short for its header");
        file_->read_logical(packet + 4, h + 4, 2);
        const std::uint64_t count = _e57_le(h + 4, 2);
        if (count != stream_count_) {
            fail(packet, fmt::format("data packet has {} bytestreams, its prototype {}", count,
                                     stream_count_));
        }
        if (6 + 2 * count > length) fail(packet, "bytestream lengths run past the packet");
        lengths_.resize(2 * (stream_ + 1));
        file_->read_logical(packet + 6, lengths_.data(), lengths_.size());
        std::uint64_t start = packet + 6 + 2 * count;
        for (std::size_t s = 0; s < stream_; ++s) start += _e57_le(lengths_.data() + 2 * s, 2);
        const std::uint64_t size = _e57_le(lengths_.data() + 2 * stream_, 2);
        if (start + size > packet + length) fail(packet, "bytestream buffers overrun the packet");
        if (size == 0) continue;
        pos_ = start;
        end_ = start + size;
        run_left_ = 0;
        return true;
    }
    return false;
}

void _e57_decode_field(const E57File& file, std::size_t scan, const E57Field& f,
                       E57FieldStream& stream, std::uint64_t first, std::size_t n, double* out) {
    std::size_t i = 0;
    try {
        switch (f.type) {
            case E57FieldType::float32:
                for (; i < n; ++i) {
                    out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(stream.take(32)));
                }
                break;
            case E57FieldType::float64:
                for (; i < n; ++i) out[i] = std::bit_cast<double>(stream.take(64));
                break;
            case E57FieldType::integer:
            case E57FieldType::scaled_integer: {
                const bool scaled = f.type == E57FieldType::scaled_integer;
                const std::uint64_t span =
                    static_cast<std::uint64_t>(f.maximum) - static_cast<std::uint64_t>(f.minimum);
                for (; i < n; ++i) {
                    const std::uint64_t raw = f.bits == 0 ? 0 : stream.take(f.bits);
                    // A value above the declared maximum cannot be written by a sound file: the
                    // stream is corrupt or out of step, and every value after it would be wrong.
                    if (raw > span) {
                        throw Error(fmt::format(
                            "{}: scan {}: {}: record {} is above the field's maximum {}",
                            file.name(), scan, f.name, first + i, f.maximum));
                    }
                    const auto v =
                        static_cast<std::int64_t>(static_cast<std::uint64_t>(f.minimum) + raw);
                    out[i] = scaled ? static_cast<double>(v) * f.scale + f.offset
                                    : static_cast<double>(v);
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

}  // namespace ovr
