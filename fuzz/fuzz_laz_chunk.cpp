// The LAZ chunk decoder on arbitrary bytes, without a file around it. The file-level target seldom
// gets that far (a LAZ file needs a consistent header, LASzip VLR and chunk table first), while an
// arithmetic decoder turns any bytes into symbols: so four bytes choose a record layout the VLR
// check would accept and a small point count, and the rest is one chunk's compressed bytes. Both
// forms are reached: point-wise (formats 0-3, items versions 1 and 2) and layered (formats 6-8).
//   byte 0: bits 0-2 the point format (index into FORMATS), bits 3-6 the version (1 or 2) of each
//           point-wise item, bit 7 an output that grows as records are decoded
//   byte 1: bits 0-2 the extra bytes per record, bit 3 those bytes as two items rather than one
//   bytes 2-3: the point count less one, modulo MAX_POINTS
// A layered chunk is decoded a second time producing positions and colours only. Any failure must
// be a ChunkError; sanitizers catch the rest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cloud/laz.h"
#include "cloud/laz_items.h"

namespace {

using ovr::LazItemType;

constexpr std::uint64_t MAX_POINTS = 4096;

struct Format {
    std::vector<LazItemType> items;
    std::vector<std::uint16_t> sizes;
};

const Format FORMATS[] = {
    {{LazItemType::point10}, {20}},
    {{LazItemType::point10, LazItemType::gpstime11}, {20, 8}},
    {{LazItemType::point10, LazItemType::rgb12}, {20, 6}},
    {{LazItemType::point10, LazItemType::gpstime11, LazItemType::rgb12}, {20, 8, 6}},
    {{LazItemType::point14}, {30}},
    {{LazItemType::point14, LazItemType::rgb14}, {30, 6}},
    {{LazItemType::point14, LazItemType::rgbnir14}, {30, 8}},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const Format& format = FORMATS[(data[0] & 7u) % std::size(FORMATS)];
    const bool layered = format.items[0] == LazItemType::point14;
    const bool growing = (data[0] & 0x80u) != 0;
    const unsigned extra = data[1] & 7u;
    const bool split_extra = (data[1] & 8u) != 0 && extra >= 2;
    const std::uint64_t points = 1 + (data[2] | (data[3] << 8)) % MAX_POINTS;

    ovr::LazInfo info;
    info.compressor = layered ? 3 : 2;
    std::size_t record_length = 0;
    for (std::size_t i = 0; i < format.items.size(); ++i) {
        const std::uint16_t version =
            layered ? 3 : static_cast<std::uint16_t>(1 + ((data[0] >> (3 + i)) & 1u));
        info.items.push_back(
            {static_cast<std::uint16_t>(format.items[i]), format.sizes[i], version});
        record_length += format.sizes[i];
    }
    if (extra != 0) {
        const auto type =
            static_cast<std::uint16_t>(layered ? LazItemType::byte14 : LazItemType::byte);
        const std::uint16_t version = layered ? 3 : info.items[0].version;
        const unsigned first = split_extra ? extra / 2 : extra;
        info.items.push_back({type, static_cast<std::uint16_t>(first), version});
        if (split_extra)
            info.items.push_back({type, static_cast<std::uint16_t>(extra - first), version});
        record_length += extra;
    }

    // The records of the chunk, or at first room for only a few that grows on demand (as the
    // reader does for a count the compressed bytes are unlikely to hold).
    std::vector<std::uint8_t> records(growing ? record_length : points * record_length);
    ovr::laz::RecordOut out{records.data(), records.size() / record_length, {}};
    if (growing)
        out.grow = [&](ovr::laz::RecordOut& r, std::uint64_t p) {
            const std::uint64_t want = std::min(points, std::max(p + 1, 2 * r.room));
            records.resize(want * record_length);
            r.records = records.data();
            r.room = want;
        };
    try {
        ovr::laz::decode_chunk(data + 4, data + size, points, info, record_length, out);
    } catch (const ovr::laz::ChunkError&) {
    }
    // Once more decoding positions and colours only, which skips layers undecoded.
    if (layered) {
        std::vector<std::uint8_t> again(points * record_length);
        ovr::laz::RecordOut some{again.data(), points, {}};
        try {
            ovr::laz::decode_chunk(data + 4, data + size, points, info, record_length, some,
                                   ovr::LazFields::position_colour);
        } catch (const ovr::laz::ChunkError&) {
        }
    }
    return 0;
}
