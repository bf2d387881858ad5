// The COPC reader on arbitrary bytes: the header and LASzip VLR, the copc info record, every
// hierarchy page and entry, the thinned load's choice of nodes for a few budgets, and the decoding
// of the first nodes chosen (into records that grow as they are decoded, as for a count the bytes
// may not hold), the placement --lod takes from the header and the root node, then the hierarchy
// as a level-of-detail source with small slots (chains of links) and its first nodes read. Any
// failure must be an ovr::Error; sanitizers catch the rest. Seed it with COPC files built by
// tests/cloud/copc_fixture.h; run with -close_fd_mask=1: the placement logs to standard output.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "cloud/copc.h"
#include "cloud/las.h"
#include "cloud/laz.h"
#include "lod/copc_source.h"

namespace {

constexpr std::size_t NODES_DECODED = 4;
// Larger nodes are left undecoded: their bytes may hold that many points, which only slows the
// run (the chunk decoder has its own target).
constexpr std::uint64_t MOST_POINTS_DECODED = 1u << 16;

void decode(std::span<const std::uint8_t> bytes, const ovr::LasHeader& header,
            const ovr::LazInfo& laz, const ovr::LazChunk& chunk, std::size_t index) {
    const std::size_t length = header.record_length;
    std::vector<std::uint8_t> records(length);
    ovr::laz::RecordOut out{records.data(), 1, {}};
    out.grow = [&](ovr::laz::RecordOut& r, std::uint64_t p) {
        const std::uint64_t want =
            std::min<std::uint64_t>(chunk.points, std::max(p + 1, 2 * r.room));
        records.resize(static_cast<std::size_t>(want) * length);
        r.records = records.data();
        r.room = want;
    };
    ovr::decode_laz_chunk(bytes, "fuzz.copc.laz", header, laz, chunk, index, out,
                          ovr::LazFields::position_colour);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        const ovr::LasHeader header = ovr::parse_las_header(bytes, "fuzz.copc.laz");
        if (!header.compressed) return 0;
        const ovr::LazInfo laz = ovr::parse_laszip_vlr(bytes, "fuzz.copc.laz", header);
        const ovr::CopcProbe probe = ovr::probe_copc(bytes, "fuzz.copc.laz", header, laz);
        if (!probe.info) return 0;
        const ovr::CopcHierarchy h =
            ovr::read_copc_hierarchy(bytes, "fuzz.copc.laz", header, *probe.info);
        for (const std::int64_t budget :
             {std::int64_t{0}, std::int64_t{1}, static_cast<std::int64_t>(h.points / 3)}) {
            const ovr::CopcSelection s = ovr::select_copc_nodes(h, budget);
            for (std::size_t i = 0; i < s.chunks.size() && i < NODES_DECODED; ++i)
                if (s.chunks[i].points <= MOST_POINTS_DECODED)
                    decode(bytes, header, laz, s.chunks[i], s.node_numbers[i]);
        }
        // A root that fails to decode still leaves the source to open.
        if (h.points <= MOST_POINTS_DECODED) {
            try {
                ovr::place_copc(bytes, "fuzz.copc.laz", header, laz, h, std::nullopt);
            } catch (const ovr::Error&) {
            }
        }
        ovr::CloudPlacement placement;
        placement.coloured = true;
        const auto source = ovr::open_copc_lod_source(bytes, "fuzz.copc.laz", placement, 1.0f, 256);
        if (source && h.points <= MOST_POINTS_DECODED) {
            std::vector<float> records(4 * 256);
            std::vector<std::uint32_t> indices(256);
            const std::size_t nodes = std::min<std::size_t>(source->nodes().size(), NODES_DECODED);
            for (std::size_t i = 0; i < nodes; ++i)
                source->read_node(static_cast<std::int32_t>(i), records.data(), indices.data(),
                                  nullptr);
        }
    } catch (const ovr::Error&) {
    }
    return 0;
}
