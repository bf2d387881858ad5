// Where the level-of-detail renderer (render/lod.h) takes its hierarchy from: a node table that is
// resident, and each node's points, read on request. The hierarchy built in memory
// (`LodCloudSource`, below) and the cache file (lod/lod_cache.h) are two sources; a file that
// carries a hierarchy of its own can be a third.
//
// The node table follows base/lod_cloud.h: nodes[0] is the root, parents come before their
// children, and the points are numbered in node order, so a node's own points are the numbers
// [first, first + count) and its subtree's [first, subtree_end). A point is found by its node and
// its place among the node's points; its full-cloud index (what a pick reports) comes with it.
// Each node's points are stored in an order whose every prefix spreads over its cube (a frame may
// draw a prefix), and an inner node with its ancestors is an even sample at its `spacing`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/lod_cloud.h"

namespace ovr {

// The per-point fields a source carries.
inline constexpr unsigned LOD_INTENSITY = 1;       // read_node gives intensities
inline constexpr unsigned LOD_CLASSIFICATION = 2;  // the records' alpha bytes are class codes

class LodSource {
  public:
    virtual ~LodSource() = default;
    virtual const std::vector<LodNode>& nodes() const = 0;
    // The fallback camera's distance scale, as the loaded cloud's radius.
    virtual float radius() const = 0;
    // Node `node`'s own points: `count` records of 16 bytes (x, y, z as floats, then the colour as
    // RGBA8 with r in the lowest byte, the layout the GPU takes; with LOD_CLASSIFICATION the alpha
    // byte is the class code) into `records`, their full-cloud indices into `indices` and, with
    // LOD_INTENSITY, their 16-bit intensities into `intensity` (any may be null). Any thread,
    // several at once. Throws ovr::Error when the node cannot be read or its bytes fail their
    // check.
    virtual void read_node(std::int32_t node, float* records, std::uint32_t* indices,
                           std::uint16_t* intensity) const = 0;
    // LOD_INTENSITY and LOD_CLASSIFICATION, for the fields the points carry.
    virtual unsigned fields() const { return 0; }
    // True when read_node only copies memory: the renderer then reads nodes where it needs them,
    // without loader threads.
    virtual bool in_memory() const { return false; }
    // What log lines call the source (a cache file's path).
    virtual std::string name() const = 0;
};

// The hierarchy built in memory as a source: its own, or one it only refers to (which must then
// outlive it).
class LodCloudSource final : public LodSource {
  public:
    explicit LodCloudSource(LodCloud&& cloud)
        : own_(std::make_unique<LodCloud>(std::move(cloud))), cloud_(*own_) {}
    explicit LodCloudSource(const LodCloud& cloud) : cloud_(cloud) {}
    const std::vector<LodNode>& nodes() const override { return cloud_.nodes; }
    float radius() const override { return cloud_.radius; }
    void read_node(std::int32_t node, float* records, std::uint32_t* indices,
                   std::uint16_t* intensity) const override {
        const LodNode& n = cloud_.nodes[static_cast<std::size_t>(node)];
        if (cloud_.intensity.empty()) intensity = nullptr;
        for (std::uint32_t i = 0; i < n.count; ++i) {
            if (records != nullptr)
                std::memcpy(records + 4 * std::size_t{i}, cloud_.position(n.first + i), 16);
            if (indices != nullptr) indices[i] = cloud_.source_index[n.first + i];
            if (intensity != nullptr)
                intensity[i] = cloud_.intensity[cloud_.source_index[n.first + i]];
        }
    }
    unsigned fields() const override {
        return (cloud_.intensity.empty() ? 0 : LOD_INTENSITY) |
               (cloud_.classes ? LOD_CLASSIFICATION : 0);
    }
    bool in_memory() const override { return true; }
    std::string name() const override { return "the hierarchy in memory"; }

  private:
    std::unique_ptr<LodCloud> own_;
    const LodCloud& cloud_;
};

}  // namespace ovr
