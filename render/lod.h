// Drawing and picking the cloud from its level-of-detail hierarchy (base/lod_cloud.h).
//
// Each frame: `select_lod_nodes` walks the hierarchy from the root in order of projected size,
// keeps the nodes that touch the view frustum and stops at the point budget; the `LodGpuCache`
// uploads the selected nodes it does not hold yet (in the selection's order, as far as the
// frame's upload budget goes) into fixed-size slots of one GPU buffer, as many slots as each
// node's points fill (nodes are rarely full, so a slot per node would leave much of the buffer
// empty), evicting the nodes least recently drawn, and draws the resident ones with the cloud
// program (render/gl.h) in one call. A node that is not resident yet is simply not drawn in that
// frame; its ancestors, which come first, are. Since every point belongs to one node, no point is
// ever drawn twice.
//
// Point ids in the snap framebuffer are slot-relative (slot * slot_points + i + 1, i the point's
// place in the slot); `point_of_id` maps them back to the point in node order, whose
// `source_index` is its row in the full cloud.
//
// Main thread only, with the GL context current (the selection and the pick refinement are plain
// functions without GL).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <epoxy/gl.h>
#include <glm/mat4x4.hpp>

#include "base/lod_cloud.h"
#include "base/view_aids.h"
#include "render/lod_loader.h"

namespace ovr {

// What one frame may upload to the GPU cache: uploads stop once they took `share` of the time
// the frame is expected to take (the time since the previous frame's update, scaled up by the
// points this frame draws, those uploaded included, over those the previous one drew), clamped to
// [min_seconds, max_seconds], or reached `max_points`, whichever comes first; within that time
// the frame waits for selected nodes still being read. One node always moves. Paced by the frames
// themselves, a slow frame (a software rasteriser, a large point budget), which its drawing
// dominates, still streams what the view needs, and a fast GPU streams what a share of its short
// frame carries; the bounds keep every frame's upload short.
struct LodUploadBudget {
    double share = 0.25;
    double min_seconds = 0.004;
    double max_seconds = 0.1;
    std::uint64_t max_points = 8'000'000;
    // A budget of points alone.
    static constexpr LodUploadBudget points(std::uint64_t n) { return {1.0, 1e9, 1e9, n}; }
};
inline constexpr LodUploadBudget LOD_UPLOAD_PER_FRAME{};

// Points of one GPU cache slot (16 KB): a node fills as many slots as its points need.
inline constexpr std::uint32_t LOD_SLOT_POINTS = 1024;

// What the renderer asks the selection for, in point sizes: the spacing of what it draws. A little
// below one, since a sample's points lie anywhere in their cells, and at one point size apart they
// would leave holes between them.
inline constexpr float LOD_SPACING_PER_POINT_SIZE = 0.8f;

// The GPU cache's byte budget for a per-frame point budget: five times what the budget's points
// take (nodes are not full, the last nodes of a selection are drawn in part but held whole, and
// the nodes around the view stay resident for when it moves back), between 64 MB and 2 GB; 1 GB
// without a budget (0).
std::size_t lod_gpu_cache_bytes(std::int64_t budget);

// The nodes to draw, in priority order, how many of each one's points (a prefix: every prefix of
// a node is spread evenly over its cube), and their sum.
struct LodSelection {
    std::vector<std::int32_t> nodes;
    std::vector<std::uint32_t> counts;
    std::uint64_t points = 0;
};

// The section box as the hierarchy meets it: the box in world coordinates and the model matrix
// that places the cloud's own coordinates in the world.
struct LodClip {
    ClipBox box;
    glm::mat4 model{1.0f};
    // Whether the node's cube, placed in the world, lies wholly outside the box (tested on the
    // cube's world bounds, so a rotated cube near a corner may still count as inside).
    bool excludes(const LodNode& node) const;
    // Whether the point (the cloud's own coordinates) lies inside the box.
    bool keeps(const float* p) const;
};

// `clip_from_local` = mvp * model (the cloud's own coordinates to clip space); w x h is the frame.
// A node is taken when its cube touches the frustum and its points still fit the budget; the walk
// stops at the first node that does not fit, and does not descend below a node whose sample
// spacing projects below `min_spacing_px` (about the point size: its points already cover what
// they sample, so its children would only draw over them). Of such a last node only the share of
// its points is drawn that brings the spacing of what is drawn there (it and its ancestors) to
// `min_spacing_px`; every other node is drawn whole. `budget` 0 means no limit, a negative one
// selects nothing. With `clip`, nodes wholly outside its box are skipped with their subtrees.
LodSelection select_lod_nodes(const std::vector<LodNode>& nodes, const glm::mat4& clip_from_local,
                              int w, int h, std::int64_t budget, float min_spacing_px = 1.0f,
                              const LodClip* clip = nullptr);

// Projected radius in pixels of a node's bounding sphere; infinity when the eye is inside or
// close to it.
float lod_projected_size(const LodNode& node, const glm::mat4& clip_from_local, int w, int h);

// What a frame drew and what the cache holds.
struct LodFrameStats {
    std::uint64_t points_drawn = 0;
    std::size_t nodes_drawn = 0;
    std::size_t nodes_selected = 0;
    std::size_t nodes_resident = 0;
    std::uint64_t points_uploaded = 0;
    double upload_seconds = 0;  // spent uploading
};

class LodGpuCache {
  public:
    // Builds the cloud program and the buffers for nodes of up to `node_points` points: as many
    // slots of min(node_points, slot_points) points (16 bytes a point) as `byte_budget` holds, at
    // least a node's worth, the buffer growing to them as they are first used (from
    // `initial_bytes`' worth). Throws ovr::Error when the GPU is out of memory.
    void create(std::uint32_t node_points, std::size_t byte_budget,
                std::size_t initial_bytes = std::size_t{64} << 20,
                std::uint32_t slot_points = LOD_SLOT_POINTS);
    std::size_t slots() const { return slot_node_.size(); }
    std::uint32_t slot_points() const { return slot_points_; }
    std::size_t byte_size() const { return slots() * slot_points_ * BYTES_PER_POINT; }

    // Makes the selection's nodes resident, in its order, as far as `budget` allows this frame
    // (always at least one node when one is missing, its points are loaded and enough slots are
    // free or evictable) and records which of them can be drawn. Every selected node whose points
    // the loader does not have yet is asked for, in the selection's order, and drawn in a later
    // frame.
    LodFrameStats update(LodNodeLoader& loader, const LodSelection& selection,
                         const LodUploadBudget& budget = LOD_UPLOAD_PER_FRAME);
    // Forgets every node it holds (for a hierarchy that replaces the one it held).
    void forget();
    // Draws the resident selected nodes of the last update with u_point_size = max(1, point_size).
    void draw(const glm::mat4& mvp, const glm::mat4& model, float point_size) const;
    // The cloud program it draws with, for its style (set_cloud_style, render/gl.h).
    GLuint program() const { return program_; }

    // The point (index in node order) a snap id stands for, or none for 0 and for a slot that holds
    // no node or fewer points.
    std::optional<std::uint32_t> point_of_id(const std::vector<LodNode>& nodes,
                                             std::uint32_t id) const;

    // 3 floats of position, RGBA8 colour (its alpha the class code where the source has classes);
    // an intensity adds 2 bytes in a buffer of its own.
    static constexpr std::size_t BYTES_PER_POINT = 16;

  private:
    void _grow(std::size_t slots);
    void _grow_intensity(std::size_t before);
    bool _take_slots(std::size_t k, std::vector<std::uint32_t>& out);
    void _evict(std::int32_t node);

    GLuint program_ = 0, vao_ = 0, point_buffer_ = 0;
    GLuint intensity_buffer_ = 0;  // 2 bytes a point slot, once a node with intensity came
    std::uint32_t slot_points_ = 0;
    std::uint32_t node_points_ = 0;         // the largest node it takes
    std::size_t allocated_ = 0;             // slots the buffer has room for so far
    std::vector<std::int32_t> slot_node_;   // node held by each slot, or -1
    std::vector<std::uint32_t> slot_rank_;  // which of its node's slots it is
    std::vector<std::int32_t> slot_next_;   // its node's next slot, or -1
    std::vector<std::uint64_t> slot_used_;  // frame that last drew each slot's node
    std::vector<std::int32_t> node_slot_;   // first slot of each node, or -1
    std::vector<std::uint32_t> free_;       // free slots below allocated_
    std::vector<std::int32_t> victims_;     // evictable nodes this frame, the oldest last
    bool victims_listed_ = false;
    std::vector<std::uint32_t> taken_;  // the slots a node being uploaded takes
    std::uint64_t frame_ = 0;
    std::chrono::steady_clock::time_point last_update_{};  // the previous update's start
    std::uint64_t last_drawn_ = 0;                         // and the points it drew
    std::vector<GLint> firsts_;
    std::vector<GLsizei> counts_;
};

// The pick's refinement: the point of the hit node's subtree whose projection lies nearest the
// cursor within `radius` pixels, among those no farther from the eye than the hit point by more
// than twice the hit node's sample spacing. The frame may have drawn only a sample of that
// subtree; this finds the full-resolution point the user aims at. (cx, cy) is the centre of the
// cursor's pixel in GL coordinates (origin bottom left). Returns the point in node order: the hit
// itself when nothing lies nearer. The nodes' points come from `loader` (read at once where they
// are not in memory). With `clip`, points outside its box are no candidates.
std::uint32_t refine_lod_hit(LodNodeLoader& loader, std::uint32_t hit,
                             const glm::mat4& clip_from_local, int w, int h, double cx, double cy,
                             double radius, const LodClip* clip = nullptr);

// The node that owns point k (in node order).
std::int32_t lod_node_of_point(const std::vector<LodNode>& nodes, std::uint32_t k);

// Point k (in node order): its position and its full-cloud index.
struct LodPoint {
    std::array<float, 3> position{};
    std::uint32_t index = 0;
};
LodPoint lod_point(LodNodeLoader& loader, std::uint32_t k);

}  // namespace ovr
