// The whole cloud in a spatial hierarchy, as the level-of-detail path keeps it: built by the cloud
// loader (cloud/octree.h), drawn and picked by the renderer (render/lod.h). Values only.
//
// The points are kept in the loaded cloud's row order as records of x, y, z and the colour; the
// nodes refer to them through `source_index`, which lists the rows in node order: every node's own
// points are one contiguous range of it, and a node's whole subtree (its own points, then its
// descendants') is one contiguous range too. Each point belongs to exactly one node, so drawing a
// node together with any of its ancestors draws no point twice. An inner node is a spatially even
// sample of its subtree: its own points and those of its ancestors that lie in its cube hold
// exactly one point in every cell of a regular grid over the cube (edge `spacing`) that a point of
// the subtree falls in. Its children refine it with the points it did not take.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/uninit_array.h"

namespace ovr {

// The hierarchy's arrays are written whole right after they are made: they are not zeroed first.
template <class T>
using LodArray = UninitArray<T>;

struct LodNode {
    std::array<float, 3> lo{};  // the node's cube: lo .. lo + size on each axis
    float size = 0.0f;
    float spacing =
        0.0f;  // edge of one sampling cell (size / grid, the grid's edge a power of two)
    std::uint32_t first = 0;        // own points: [first, first + count)
    std::uint32_t count = 0;        //
    std::uint32_t subtree_end = 0;  // own and descendants' points: [first, subtree_end)
    std::int32_t parent = -1;
    std::array<std::int32_t, 8> children{-1, -1, -1, -1, -1, -1, -1, -1};  // -1: none
    std::uint16_t depth = 0;                                               // root 0
};

struct LodCloud {
    std::vector<LodNode> nodes;  // nodes[0] is the root; parents come before their children
    // 4 floats a row: x, y, z (recentred as loaded) and the colour, whose bits are RGBA8 with r in
    // the lowest byte (read it with colour()).
    FloatArray points;
    LodArray<std::uint32_t> source_index;  // the rows in node order
    float radius = 1.0f;                   // as the loaded cloud's
    int depth = 0;                         // deepest node's depth
    double build_seconds = 0;              // the build's wall time
    // The rows' 16-bit intensities in row order, or none; with `classes`, a record's alpha byte
    // is its class code (else 0xFF).
    LodArray<std::uint16_t> intensity;
    bool classes = false;
    std::size_t size() const { return source_index.size(); }
    // The point at `k` in node order: its position and its colour.
    const float* position(std::uint32_t k) const {
        return points.data() + 4 * static_cast<std::size_t>(source_index[k]);
    }
    std::uint32_t colour(std::uint32_t k) const {
        std::uint32_t c;
        std::memcpy(&c, position(k) + 3, sizeof c);
        return c;
    }
};

}  // namespace ovr
