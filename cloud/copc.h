// COPC: a LAZ 1.4 file (point formats 6, 7, 8, layered compression) whose points are stored by
// octree node, one LAZ chunk a node, with the octree in the file: the copc info record (the first
// VLR, user "copc", record 1: the root cube, the root's point spacing, where the hierarchy starts)
// and hierarchy pages of 32-byte entries (key d/x/y/z, offset, byte size, point count; a point
// count of -1 points at a further page).
//
// This reader recognises such a file by its content, reads and checks its hierarchy, and chooses
// which nodes a thinned load decodes. The nodes themselves are decoded by the LAZ reader
// (cloud/laz.h): each is an independent chunk.
//
// Safe for untrusted input: every page, entry and chunk is checked against the file's size before
// anything is sized by it, a page reached twice (a loop) or an entry outside the file is an
// ovr::Error "{file}: byte {offset}: {what is wrong}", and nothing allocated grows beyond what the
// hierarchy's bytes in the file can hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/las.h"
#include "cloud/laz.h"

namespace ovr {

// The copc info record.
struct CopcInfo {
    std::array<double, 3> center{};  // the root cube: center +- halfsize on each axis
    double halfsize = 0.0;
    double spacing = 0.0;  // the root's point spacing; each level halves it
    std::uint64_t root_page_offset = 0;
    std::uint64_t root_page_size = 0;
    std::size_t record_offset = 0;  // where the record's payload starts, for messages
};

// A node of the octree: level d (the root 0) and its cell x, y, z among the 2^d cells an axis.
struct CopcKey {
    std::int32_t d = 0, x = 0, y = 0, z = 0;
    bool operator==(const CopcKey&) const = default;
};

// "d-x-y-z", as keys are usually written.
std::string copc_key_name(const CopcKey& key);

struct CopcNode {
    CopcKey key;
    std::uint64_t offset = 0;  // its LAZ chunk: [offset, offset + byte_size)
    std::uint32_t byte_size = 0;
    std::uint32_t points = 0;
    std::uint64_t first = 0;  // index of its first point in file order
};

struct CopcHierarchy {
    CopcInfo info;
    // The nodes that hold points, in file order (ascending offset): node i is LAZ chunk i, and
    // node i's points are points [first, first + points) of the file.
    std::vector<CopcNode> nodes;
    std::vector<std::uint64_t> level_points;  // points a level, the root's first
    std::vector<std::size_t> level_nodes;     // nodes with points a level
    std::size_t pages = 0;
    std::uint64_t points = 0;
    int levels() const { return static_cast<int>(level_points.size()); }
};

// Whether a LAZ file is COPC, judged by its content: its first VLR is the copc info record. When it
// is, `info` holds the record; when it is not, but looks as if it meant to be (a name ending in
// ".copc.laz", the pre-COPC "entwine" layout, a copc record elsewhere or malformed), `why_not`
// says why the file is not read as COPC. For any other LAZ both are empty.
struct CopcProbe {
    std::optional<CopcInfo> info;
    std::string why_not;
};
CopcProbe probe_copc(std::span<const std::uint8_t> bytes, std::string_view name,
                     const LasHeader& header, const LazInfo& laz);

// Reads every hierarchy page from the info's root page on and checks the entries: keys inside the
// octree and unique, chunks inside the point data and not overlapping, point counts that their
// bytes can hold and that add up to the header's count. Throws ovr::Error naming the file and the
// byte offset of what is wrong.
CopcHierarchy read_copc_hierarchy(std::span<const std::uint8_t> bytes, std::string_view name,
                                  const LasHeader& header, const CopcInfo& info);

// Whether the file is a COPC file by its content (its first VLR is the copc info record), from its
// first bytes alone: for choosing how to open it. False for a file that cannot be read.
bool copc_file(const std::filesystem::path& path);

// The hierarchy of a COPC file whose hierarchy can be used, or nothing, with `why_not` saying why
// when the file looks like COPC (see probe_copc) or its hierarchy is broken or implausible.
std::optional<CopcHierarchy> usable_copc_hierarchy(std::span<const std::uint8_t> bytes,
                                                   std::string_view name, const LasHeader& header,
                                                   const LazInfo& laz, std::string& why_not);

// The hierarchy of a COPC file, or nothing for any other file. Logs the hierarchy's size; for a
// file that is not read as COPC although it looks like one (see probe_copc), or whose hierarchy is
// broken, logs one line saying why and returns nothing, so that the caller reads it as plain LAZ.
std::optional<CopcHierarchy> open_copc(std::span<const std::uint8_t> bytes, std::string_view name,
                                       const LasHeader& header, const LazInfo& laz);

// Logs "COPC: {levels} levels, {nodes} nodes, {points} points ({pages} hierarchy pages)".
void log_copc_hierarchy(const CopcHierarchy& hierarchy);

// How a load of every point of a COPC file places and colours its points (see CloudPlacement),
// decided without loading them, from the header and the root node alone (or, where the root holds
// no points, the first level that holds any): the centre from the header's bounds, taken as a
// load takes them (checked against the root's points), the colour scale (and, without RGB, the
// grey scale of intensity) and the radius from the root's points. Logs the file as COPC and the
// load's placement lines, with the whole file's counts. Decoding is the LAZ reader's
// (cloud/las.cpp). Throws ovr::Error for a root that cannot be decoded or holds no finite point.
struct CopcPlacement {
    CloudPlacement placement;
    float radius = 1.0f;
    std::array<float, 3> lo{}, hi{};  // the bounds the centre was taken from, placed
};
CopcPlacement place_copc(std::span<const std::uint8_t> bytes, std::string_view name,
                         const LasHeader& header, const LazInfo& laz,
                         const CopcHierarchy& hierarchy, const OptionalCenter& target_center);

// The nodes a thinned load of `budget` points decodes: whole levels from the root down while they
// fit the budget, then, of the next level, nodes spread evenly over space (every k-th in the order
// of a curve through the level's cells) until at least the budget is read. All nodes for a budget
// of 0 or below, or one the file does not exceed. In file order, `first` counting the rows read.
struct CopcSelection {
    std::vector<LazChunk> chunks;
    std::vector<std::size_t> node_numbers;  // each chunk's node in CopcHierarchy::nodes
    std::uint64_t points = 0;               // read
    int whole_levels = 0;                   // levels read whole
    std::size_t partial_nodes = 0;          // nodes read of the next level, if any
};
CopcSelection select_copc_nodes(const CopcHierarchy& hierarchy, std::int64_t budget);

}  // namespace ovr
