// A COPC file's own octree as the level-of-detail hierarchy (base/lod_source.h): nothing is built
// and no cache file is written. The node table comes from the file's hierarchy pages, read and
// checked when the source opens (cloud/copc.h); a node's points are decoded from its LAZ chunk
// when the renderer asks for them.
//
// The table maps the COPC octree onto LodNode: one node per COPC node, its cube from the root cube
// and the key, its spacing the root spacing halved per level, empty nodes where the file lists
// none but a descendant needs its ancestors. A COPC node of more points than a GPU cache slot
// holds becomes a chain of nodes of at most a slot each, over the same cube: each link's only
// child is the next, and the COPC node's children hang under the last; link p's spacing is the
// node's own times sqrt(points / points of links 0 to p), the spacing its first points give on a
// surface. Points are numbered in this table's pre-order; a point's full-cloud index is its
// index in file order.
//
// A node's points are handed out in an order whose every prefix spreads over its cube (by their
// cells, the finest cells' octants first), since a frame may draw only a prefix and COPC writers
// store a node's points in runs that each cover a part of it. The links of one chain are cut from
// one decode, which stays in memory while several are read.
//
// With `fields`, the source decodes the layers of the intensity and the class too and hands them
// out (LodSource::fields(): LOD_INTENSITY, LOD_CLASSIFICATION, the class code in a record's alpha
// byte); without, it leaves those layers undecoded, as they cost a decode a good part of its time.
//
// Threads: opened on one thread; `read_node` from several at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "base/lod_source.h"
#include "cloud/cloud.h"
#include "cloud/copc.h"

namespace ovr {

// `path` as a level-of-detail source, its points placed and coloured by `placement` (the
// thinned load's of the same file, so that both agree point for point) with `radius` the
// fallback camera's scale; nodes of at most `slot_points` points. Nothing when the file is not
// COPC or its hierarchy cannot be used (the loader has logged why), or when it holds more points
// than 32-bit point numbers reach. Throws ovr::Error when the file cannot be read.
std::unique_ptr<LodSource> open_copc_lod_source(const std::filesystem::path& path,
                                                const CloudPlacement& placement, float radius,
                                                std::uint32_t slot_points, bool fields = false);

// As above, for the file's bytes (which must outlive the source): for tests and fuzzing.
std::unique_ptr<LodSource> open_copc_lod_source(std::span<const std::uint8_t> bytes,
                                                std::string_view name,
                                                const CloudPlacement& placement, float radius,
                                                std::uint32_t slot_points, bool fields = false);

// `path` as a level-of-detail source whose points are placed and coloured as a load of every
// point would place and colour them, decided without a load: from the header and the root node
// (place_copc, cloud/copc.h), which logs the placement as a load does; `placed` receives it.
// Nothing and errors as above.
std::unique_ptr<LodSource> open_copc_lod_source(const std::filesystem::path& path,
                                                const OptionalCenter& target_center,
                                                std::uint32_t slot_points, CopcPlacement& placed,
                                                bool fields = false);

// The hierarchy of the COPC file `path` as the level-of-detail source uses it, read and checked.
// Throws ovr::Error "COPC hierarchy of {path} cannot be used: {why}" when the source could not
// use it (not COPC, a damaged hierarchy, more points than 32-bit point numbers reach), and
// ovr::Error when the file cannot be read.
CopcHierarchy read_copc_lod_hierarchy(const std::filesystem::path& path);

}  // namespace ovr
