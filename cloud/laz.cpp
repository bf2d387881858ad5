// LAZ point data: the LASzip VLR, the chunk table and the parallel chunk decoding.
#include "cloud/laz.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "base/parallel.h"
#include "cloud/fresh_memory.h"
#include "cloud/laz_decoder.h"
#include "cloud/laz_items.h"
#include "cloud/progress.h"

namespace ovr {
namespace {

constexpr std::size_t VLR_HEADER_SIZE = 54;
constexpr std::uint16_t LASZIP_RECORD_ID = 22204;
constexpr std::size_t LASZIP_VLR_FIXED = 34;  // before the item list

// A chunk's compressed bytes can hold at most this many points per byte: every point costs at
// least a few adaptive symbols, and a symbol never costs less than about 1/700 of a bit under the
// models' frequency limits. The bound keeps a forged point count from allocating memory the file
// cannot fill.
constexpr std::uint64_t MAX_POINTS_PER_BYTE = 1024;

// Real LAZ files hold a few bytes per point: their records take about 4 to 15 times their
// compressed bytes. Above this ratio (and above a size where allocating up front matters at all)
// the declared count is suspect, and the records are decoded into an output that grows with
// them: still exact, only on one thread.
constexpr std::uint64_t PLAUSIBLE_RATIO = 64;
constexpr std::uint64_t GROWING_ABOVE_BYTES = 1u << 20;
// Records the growing output makes room for at first.
constexpr std::uint64_t GROWING_FIRST_RECORDS = 1u << 16;

// LAZ writers pad every arithmetic stream with the zero bytes the decoder will read ahead, so a
// decoder that needs a byte past the end is reading a truncated or corrupt stream.
constexpr std::size_t DECODER_LOOKAHEAD = 0;

template <class T>
T _get(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

[[noreturn]] void _fail(std::string_view name, std::uint64_t at, const std::string& what) {
    throw Error(std::string(name) + ": byte " + std::to_string(at) + ": " + what);
}

std::string _item_label(const LazItem& item) {
    return "LAZ item " + laz_item_name(item.type) + " version " + std::to_string(item.version);
}

// The items a record of the point format is made of, in record order, before any extra bytes.
std::vector<LazItemType> _core_items(int format) {
    using T = LazItemType;
    switch (format) {
        case 0:
            return {T::point10};
        case 1:
            return {T::point10, T::gpstime11};
        case 2:
            return {T::point10, T::rgb12};
        case 3:
            return {T::point10, T::gpstime11, T::rgb12};
        case 4:
            return {T::point10, T::gpstime11, T::wavepacket13};
        case 5:
            return {T::point10, T::gpstime11, T::rgb12, T::wavepacket13};
        case 6:
            return {T::point14};
        case 7:
            return {T::point14, T::rgb14};
        case 8:
            return {T::point14, T::rgbnir14};
        case 9:
            return {T::point14, T::wavepacket14};
        default:
            return {T::point14, T::rgbnir14, T::wavepacket14};
    }
}

std::size_t _item_size(LazItemType t) {
    switch (t) {
        case LazItemType::point10:
            return 20;
        case LazItemType::gpstime11:
            return 8;
        case LazItemType::rgb12:
            return 6;
        case LazItemType::wavepacket13:
            return 29;
        case LazItemType::point14:
            return 30;
        case LazItemType::rgb14:
            return 6;
        case LazItemType::rgbnir14:
            return 8;
        case LazItemType::wavepacket14:
            return 29;
        default:
            return 0;
    }
}

}  // namespace

std::string laz_item_name(std::uint16_t type) {
    static const char* const NAMES[] = {"BYTE",     "SHORT",        "INT",     "LONG",
                                        "FLOAT",    "DOUBLE",       "POINT10", "GPSTIME11",
                                        "RGB12",    "WAVEPACKET13", "POINT14", "RGB14",
                                        "RGBNIR14", "WAVEPACKET14", "BYTE14"};
    if (type < std::size(NAMES)) return NAMES[type];
    return "type " + std::to_string(type);
}

LazInfo parse_laszip_vlr(std::span<const std::uint8_t> bytes, std::string_view name,
                         const LasHeader& header) {
    // Walk the VLRs between the header and the point data. The stated VLR count may be wrong, so
    // the walk also stops where the next VLR would not fit before the point data.
    std::size_t at = header.header_size;
    const std::size_t end = header.offset_to_points;
    std::size_t payload = 0, payload_size = 0;
    bool found = false;
    for (std::uint32_t i = 0; i < header.vlr_count && at + VLR_HEADER_SIZE <= end; ++i) {
        const std::uint8_t* v = bytes.data() + at;
        const std::size_t length = _get<std::uint16_t>(v + 20);
        const std::string_view user(reinterpret_cast<const char*>(v + 2),
                                    strnlen(reinterpret_cast<const char*>(v + 2), 16));
        if (user == "laszip encoded" && _get<std::uint16_t>(v + 18) == LASZIP_RECORD_ID) {
            payload = at + VLR_HEADER_SIZE;
            payload_size = std::min(length, end - payload);
            found = true;
            break;
        }
        at += VLR_HEADER_SIZE + length;
    }
    if (!found)
        _fail(name, header.header_size,
              "compressed point format without a LASzip VLR (user id \"laszip encoded\", "
              "record id 22204)");
    if (payload_size < LASZIP_VLR_FIXED) _fail(name, payload, "LASzip VLR is too short");

    const std::uint8_t* p = bytes.data() + payload;
    LazInfo info;
    info.vlr_offset = payload;
    info.compressor = _get<std::uint16_t>(p);
    info.coder = _get<std::uint16_t>(p + 2);
    info.version_major = p[4];
    info.version_minor = p[5];
    info.version_revision = _get<std::uint16_t>(p + 6);
    info.chunk_size = _get<std::uint32_t>(p + 12);
    const std::size_t item_count = _get<std::uint16_t>(p + 32);
    if (info.compressor == 0)
        _fail(name, payload, "LAZ compressor 0 (none) on a compressed point format");
    if (info.compressor > 3)
        _fail(name, payload, "LAZ compressor " + std::to_string(info.compressor) + " is unknown");
    if (info.coder != 0)
        _fail(name, payload + 2,
              "LAZ coder " + std::to_string(info.coder) + " is unknown (0 is arithmetic)");
    if (LASZIP_VLR_FIXED + 6 * item_count > payload_size)
        _fail(name, payload + 32,
              "LASzip VLR lists " + std::to_string(item_count) + " items but has room for " +
                  std::to_string((payload_size - LASZIP_VLR_FIXED) / 6));
    for (std::size_t i = 0; i < item_count; ++i) {
        const std::uint8_t* q = p + LASZIP_VLR_FIXED + 6 * i;
        info.items.push_back(
            {_get<std::uint16_t>(q), _get<std::uint16_t>(q + 2), _get<std::uint16_t>(q + 4)});
    }

    // The items must spell out the header's record layout: the format's own items in order,
    // then extra bytes.
    // LAS 1.4 formats (6 and up) are stored in layers, each field in its own stream.
    const bool layered = header.point_format >= 6;
    if (layered && info.compressor != 3)
        _fail(name, payload,
              "point format " + std::to_string(header.point_format) +
                  " needs LAZ compressor 3, not " + std::to_string(info.compressor));
    const auto core = _core_items(header.point_format);
    std::size_t total = 0;
    for (std::size_t i = 0; i < info.items.size(); ++i) {
        const LazItem& item = info.items[i];
        const std::size_t item_at = payload + LASZIP_VLR_FIXED + 6 * i;
        if (item.type > static_cast<std::uint16_t>(LazItemType::byte14))
            _fail(name, item_at, "LAZ item type " + std::to_string(item.type) + " is unknown");
        const auto type = static_cast<LazItemType>(item.type);
        const bool extra = type == (layered ? LazItemType::byte14 : LazItemType::byte);
        if (i < core.size() ? type != core[i] : !extra)
            _fail(name, item_at,
                  "LAZ item " + laz_item_name(item.type) + " does not fit point format " +
                      std::to_string(header.point_format));
        if (!extra && item.size != _item_size(type))
            _fail(name, item_at + 2,
                  "LAZ item " + laz_item_name(item.type) + " has size " +
                      std::to_string(item.size) + ", expected " + std::to_string(_item_size(type)));
        if (extra && item.size == 0) _fail(name, item_at + 2, "LAZ item BYTE has size 0");
        const int known = layered ? 3 : 2;
        if (item.version != known && !(item.version == 1 && !layered))
            _fail(name, item_at + 4, _item_label(item) + " is unknown");
        total += item.size;
    }
    if (info.items.size() < core.size())
        _fail(name, payload + 32,
              "LAZ items do not cover point format " + std::to_string(header.point_format));
    if (total != header.record_length)
        _fail(name, payload + 32,
              "LAZ items add up to " + std::to_string(total) +
                  " bytes, the point record length is " + std::to_string(header.record_length));
    // What this decoder does not implement (yet): refused by name, never decoded wrongly.
    for (const LazItem& item : info.items)
        if (!laz::item_supported(item))
            throw Error(std::string(name) + ": " + _item_label(item) + " is not supported yet");
    return info;
}

namespace {

using Chunk = LazChunk;

// Reads the chunk table that follows the chunks (its position is the first 8 bytes of the point
// data, or, when a writer could not seek back, the last 8 bytes of the file).
std::vector<Chunk> _chunk_table(std::span<const std::uint8_t> bytes, std::string_view name,
                                const LasHeader& header, const LazInfo& info) {
    const std::uint64_t size = bytes.size();
    const std::uint64_t data = header.offset_to_points;
    if (data + 8 > size) _fail(name, data, "file ends before the LAZ chunk table offset");
    std::int64_t table = _get<std::int64_t>(bytes.data() + data);
    if (table == -1 && size >= 8) table = _get<std::int64_t>(bytes.data() + size - 8);
    if (table < static_cast<std::int64_t>(data + 8) || static_cast<std::uint64_t>(table) + 8 > size)
        _fail(name, data,
              "LAZ chunk table offset " + std::to_string(table) + " is outside the file (" +
                  std::to_string(size) + " bytes)");
    const std::uint8_t* t = bytes.data() + table;
    const std::uint32_t version = _get<std::uint32_t>(t);
    const std::uint32_t count = _get<std::uint32_t>(t + 4);
    if (version != 0)
        _fail(name, table, "LAZ chunk table version " + std::to_string(version) + " is unknown");
    const bool variable = info.chunk_size == LAZ_VARIABLE_CHUNK;
    if (!variable && info.chunk_size == 0) _fail(name, info.vlr_offset + 12, "LAZ chunk size is 0");
    // Every chunk holds at least one raw point, which bounds the count before allocating.
    if (count > size / header.record_length)
        _fail(
            name, table + 4,
            "LAZ chunk table lists " + std::to_string(count) + " chunks, more than the file holds");

    std::vector<Chunk> chunks(count);
    laz::ArithmeticDecoder dec(t + 8, bytes.data() + size);
    laz::IntegerDecompressor ic(32, 2);
    std::int32_t prev_points = 0, prev_bytes = 0;
    std::uint64_t at = data + 8, first = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        Chunk& c = chunks[i];
        if (variable) {
            prev_points = ic.decompress(dec, prev_points, 0);
            c.points = static_cast<std::uint32_t>(prev_points);
        } else {
            c.points = std::min<std::uint64_t>(
                info.chunk_size, header.point_count - std::min(first, header.point_count));
        }
        prev_bytes = ic.decompress(dec, prev_bytes, 1);
        c.begin = at;
        c.end = at + static_cast<std::uint32_t>(prev_bytes);
        c.first = first;
        if (c.end > static_cast<std::uint64_t>(table))
            _fail(name, c.begin,
                  "LAZ chunk " + std::to_string(i) + " runs past the chunk table (" +
                      std::to_string(c.end - c.begin) + " bytes)");
        at = c.end;
        first += c.points;
    }
    if (dec.overrun() > DECODER_LOOKAHEAD) _fail(name, table, "LAZ chunk table is truncated");
    if (first < header.point_count)
        _fail(name, table,
              "LAZ chunk table covers " + std::to_string(first) + " points, the header declares " +
                  std::to_string(header.point_count));
    // Chunks past the declared count (a writer may leave an empty last one) are not decoded.
    while (!chunks.empty() && chunks.back().first >= header.point_count) chunks.pop_back();
    if (!chunks.empty()) chunks.back().points = header.point_count - chunks.back().first;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& c = chunks[i];
        const std::uint64_t body = c.end - c.begin;
        if (!laz_chunk_can_hold(body, c.points, header.record_length))
            _fail(name, c.begin,
                  "LAZ chunk " + std::to_string(i) + " is too short for its " +
                      std::to_string(c.points) + " points (" + std::to_string(body) + " bytes)");
    }
    return chunks;
}

void _decode_chunk(std::span<const std::uint8_t> bytes, std::string_view name,
                   const LasHeader& header, const LazInfo& info, const std::vector<Chunk>& chunks,
                   std::size_t i, laz::RecordOut& out) {
    decode_laz_chunk(bytes, name, header, info, chunks[i], i, out);
}

// All chunks at once into `out`, sized for every declared record, on `threads` threads. The
// error of the first failing chunk is the one reported.
void _decode_chunks(std::span<const std::uint8_t> bytes, std::string_view name,
                    const LasHeader& header, const LazInfo& info, const std::vector<Chunk>& chunks,
                    std::uint8_t* out, unsigned threads) {
    run_parts(chunks.size(), threads, [&](std::size_t i) {
        const Chunk& c = chunks[i];
        laz::RecordOut records{out + c.first * header.record_length, c.points, {}};
        _decode_chunk(bytes, name, header, info, chunks, i, records);
        _progress_add(c.points);
    });
}

// The chunks one after the other into an output that grows with the records decoded: for a
// header whose point count the compressed bytes are unlikely to hold. A forged count then fails
// where the data ends, having allocated about twice what was decoded rather than what the header
// asked for.
std::vector<std::uint8_t> _decode_chunks_growing(std::span<const std::uint8_t> bytes,
                                                 std::string_view name, const LasHeader& header,
                                                 const LazInfo& info,
                                                 const std::vector<Chunk>& chunks) {
    const std::size_t length = header.record_length;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& c = chunks[i];
        // Room for record p of this chunk: double the output, at least up to p, at most the end.
        auto make_room = [&](laz::RecordOut& r, std::uint64_t p) {
            const std::uint64_t held = out.size() / length;
            const std::uint64_t want = std::min<std::uint64_t>(
                header.point_count,
                std::max<std::uint64_t>({c.first + p + 1, 2 * held, GROWING_FIRST_RECORDS}));
            if (want > held) out.resize(static_cast<std::size_t>(want * length));
            r.records = out.data() + c.first * length;
            r.room = std::min<std::uint64_t>(c.points, want - c.first);
        };
        laz::RecordOut records{nullptr, 0, make_room};
        make_room(records, 0);
        _decode_chunk(bytes, name, header, info, chunks, i, records);
        _progress_add(c.points);
    }
    return out;
}

}  // namespace

std::vector<LazChunk> laz_chunks(std::span<const std::uint8_t> bytes, std::string_view name,
                                 const LasHeader& header, const LazInfo& info) {
    if (header.point_count == 0) return {};
    if (info.compressor != 1) return _chunk_table(bytes, name, header, info);
    // One stream of all points, no chunk table.
    Chunk all{header.offset_to_points, bytes.size(), header.point_count, 0};
    if (!laz_chunk_can_hold(all.end - all.begin, all.points, header.record_length))
        _fail(name, all.begin,
              "LAZ point data is too short for its " + std::to_string(all.points) + " points");
    return {all};
}

void decode_laz_chunk(std::span<const std::uint8_t> bytes, std::string_view name,
                      const LasHeader& header, const LazInfo& info, const LazChunk& chunk,
                      std::size_t index, laz::RecordOut& out, LazFields fields) {
    try {
        laz::decode_chunk(bytes.data() + chunk.begin, bytes.data() + chunk.end, chunk.points, info,
                          header.record_length, out, fields);
    } catch (const laz::ChunkError& e) {
        _fail(name, chunk.begin + e.offset, "LAZ chunk " + std::to_string(index) + ": " + e.what());
    }
}

bool laz_chunk_can_hold(std::uint64_t bytes, std::uint64_t points, std::size_t record_length) {
    return bytes >= record_length &&
           (points - 1) <= (bytes - record_length + 1) * MAX_POINTS_PER_BYTE;
}

bool laz_count_plausible(std::span<const std::uint8_t> bytes, const LasHeader& header) {
    const std::uint64_t compressed = bytes.size() - header.offset_to_points;
    const std::uint64_t declared = header.point_count * header.record_length;
    return declared / PLAUSIBLE_RATIO <= std::max<std::uint64_t>(compressed, GROWING_ABOVE_BYTES);
}

std::vector<std::uint8_t> decompress_laz(std::span<const std::uint8_t> bytes, std::string_view name,
                                         const LasHeader& header, const LazInfo& info,
                                         unsigned threads, LazOutput output) {
    if (header.point_count == 0) return {};
    const std::vector<Chunk> chunks = laz_chunks(bytes, name, header, info);
    _progress_stage("reading", header.point_count);
    // The records are allocated up front only when the compressed bytes plausibly hold them.
    const std::uint64_t declared = header.point_count * header.record_length;
    if (output == LazOutput::growing || !laz_count_plausible(bytes, header))
        return _decode_chunks_growing(bytes, name, header, info, chunks);
    std::vector<std::uint8_t> out;
    _fresh_resize(out, static_cast<std::size_t>(declared));
    _decode_chunks(bytes, name, header, info, chunks, out.data(), threads);
    return out;
}

}  // namespace ovr
