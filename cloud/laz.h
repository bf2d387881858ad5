// LAZ (LASzip) point data: the LASzip VLR, the chunk table and the chunk decoders.
//
// Supported: compressors 1 (point-wise, one stream) and 2 (point-wise, chunked) with the items
// POINT10, GPSTIME11, RGB12 and BYTE in versions 1 and 2; compressor 3 (layered, chunked) with
// POINT14, RGB14, RGBNIR14 and BYTE14 in version 3. Waveform packets (point formats 4, 5, 9, 10)
// and anything else are refused with a message that names the item and version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/las.h"
#include "cloud/laz_common.h"

namespace ovr {

enum class LazItemType : std::uint16_t {
    byte = 0,
    short_ = 1,
    integer = 2,
    long_ = 3,
    float_ = 4,
    double_ = 5,
    point10 = 6,
    gpstime11 = 7,
    rgb12 = 8,
    wavepacket13 = 9,
    point14 = 10,
    rgb14 = 11,
    rgbnir14 = 12,
    wavepacket14 = 13,
    byte14 = 14,
};

struct LazItem {
    std::uint16_t type = 0;
    std::uint16_t size = 0;
    std::uint16_t version = 0;
};

struct LazInfo {
    std::uint16_t compressor = 0;  // 1 point-wise, 2 point-wise chunked, 3 layered chunked
    std::uint16_t coder = 0;       // 0 arithmetic
    int version_major = 0;
    int version_minor = 0;
    int version_revision = 0;
    std::uint32_t chunk_size = 0;  // 0xFFFFFFFF: variable, given by the chunk table
    std::vector<LazItem> items;
    std::size_t vlr_offset = 0;  // where the VLR's payload starts, for messages
};

inline constexpr std::uint32_t LAZ_VARIABLE_CHUNK = 0xFFFFFFFFu;

// "POINT10", "RGB12", ... or "type {n}".
std::string laz_item_name(std::uint16_t type);

// Finds the LASzip VLR among the VLRs between the header and the point data and checks it
// against the header (compressor, coder, item types, versions and sizes).
LazInfo parse_laszip_vlr(std::span<const std::uint8_t> bytes, std::string_view name,
                         const LasHeader& header);

// One run of compressed points: a chunk, or the whole point data of a single-stream file.
struct LazChunk {
    std::uint64_t begin = 0;  // file offset of its compressed bytes
    std::uint64_t end = 0;
    std::uint64_t points = 0;
    std::uint64_t first = 0;  // index of its first point
};

// The chunks that hold the header's point_count points, in order, each checked to lie inside the
// file and to be long enough for its points.
std::vector<LazChunk> laz_chunks(std::span<const std::uint8_t> bytes, std::string_view name,
                                 const LasHeader& header, const LazInfo& info);

// Which fields of the records a chunk decoder must produce. With `position_colour` only X, Y, Z,
// the colours and, for point formats without colours, the intensity are decoded;
// `position_colour_attributes` adds the intensity and the class (all the renderer shows);
// `position_attributes` is X, Y, Z, the intensity and the class, without the colours. The
// other fields of the records are left unspecified: the layered form skips the layers of the
// other fields without decoding them; the point-wise form, one stream for every field, decodes
// everything either way.
enum class LazFields { all, position_colour, position_colour_attributes, position_attributes };

// Decodes the records of one chunk (chunk number `index`, for messages) into `out`. Throws
// ovr::Error "{file}: byte {offset}: LAZ chunk {index}: {what is wrong}".
void decode_laz_chunk(std::span<const std::uint8_t> bytes, std::string_view name,
                      const LasHeader& header, const LazInfo& info, const LazChunk& chunk,
                      std::size_t index, laz::RecordOut& out, LazFields fields = LazFields::all);

// Whether a chunk of `bytes` compressed bytes can hold `points` records of `record_length` bytes:
// the first is stored raw, and each further one costs at least a small fraction of a byte.
bool laz_chunk_can_hold(std::uint64_t bytes, std::uint64_t points, std::size_t record_length);

// Whether the compressed bytes plausibly hold the declared points (real files hold a few bytes
// per point). When they do not, the count may be forged, and nothing is sized by it up front.
bool laz_count_plausible(std::span<const std::uint8_t> bytes, const LasHeader& header);

// How `decompress_laz` sizes its output: all records up front when the compressed bytes plausibly
// hold the declared count, else growing with the records decoded, so that a forged count fails
// where the data ends without first allocating what the header asked for (`automatic`); or
// always growing (`growing`, on one thread: lets tests check that path on real files).
enum class LazOutput { automatic, growing };

// Decompresses all point records of the file into header.point_count * record_length bytes.
std::vector<std::uint8_t> decompress_laz(std::span<const std::uint8_t> bytes, std::string_view name,
                                         const LasHeader& header, const LazInfo& info,
                                         unsigned threads, LazOutput output = LazOutput::automatic);

}  // namespace ovr
