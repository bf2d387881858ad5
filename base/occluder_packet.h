// The occluder packet: host geometry handed from the occluder stream listener to the GPU chunk
// store through the shared state. Values only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace ovr {

enum class OccluderMode { reset, patch };

inline std::string_view occluder_mode_name(OccluderMode mode) {
    return mode == OccluderMode::reset ? "reset" : "patch";
}

// Vertices of one chunk: k x 3 floats (x, y, z in world units), k a multiple of 3, maybe 0.
// Shared and immutable so that merging packets moves pointers, never vertex data.
using OccluderVertices = std::shared_ptr<const std::vector<float>>;
using OccluderChunks = std::map<std::uint64_t, OccluderVertices>;

// Under `reset` the chunks are the complete new occluder set; under `patch` they replace or add
// only their keys, and a key with no vertices removes its chunk.
struct OccluderPacket {
    OccluderMode mode = OccluderMode::reset;
    OccluderChunks chunks;
};

}  // namespace ovr
