#include "render/lod.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <queue>
#include <utility>

#include <fmt/format.h>
#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "render/gl.h"

namespace ovr {
namespace {

glm::vec4 _row(const glm::mat4& m, int i) {
    return {m[0][i], m[1][i], m[2][i], m[3][i]};
}

float _plane_distance(const glm::vec4& plane, const glm::vec3& p) {
    return plane.x * p.x + plane.y * p.y + plane.z * p.z + plane.w;
}

// The six frustum planes of a clip-space matrix, pointing inwards (a point is inside when its
// distance to every plane is >= 0).
std::array<glm::vec4, 6> _frustum(const glm::mat4& c) {
    const glm::vec4 r0 = _row(c, 0), r1 = _row(c, 1), r2 = _row(c, 2), r3 = _row(c, 3);
    return {r3 + r0, r3 - r0, r3 + r1, r3 - r1, r3 + r2, r3 - r2};
}

bool _touches_frustum(const std::array<glm::vec4, 6>& planes, const LodNode& node) {
    for (const glm::vec4& p : planes) {
        // The cube's corner farthest along the plane's normal.
        const glm::vec3 far_corner(p.x >= 0 ? node.lo[0] + node.size : node.lo[0],
                                   p.y >= 0 ? node.lo[1] + node.size : node.lo[1],
                                   p.z >= 0 ? node.lo[2] + node.size : node.lo[2]);
        if (_plane_distance(p, far_corner) < 0) return false;
    }
    return true;
}

}  // namespace

bool LodClip::excludes(const LodNode& node) const {
    glm::vec3 lo(INFINITY), hi(-INFINITY);
    for (int corner = 0; corner < 8; ++corner) {
        const glm::vec4 p = model * glm::vec4(node.lo[0] + ((corner & 1) ? node.size : 0.0f),
                                              node.lo[1] + ((corner & 2) ? node.size : 0.0f),
                                              node.lo[2] + ((corner & 4) ? node.size : 0.0f), 1.0f);
        lo = glm::min(lo, glm::vec3(p));
        hi = glm::max(hi, glm::vec3(p));
    }
    for (int k = 0; k < 3; ++k)
        if (hi[k] < box.min[k] || lo[k] > box.max[k]) return true;
    return false;
}

bool LodClip::keeps(const float* p) const {
    const glm::vec4 w = model * glm::vec4(p[0], p[1], p[2], 1.0f);
    return box.contains(w.x, w.y, w.z);
}

std::size_t lod_gpu_cache_bytes(std::int64_t budget) {
    constexpr std::size_t MB = 1024 * 1024;
    if (budget == 0) return 1024 * MB;
    const double want = 5.0 * static_cast<double>(std::max<std::int64_t>(budget, 0)) *
                        static_cast<double>(LodGpuCache::BYTES_PER_POINT);
    return static_cast<std::size_t>(std::clamp(want, 64.0 * MB, 2048.0 * MB));
}

float lod_projected_size(const LodNode& node, const glm::mat4& c, int w, int h) {
    const float half = node.size / 2;
    const glm::vec4 centre(node.lo[0] + half, node.lo[1] + half, node.lo[2] + half, 1.0f);
    const float radius = node.size * 0.8660254f;  // half the cube's diagonal
    const glm::vec4 r3 = _row(c, 3);
    const float depth = glm::dot(r3, centre);
    // For a perspective camera the w row measures distance along the view axis (in the model's
    // scale); for an orthographic one it is constant and the size does not depend on distance.
    if (depth <= radius * glm::length(glm::vec3(r3))) return std::numeric_limits<float>::infinity();
    const float sx = glm::length(glm::vec3(_row(c, 0))) * static_cast<float>(w);
    const float sy = glm::length(glm::vec3(_row(c, 1))) * static_cast<float>(h);
    return radius * std::max(sx, sy) / 2 / depth;
}

LodSelection select_lod_nodes(const std::vector<LodNode>& nodes, const glm::mat4& clip_from_local,
                              int w, int h, std::int64_t budget, float min_spacing_px,
                              const LodClip* clip) {
    LodSelection sel;
    if (budget < 0 || nodes.empty()) return sel;
    const auto planes = _frustum(clip_from_local);
    using Entry = std::pair<float, std::int32_t>;
    std::priority_queue<Entry> queue;  // largest projected size first
    auto consider = [&](std::int32_t i) {
        const LodNode& node = nodes[static_cast<std::size_t>(i)];
        if (_touches_frustum(planes, node) && !(clip && clip->excludes(node)))
            queue.emplace(lod_projected_size(node, clip_from_local, w, h), i);
    };
    consider(0);
    while (!queue.empty()) {
        const auto [queue_size, i] = queue.top();
        queue.pop();
        const LodNode& node = nodes[static_cast<std::size_t>(i)];
        // Children only refine what is drawn; once the node's own samples lie closer together on
        // screen than the points are wide, they would add nothing to the image.
        const float px_per_unit = queue_size / (node.size * 0.8660254f);
        const float spacing_px = px_per_unit * node.spacing;
        const bool last = spacing_px < min_spacing_px;
        std::uint32_t count = node.count;
        if (last && node.parent >= 0) {
            // On a surface the points a node and its ancestors hold per unit area go as one over
            // the square of their spacing. The ancestors hold the parent's spacing; the share f
            // of the node's own points brings it to min_spacing_px.
            const float up = px_per_unit * nodes[static_cast<std::size_t>(node.parent)].spacing;
            const double want = 1.0 / (double(min_spacing_px) * min_spacing_px);
            const double have = 1.0 / (double(up) * up);
            const double full = 1.0 / (double(spacing_px) * spacing_px);
            const double f =
                full > have ? std::clamp((want - have) / (full - have), 0.0, 1.0) : 1.0;
            count = static_cast<std::uint32_t>(std::ceil(f * node.count));
        }
        // The top node is drawn whatever the budget: a budget below its sample would otherwise
        // leave the view empty.
        if (budget > 0 && !sel.nodes.empty() &&
            sel.points + count > static_cast<std::uint64_t>(budget))
            break;
        if (count > 0 || sel.nodes.empty()) {
            sel.nodes.push_back(i);
            sel.counts.push_back(count);
            sel.points += count;
        }
        if (last) continue;
        for (std::int32_t child : node.children)
            if (child >= 0) consider(child);
    }
    return sel;
}

// ---- GPU cache ----------------------------------------------------------------------------------

void LodGpuCache::create(std::uint32_t node_points, std::size_t byte_budget,
                         std::size_t initial_bytes, std::uint32_t slot_points) {
    if (node_points == 0 || slot_points == 0)
        throw Error("LOD GPU cache: slots must hold at least one point");
    node_points_ = node_points;
    slot_points_ = std::min(node_points, slot_points);
    const std::size_t slot_bytes = std::size_t{slot_points_} * BYTES_PER_POINT;
    const std::size_t per_node = (node_points + slot_points_ - 1) / slot_points_;
    const std::size_t slots = std::max(per_node, byte_budget / slot_bytes);
    // Ids are slot * slot_points + i + 1 in 32 bits.
    if (slots * slot_points_ >= 0xFFFFFFFFull) throw Error("LOD GPU cache: too many slots");
    slot_node_.assign(slots, -1);
    slot_rank_.assign(slots, 0);
    slot_next_.assign(slots, -1);
    slot_used_.assign(slots, 0);
    node_slot_.clear();
    free_.clear();

    program_ = make_program();
    glGenVertexArrays(1, &vao_);
    // The buffer starts at what `initial_bytes` hold and grows as slots are first used:
    // allocating the whole budget at once takes a software renderer about a second before the
    // first frame.
    _grow(std::min(slots, std::max(per_node, initial_bytes / slot_bytes)));
    log(fmt::format("LOD GPU cache: {} slots of {} points, {:.0f} MB", slots,
                    format_count(slot_points_),
                    static_cast<double>(byte_size()) / (1024.0 * 1024.0)));
}

// Makes room for `slots` slots: a new buffer of that size, the old one's contents copied into it.
void LodGpuCache::_grow(std::size_t slots) {
    const std::size_t bytes = slots * slot_points_ * BYTES_PER_POINT;
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_DYNAMIC_DRAW);
    if (glGetError() == GL_OUT_OF_MEMORY) {
        glDeleteBuffers(1, &buffer);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        throw Error(fmt::format("LOD GPU cache: out of GPU memory for {:.0f} MB",
                                static_cast<double>(bytes) / (1024.0 * 1024.0)));
    }
    // Only the slots up to the last one that holds a node have anything to keep.
    std::size_t kept = std::min(allocated_, slot_node_.size());
    while (kept > 0 && slot_node_[kept - 1] < 0) --kept;
    if (point_buffer_ != 0) {
        glBindBuffer(GL_COPY_READ_BUFFER, point_buffer_);
        if (kept > 0)
            glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_ARRAY_BUFFER, 0, 0,
                                static_cast<GLsizeiptr>(kept * slot_points_ * BYTES_PER_POINT));
        glBindBuffer(GL_COPY_READ_BUFFER, 0);
        glDeleteBuffers(1, &point_buffer_);
    }
    point_buffer_ = buffer;
    for (std::size_t s = slots; s > allocated_; --s)
        free_.push_back(static_cast<std::uint32_t>(s - 1));
    allocated_ = slots;
    if (intensity_buffer_ != 0) _grow_intensity(kept);
    glBindVertexArray(vao_);
    glBindBuffer(GL_ARRAY_BUFFER, point_buffer_);  // the attributes below read from it
    // The cloud's records as they are: 3 floats of position, then the colour as 8-bit RGBA, read
    // by the program's vec3 colour input (normalised bytes arrive as 0..1).
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, static_cast<GLsizei>(BYTES_PER_POINT), nullptr);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 3, GL_UNSIGNED_BYTE, GL_TRUE, static_cast<GLsizei>(BYTES_PER_POINT),
                          reinterpret_cast<const void*>(std::uintptr_t{12}));
    // The class code: the colour's alpha byte (the program's in_class; 255 where there is none).
    glEnableVertexAttribArray(3);
    glVertexAttribPointer(3, 1, GL_UNSIGNED_BYTE, GL_FALSE, static_cast<GLsizei>(BYTES_PER_POINT),
                          reinterpret_cast<const void*>(std::uintptr_t{15}));
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// The intensity buffer at the slots' size, what it held (`before` slots) copied over; bound to
// the program's in_intensity.
void LodGpuCache::_grow_intensity(std::size_t before) {
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(allocated_ * slot_points_ * 2), nullptr,
                 GL_DYNAMIC_DRAW);
    if (intensity_buffer_ != 0) {
        glBindBuffer(GL_COPY_READ_BUFFER, intensity_buffer_);
        if (before > 0)
            glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_ARRAY_BUFFER, 0, 0,
                                static_cast<GLsizeiptr>(before * slot_points_ * 2));
        glBindBuffer(GL_COPY_READ_BUFFER, 0);
        glDeleteBuffers(1, &intensity_buffer_);
    }
    intensity_buffer_ = buffer;
    glBindVertexArray(vao_);
    glEnableVertexAttribArray(2);
    glVertexAttribPointer(2, 1, GL_UNSIGNED_SHORT, GL_TRUE, 0, nullptr);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void LodGpuCache::forget() {
    std::fill(slot_node_.begin(), slot_node_.end(), -1);
    std::fill(slot_next_.begin(), slot_next_.end(), -1);
    std::fill(slot_used_.begin(), slot_used_.end(), 0);
    node_slot_.clear();
    free_.clear();
    for (std::size_t s = allocated_; s > 0; --s) free_.push_back(static_cast<std::uint32_t>(s - 1));
    firsts_.clear();
    counts_.clear();
}

// Frees the node's slots.
void LodGpuCache::_evict(std::int32_t node) {
    std::int32_t s = node_slot_[static_cast<std::size_t>(node)];
    while (s >= 0) {
        const std::int32_t next = slot_next_[static_cast<std::size_t>(s)];
        slot_node_[static_cast<std::size_t>(s)] = -1;
        slot_next_[static_cast<std::size_t>(s)] = -1;
        free_.push_back(static_cast<std::uint32_t>(s));
        s = next;
    }
    node_slot_[static_cast<std::size_t>(node)] = -1;
}

// `k` free slots into `out`: free ones, else the buffer grown, else the slots of the nodes drawn
// longest ago, never those of a node this frame draws. False when they cannot be had.
bool LodGpuCache::_take_slots(std::size_t k, std::vector<std::uint32_t>& out) {
    while (free_.size() < k) {
        if (allocated_ < slot_node_.size()) {
            _grow(std::min(slot_node_.size(),
                           std::max(allocated_ + (k - free_.size()), 2 * allocated_)));
            continue;
        }
        if (!victims_listed_) {
            std::vector<std::pair<std::uint64_t, std::int32_t>> by_age;
            for (std::size_t s = 0; s < allocated_; ++s)
                if (slot_node_[s] >= 0 && slot_rank_[s] == 0 && slot_used_[s] < frame_)
                    by_age.emplace_back(slot_used_[s], slot_node_[s]);
            std::sort(by_age.begin(), by_age.end(), std::greater<>());
            victims_.clear();
            for (const auto& [used, node] : by_age) victims_.push_back(node);
            victims_listed_ = true;
        }
        bool evicted = false;
        while (!victims_.empty() && !evicted) {
            const std::int32_t node = victims_.back();
            victims_.pop_back();
            const std::int32_t s = node_slot_[static_cast<std::size_t>(node)];
            if (s >= 0 && slot_used_[static_cast<std::size_t>(s)] < frame_) {
                _evict(node);
                evicted = true;
            }
        }
        if (!evicted) return false;
    }
    out.clear();
    for (std::size_t i = 0; i < k; ++i) {
        out.push_back(free_.back());
        free_.pop_back();
    }
    return true;
}

LodFrameStats LodGpuCache::update(LodNodeLoader& loader, const LodSelection& selection,
                                  const LodUploadBudget& budget) {
    if (selection.counts.size() != selection.nodes.size())
        throw Error("LOD GPU cache: a selection needs one count for each node");
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const double interval =
        frame_ == 0 ? 0.0 : std::chrono::duration<double>(start - last_update_).count();
    last_update_ = start;
    ++frame_;
    const std::vector<LodNode>& nodes = loader.source().nodes();
    node_slot_.resize(nodes.size(), -1);
    loader.next_frame();
    victims_.clear();
    victims_listed_ = false;
    const auto slots_of = [&](std::int32_t n) {
        return (std::size_t{nodes[static_cast<std::size_t>(n)].count} + slot_points_ - 1) /
               slot_points_;
    };
    std::size_t kept = 0;     // slots of the selected nodes already resident
    std::uint64_t ready = 0;  // and their points this frame draws
    for (std::size_t k = 0; k < selection.nodes.size(); ++k) {
        const std::int32_t n = selection.nodes[k];
        if (const std::int32_t s = node_slot_[static_cast<std::size_t>(n)]; s >= 0) {
            slot_used_[static_cast<std::size_t>(s)] = frame_;
            kept += slots_of(n);
            ready += selection.counts[k];
        }
    }
    // The time this frame may spend uploading: its share of what the frame is expected to take,
    // the last frame's interval scaled by the points this one draws against those it drew.
    const auto upload_seconds = [&](std::uint64_t uploaded) {
        const double scale =
            std::max(1.0, static_cast<double>(ready + uploaded) /
                              static_cast<double>(std::max<std::uint64_t>(last_drawn_, 1)));
        return std::clamp(budget.share * interval * scale, budget.min_seconds, budget.max_seconds);
    };

    LodFrameStats stats;
    stats.nodes_selected = selection.nodes.size();
    // Every missing node the slots can take is asked for first, in the selection's order, so
    // that the loader threads read while this frame uploads; and the buffer grows to room for
    // them all at once (a new buffer, the used slots copied over) rather than at every doubling
    // while the view fills in.
    std::size_t missing = 0;
    for (std::int32_t n : selection.nodes)
        if (node_slot_[static_cast<std::size_t>(n)] < 0 &&
            nodes[static_cast<std::size_t>(n)].count > 0 &&
            kept + missing + slots_of(n) <= slot_node_.size()) {
            loader.request(n);
            missing += slots_of(n);
        }
    const std::size_t want = allocated_ - free_.size() + missing;
    if (std::min(want, slot_node_.size()) > allocated_)
        _grow(std::min(slot_node_.size(), std::max(want, 2 * allocated_)));
    for (std::int32_t n : selection.nodes) {
        const LodNode& node = nodes[static_cast<std::size_t>(n)];
        if (node_slot_[static_cast<std::size_t>(n)] >= 0 || node.count == 0) continue;
        if (node.count > node_points_)
            throw Error("LOD GPU cache: a node of " + std::to_string(node.count) +
                        " points is larger than the " + std::to_string(node_points_) +
                        " it was made for");
        if (stats.points_uploaded > 0 &&
            (stats.points_uploaded + node.count > budget.max_points ||
             std::chrono::duration<double>(Clock::now() - start).count() >=
                 upload_seconds(stats.points_uploaded)))
            break;
        // A node still being read is waited for while the budget lasts.
        const std::shared_ptr<const LodNodePoints> points = loader.wait_for(
            n, start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(upload_seconds(stats.points_uploaded))));
        if (!points) continue;                         // asked for; drawn once loaded
        if (!_take_slots(slots_of(n), taken_)) break;  // every slot holds a node of this frame
        node_slot_[static_cast<std::size_t>(n)] = static_cast<std::int32_t>(taken_[0]);
        slot_used_[taken_[0]] = frame_;
        for (std::size_t r = 0; r < taken_.size(); ++r) {
            const std::size_t s = taken_[r];
            slot_node_[s] = n;
            slot_rank_[s] = static_cast<std::uint32_t>(r);
            slot_next_[s] = r + 1 < taken_.size() ? static_cast<std::int32_t>(taken_[r + 1]) : -1;
            const std::size_t from = r * slot_points_;
            const std::size_t count = std::min<std::size_t>(slot_points_, node.count - from);
            const std::size_t base = s * slot_points_;
            glBindBuffer(GL_ARRAY_BUFFER, point_buffer_);
            glBufferSubData(GL_ARRAY_BUFFER, static_cast<GLintptr>(base * BYTES_PER_POINT),
                            static_cast<GLsizeiptr>(count * BYTES_PER_POINT),
                            points->records.data() + 4 * from);
            if (!points->intensity.empty()) {
                if (intensity_buffer_ == 0) _grow_intensity(0);
                glBindBuffer(GL_ARRAY_BUFFER, intensity_buffer_);
                glBufferSubData(GL_ARRAY_BUFFER, static_cast<GLintptr>(base * 2),
                                static_cast<GLsizeiptr>(count * 2),
                                points->intensity.data() + from);
            }
        }
        stats.points_uploaded += node.count;
    }
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    stats.upload_seconds = std::chrono::duration<double>(Clock::now() - start).count();

    // Each drawn node's prefix, slot by slot.
    firsts_.clear();
    counts_.clear();
    for (std::size_t k = 0; k < selection.nodes.size(); ++k) {
        const std::uint32_t count = selection.counts[k];
        std::int32_t s = node_slot_[static_cast<std::size_t>(selection.nodes[k])];
        if (s < 0 || count == 0) continue;
        for (std::uint32_t from = 0; s >= 0 && from < count;
             s = slot_next_[static_cast<std::size_t>(s)], from += slot_points_) {
            firsts_.push_back(static_cast<GLint>(static_cast<std::size_t>(s) * slot_points_));
            counts_.push_back(static_cast<GLsizei>(std::min(slot_points_, count - from)));
        }
        stats.points_drawn += count;
        ++stats.nodes_drawn;
    }
    for (std::size_t s = 0; s < allocated_; ++s)
        if (slot_node_[s] >= 0 && slot_rank_[s] == 0) ++stats.nodes_resident;
    last_drawn_ = stats.points_drawn;
    return stats;
}

void LodGpuCache::draw(const glm::mat4& mvp, const glm::mat4& model, float point_size) const {
    use_cloud_program(program_, mvp, model, point_size);
    glBindVertexArray(vao_);
    if (!firsts_.empty())
        glMultiDrawArrays(GL_POINTS, firsts_.data(), counts_.data(),
                          static_cast<GLsizei>(firsts_.size()));
}

std::optional<std::uint32_t> LodGpuCache::point_of_id(const std::vector<LodNode>& nodes,
                                                      std::uint32_t id) const {
    if (id == 0 || slot_points_ == 0) return std::nullopt;
    const std::size_t slot = (id - 1) / slot_points_;
    const std::uint32_t i = (id - 1) % slot_points_;
    if (slot >= slot_node_.size() || slot_node_[slot] < 0) return std::nullopt;
    const LodNode& node = nodes[static_cast<std::size_t>(slot_node_[slot])];
    const std::uint32_t k = slot_rank_[slot] * slot_points_ + i;
    if (k >= node.count) return std::nullopt;
    return node.first + k;
}

// ---- Pick refinement ----------------------------------------------------------------------------

std::int32_t lod_node_of_point(const std::vector<LodNode>& nodes, std::uint32_t k) {
    std::int32_t at = 0;
    while (true) {
        const LodNode& node = nodes[static_cast<std::size_t>(at)];
        if (k < node.first + node.count) return at;
        std::int32_t next = -1;
        for (std::int32_t child : node.children) {
            if (child < 0) continue;
            const LodNode& c = nodes[static_cast<std::size_t>(child)];
            if (k >= c.first && k < c.subtree_end) next = child;
        }
        if (next < 0) throw Error("LOD: point " + std::to_string(k) + " belongs to no node");
        at = next;
    }
}

LodPoint lod_point(LodNodeLoader& loader, std::uint32_t k) {
    const std::vector<LodNode>& nodes = loader.source().nodes();
    const std::int32_t n = lod_node_of_point(nodes, k);
    const std::shared_ptr<const LodNodePoints> points = loader.read_now(n);
    const std::size_t i = k - nodes[static_cast<std::size_t>(n)].first;
    LodPoint out;
    std::memcpy(out.position.data(), points->records.data() + 4 * i, 3 * sizeof(float));
    out.index = points->indices[i];
    return out;
}

std::uint32_t refine_lod_hit(LodNodeLoader& loader, std::uint32_t hit,
                             const glm::mat4& clip_from_local, int w, int h, double cx, double cy,
                             double radius, const LodClip* clip) {
    const std::vector<LodNode>& nodes = loader.source().nodes();
    const glm::mat4& c = clip_from_local;
    // Distance from the eye grows with the clip w of a perspective camera and with clip z of an
    // orthographic one (whose w row is constant).
    const bool ortho = glm::length(glm::vec3(_row(c, 3))) == 0.0f;
    const glm::vec4 depth_row = _row(c, ortho ? 2 : 3);
    struct Projected {
        bool ok = false;
        double x = 0, y = 0, depth = 0;
    };
    auto project = [&](const glm::vec3& p) {
        Projected out;
        const glm::vec4 q = c * glm::vec4(p, 1.0f);
        if (!(q.w > 0)) return out;
        out.ok = true;
        out.x = (static_cast<double>(q.x) / q.w + 1) * 0.5 * w;
        out.y = (static_cast<double>(q.y) / q.w + 1) * 0.5 * h;
        out.depth = glm::dot(depth_row, glm::vec4(p, 1.0f));
        return out;
    };

    const std::int32_t owner = lod_node_of_point(nodes, hit);
    const LodNode& top = nodes[static_cast<std::size_t>(owner)];
    const LodPoint hit_point = lod_point(loader, hit);
    const Projected h0 =
        project({hit_point.position[0], hit_point.position[1], hit_point.position[2]});
    if (!h0.ok) return hit;
    const double limit = h0.depth + 2.0 * top.spacing * glm::length(glm::vec3(depth_row));
    const double r2 = radius * radius;
    std::uint32_t best = hit;
    double best_d2 = (h0.x - cx) * (h0.x - cx) + (h0.y - cy) * (h0.y - cy);
    double best_depth = h0.depth;

    // A node can hold a candidate only when its cube reaches the cursor's disc on screen and comes
    // nearer the eye than the depth limit; a cube that crosses the eye plane is always searched.
    auto may_hold = [&](const LodNode& node) {
        double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY, d0 = INFINITY;
        for (int corner = 0; corner < 8; ++corner) {
            const glm::vec3 p(node.lo[0] + ((corner & 1) ? node.size : 0.0f),
                              node.lo[1] + ((corner & 2) ? node.size : 0.0f),
                              node.lo[2] + ((corner & 4) ? node.size : 0.0f));
            const Projected q = project(p);
            if (!q.ok) return true;
            x0 = std::min(x0, q.x), x1 = std::max(x1, q.x);
            y0 = std::min(y0, q.y), y1 = std::max(y1, q.y);
            d0 = std::min(d0, q.depth);
        }
        return d0 <= limit && cx >= x0 - radius && cx <= x1 + radius && cy >= y0 - radius &&
               cy <= y1 + radius;
    };

    std::vector<std::int32_t> stack{owner};
    while (!stack.empty()) {
        const std::int32_t at = stack.back();
        const LodNode& node = nodes[static_cast<std::size_t>(at)];
        stack.pop_back();
        if (&node != &top && !may_hold(node)) continue;
        const std::shared_ptr<const LodNodePoints> points =
            node.count > 0 ? loader.read_now(at) : nullptr;
        for (std::uint32_t k = node.first; k < node.first + node.count; ++k) {
            const float* p = points->records.data() + 4 * std::size_t{k - node.first};
            const Projected q = project({p[0], p[1], p[2]});
            if (!q.ok || q.depth > limit) continue;
            if (clip && !clip->keeps(p)) continue;
            const double d2 = (q.x - cx) * (q.x - cx) + (q.y - cy) * (q.y - cy);
            if (d2 > r2) continue;
            if (d2 < best_d2 || (d2 == best_d2 && q.depth < best_depth)) {
                best = k;
                best_d2 = d2;
                best_depth = q.depth;
            }
        }
        for (std::int32_t child : node.children)
            if (child >= 0) stack.push_back(child);
    }
    return best;
}

}  // namespace ovr
