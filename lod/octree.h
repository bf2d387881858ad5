// The level-of-detail hierarchy over a loaded cloud: an octree whose inner nodes hold a spatially
// even sample of their subtree (at most one point per cell of a grid over the node's cube) and
// whose children hold the rest, refined the same way down to leaves of at most `node_capacity`
// points. See base/lod_cloud.h for the layout it produces.
//
// Threads: called once from the main thread at start-up. The build spreads its passes over
// `threads` threads of its own (`thread_count()` by default); the result does not depend on their
// number.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/lod_cloud.h"
#include "cloud/cloud.h"

namespace ovr {

// 11 bits spread out to every third bit, for each value of them.
inline constexpr std::array<std::uint64_t, 2048> MORTON_SPREAD11 = [] {
    std::array<std::uint64_t, 2048> t{};
    for (std::uint64_t v = 0; v < 2048; ++v)
        for (int bit = 0; bit < 11; ++bit) t[v] |= ((v >> bit) & 1) << (3 * bit);
    return t;
}();

// The bits of c (below 2^21) spread out to every third bit: one axis of a Morton code.
inline std::uint64_t morton_spread(std::uint32_t c) {
    return MORTON_SPREAD11[c & 2047] | MORTON_SPREAD11[c >> 11] << 33;
}

// The Morton code of cell (x, y, z), each below 2^21: x in the lowest bit of each triple.
inline std::uint64_t morton_code(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return morton_spread(x) | morton_spread(y) << 1 | morton_spread(z) << 2;
}

// How many points the level-of-detail path keeps resident at most: the loader's budget with
// --lod. At 20 bytes a point once built (position, RGBA8 colour, full-cloud index) that is 5 GB;
// the build itself holds the loaded rows (24 bytes a point, which it packs in place) and two
// 4-byte arrays.
inline constexpr std::int64_t LOD_RESIDENT_POINT_CAP = 250'000'000;

// Takes the built nodes' points before the build returns, so that they can be written out while
// the rest are still ordered: `begin` once with the numbered nodes, then `node` once for each node
// from any of the build's threads, with its rows in the order the hierarchy keeps them and the
// records they index (x, y, z and RGBA8, 16 bytes a row). May throw: the build then stops and
// passes the error on.
class OctreeNodeSink {
  public:
    virtual ~OctreeNodeSink() = default;
    virtual void begin(const std::vector<LodNode>& nodes) = 0;
    virtual void node(std::size_t index, const float* records, const std::uint32_t* rows,
                      std::uint32_t n) = 0;
};

struct OctreeParams {
    std::uint32_t node_capacity = 16384;  // most points one node holds (one GPU cache slot)
    // Sampling cells per cube edge, a power of two, at most 256: the finest grid an inner node
    // samples on (one whose occupied cells exceed the capacity takes the next coarser one).
    int grid = 64;
    int max_depth = 24;    // below this, an overfull node (duplicate points) splits by range
    unsigned threads = 0;  // 0: thread_count()
    // When set and true, the build stops at its next step or task and throws LodBuildCancelled.
    const std::atomic<bool>* cancel = nullptr;
    // When set, the root's cube (lo and size; a chunk of a larger hierarchy) instead of the points'
    // bounding cube. Points outside it count as on its nearest face.
    std::optional<std::pair<std::array<float, 3>, float>> root_cube = std::nullopt;
    bool log = true;  // the two lines on its size and memory
    OctreeNodeSink* sink = nullptr;
};

// Thrown by a build whose `cancel` flag was raised.
struct LodBuildCancelled : std::exception {
    const char* what() const noexcept override { return "octree build cancelled"; }
};

// Builds the hierarchy over `loaded`, whose rows it takes over (packed in place into records of
// position and RGBA8 colour), and logs its size, depth, build time and memory.
LodCloud build_octree(LoadedCloud&& loaded, const OctreeParams& params = {});

// The --lod load: every finite point of `path` up to `cap` (a larger cloud is thinned evenly to it,
// with a log line saying so), in the hierarchy.
LodCloud load_lod_cloud(const std::filesystem::path& path, const OptionalCenter& target_center,
                        std::int64_t cap = LOD_RESIDENT_POINT_CAP,
                        const std::atomic<bool>* cancel = nullptr);

// The --lod load on a thread of its own (the build then spreads over every core), so that the
// renderer can draw a thinned sample meanwhile. Destroying it before it is done stops the build at
// its next step and waits for that (the load of the file itself runs to its end).
class LodBackgroundLoad {
  public:
    LodBackgroundLoad(std::filesystem::path path, OptionalCenter target_center,
                      std::int64_t cap = LOD_RESIDENT_POINT_CAP);
    ~LodBackgroundLoad();
    LodBackgroundLoad(const LodBackgroundLoad&) = delete;
    LodBackgroundLoad& operator=(const LodBackgroundLoad&) = delete;

    // True once the hierarchy, or the error that ended its load, is there to take.
    bool ready() const { return done_.load(std::memory_order_acquire); }
    // Waits until ready, then hands over the hierarchy or rethrows the load's error. Once only.
    LodCloud take();

  private:
    std::atomic<bool> cancel_{false};
    std::atomic<bool> done_{false};
    std::optional<LodCloud> result_;
    std::exception_ptr error_;
    std::thread thread_;
};

}  // namespace ovr
