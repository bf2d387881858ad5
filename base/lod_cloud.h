// The whole cloud in a spatial hierarchy, as the level-of-detail path keeps it: built by the cloud
// loader (cloud/octree.h), drawn and picked by the renderer (render/lod.h). Values only.
//
// The points are stored in node order: every node's own points are one contiguous range, and a
// node's whole subtree (its own points, then its descendants') is one contiguous range too. Each
// point belongs to exactly one node. An inner node holds a spatially even sample of its subtree
// (at most one point per cell of a regular grid over its cube); its children refine it with the
// points it did not take, so drawing a node together with any of its ancestors draws no point
// twice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovr {

struct LodNode {
    std::array<float, 3> lo{};  // the node's cube: lo .. lo + size on each axis
    float size = 0.0f;
    float spacing = 0.0f;           // edge of one sampling cell (size / grid)
    std::uint32_t first = 0;        // own points: [first, first + count)
    std::uint32_t count = 0;        //
    std::uint32_t subtree_end = 0;  // own and descendants' points: [first, subtree_end)
    std::int32_t parent = -1;
    std::array<std::int32_t, 8> children{-1, -1, -1, -1, -1, -1, -1, -1};  // -1: none
    std::uint16_t depth = 0;                                               // root 0
};

struct LodCloud {
    std::vector<LodNode> nodes;          // nodes[0] is the root; parents come before their children
    std::vector<float> positions;        // 3 per point, node order, recentred as loaded
    std::vector<std::uint32_t> colours;  // RGBA8 per point (r in the lowest byte)
    std::vector<std::uint32_t> source_index;  // each point's row in the loaded cloud
    float radius = 1.0f;                      // as the loaded cloud's
    int depth = 0;                            // deepest node's depth
    std::size_t size() const { return source_index.size(); }
};

}  // namespace ovr
