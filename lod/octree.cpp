// The octree build. Every point gets a Morton key (21 bits an axis, interleaved, the octant of each
// level in turn from the root's), so that any node of the tree, and any cell of a node's sampling
// grid, is one run of keys. The build then runs in four steps:
//
//   1. A counting sort on the keys' top levels: a histogram of the coarse cells on each core's
//      share of the rows, a prefix sum, and one stable scatter of (key, row) into cell order.
//   2. The top of the tree follows from the histogram alone (a node of at most `node_capacity`
//      points is a leaf). Each coarse cell that still holds more is one task, built on whichever
//      core is free: its slice is partitioned by octant level by level, in cache, down to leaves.
//   3. Inner nodes are sampled bottom-up from their children: of the children's own points, the
//      first (in file order) to fall into each cell of the node's grid moves up into the node. A
//      node whose cells would exceed `node_capacity` samples on a coarser grid. Since a child's own
//      points and the picks taken from them together are one point per cell of the child's grid,
//      a node drawn with its ancestors is an even sample at the node's spacing.
//   4. The nodes are numbered in pre-order, and each node's points are written out as their rows
//      in the loaded cloud.
//
// The points themselves never move: the loaded rows are packed in place into records of position
// and RGBA8 colour, which the hierarchy keeps in row order. The keys live in the space the packing
// frees until the build ends.
//
// The result depends neither on the number of threads nor on which thread ran which task.
#include "lod/octree.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/parallel.h"
#include "cloud/fresh_memory.h"

namespace ovr {
namespace {

constexpr int KEY_BITS = 21;
constexpr std::uint64_t MAX_COORD = (std::uint64_t{1} << KEY_BITS) - 1;
// Keys use the low 63 bits; the top one marks a point that an ancestor took from its node.
constexpr std::uint64_t TAKEN = std::uint64_t{1} << 63;
// Levels resolved by the counting sort at most (8^5 coarse cells).
constexpr int SORT_LEVELS = 5;

// An array of T laid over bytes that belong to another array (the free end of the rows): values
// are copied in and out, so the bytes' own type does not matter.
template <class T>
class Packed {
  public:
    Packed() = default;
    explicit Packed(void* bytes) : bytes_(static_cast<std::byte*>(bytes)) {}
    T operator[](std::size_t i) const {
        T v;
        std::memcpy(&v, bytes_ + i * sizeof(T), sizeof(T));
        return v;
    }
    void set(std::size_t i, T v) { std::memcpy(bytes_ + i * sizeof(T), &v, sizeof(T)); }
    void set_range(std::size_t i, const T* from, std::size_t n) {
        std::memcpy(bytes_ + i * sizeof(T), from, n * sizeof(T));
    }

  private:
    std::byte* bytes_ = nullptr;
};

// Cells a unit along each axis of the root cube.
float _key_scale(const LodNode& root) {
    return static_cast<float>(double(std::uint64_t{1} << KEY_BITS) / double(root.size));
}

// Integer coordinates of a point in the root cube starting at `lo`, `scale` cells a unit: below
// zero to zero, truncated, above the last cell to the last. `xyzw` is read as four floats (the
// fourth is ignored).
inline void _coords(const float* xyzw, const std::array<float, 3>& lo, float scale,
                    std::uint32_t* c) {
    constexpr float LAST = static_cast<float>(MAX_COORD);  // exact in a float
#if defined(__SSE2__)
    // The same arithmetic as below, three axes at once.
    const __m128 f = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(xyzw), _mm_setr_ps(lo[0], lo[1], lo[2], 0)),
                                _mm_set1_ps(scale));
    const __m128i v =
        _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(f, _mm_setzero_ps()), _mm_set1_ps(LAST)));
    c[0] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
    c[1] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 4)));
    c[2] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
#else
    for (std::size_t k = 0; k < 3; ++k) {
        const float f = (xyzw[k] - lo[k]) * scale;
        c[k] = static_cast<std::uint32_t>(f > 0.0f ? (f < LAST ? f : LAST) : 0.0f);
    }
#endif
}

// A row's colour as RGBA8. The GPU turns a float colour into 8 bits by rounding; NaN, which has
// no colour, is black.
std::uint32_t _pack_colour(const float* row) {
#if defined(__SSE2__)
    // Lanes z, r, g, b; z is dropped.
    __m128 c = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(row + 2), _mm_setzero_ps()), _mm_set1_ps(1.0f));
    c = _mm_add_ps(_mm_mul_ps(c, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f));
    __m128i v = _mm_srli_si128(_mm_cvttps_epi32(c), 4);
    v = _mm_packs_epi32(v, v);
    v = _mm_packus_epi16(v, v);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v)) | 0xFF000000u;
#else
    std::uint32_t packed = 0xFF000000u;
    for (int k = 0; k < 3; ++k) {
        const float v = row[3 + k];
        const float c = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
        packed |= static_cast<std::uint32_t>(c * 255.0f + 0.5f) << (8 * k);
    }
    return packed;
#endif
}

// The rank of each octant in a node's point order (see `_write_spread`): the four whose
// coordinates' bits have an even sum first.
constexpr std::array<std::uint8_t, 8> OCTANT_RANK{0, 4, 5, 1, 6, 2, 3, 7};
// The ranks of three levels of octants at once (9 bits of a key, the finest level lowest), the
// lowest level's rank highest, as three single steps give them.
constexpr std::array<std::uint16_t, 512> OCTANT_RANK3 = [] {
    std::array<std::uint16_t, 512> t{};
    for (std::size_t c = 0; c < 512; ++c)
        t[c] = static_cast<std::uint16_t>(OCTANT_RANK[c & 7] << 6 | OCTANT_RANK[(c >> 3) & 7] << 3 |
                                          OCTANT_RANK[c >> 6]);
    return t;
}();

// Sorts values of (rank << 32 | i), whose ranks have at most `bits` bits and whose i rise in
// their order, by rank and then i: a radix sort on the rank's bytes (stable, so each rank's i
// stay rising), through `tmp`.
void _sort_by_rank(std::vector<std::uint64_t>& v, std::vector<std::uint64_t>& tmp, int bits) {
    if (v.size() < 256) {
        std::sort(v.begin(), v.end());
        return;
    }
    tmp.resize(v.size());
    for (int at = 32; at < 32 + bits; at += 8) {
        std::array<std::uint32_t, 257> start{};
        for (const std::uint64_t x : v) ++start[((x >> at) & 0xFF) + 1];
        for (std::size_t d = 0; d < 256; ++d) start[d + 1] += start[d];
        for (const std::uint64_t x : v) tmp[start[(x >> at) & 0xFF]++] = x;
        v.swap(tmp);
    }
}

// Where a node's children and cells lie among its points.
struct Ref {
    std::int32_t tree = -1;  // 0: the top of the tree; 1 + t: the subtree built by task t
    std::int32_t index = -1;
};

struct BuildNode {
    std::uint32_t a = 0, b = 0;  // the subtree's slice of the sorted arrays
    std::uint16_t depth = 0;
    // Level of the node's cube: its depth, except below a node split by range, whose children
    // share its cube.
    std::uint16_t level = 0;
    std::uint8_t octant = 0;     // of the cube within its parent's
    std::uint8_t grid_bits = 0;  // log2 of the sampling grid's edge
    bool leaf = true;
    bool by_range = false;
    std::uint32_t own_count = 0;
    // An inner node's own points as positions in the sorted arrays, in file order. A leaf's own
    // points are its slice less those marked TAKEN.
    std::vector<std::uint32_t> own;
    std::array<Ref, 8> children{};
    std::uint32_t total = 0;  // points of the subtree once every ancestor took its picks
};

// A node whose points take_nodes writes out: where in the tree, where its points go, its number.
struct Job {
    Ref ref;
    std::uint32_t first = 0;
    std::uint32_t index = 0;
};

struct Task {
    Ref parent;
    int octant;
    std::uint16_t depth;
    std::uint32_t a, b;
};

class Builder {
  public:
    // `rows`: the loaded cloud's n rows of x, y, z, r, g, b, which the build turns into n records
    // of x, y, z and the packed colour in their first two thirds and uses the last third of.
    Builder(float* rows, std::size_t n, const OctreeParams& p, unsigned threads)
        : rows_(rows),
          n_(n),
          p_(p),
          threads_(threads),
          keys_(rows + 4 * n),
          rows_of_storage_(new std::uint32_t[n]),
          rows_of_(rows_of_storage_.get()) {
        _fresh_advise_huge_pages(rows_of_storage_.get(), n * sizeof(std::uint32_t));
        while ((1 << grid_bits_) < p.grid) ++grid_bits_;
        max_level_ = std::clamp(p.max_depth, 0, KEY_BITS);
        sort_levels_ = std::min({SORT_LEVELS, grid_bits_, max_level_});
    }

    void build() {
        _check_cancel();
        _compact();
        _check_cancel();
        _sort();
        _check_cancel();
        trees_.resize(1);
        std::vector<Task> tasks;
        _build_top(Ref{}, 0, 0, 0, std::size_t{1} << (3 * sort_levels_), tasks);
        trees_.resize(1 + tasks.size());
        // The largest first, so that no large one is left for the end.
        std::vector<std::size_t> by_size(tasks.size());
        for (std::size_t i = 0; i < tasks.size(); ++i) by_size[i] = i;
        std::sort(by_size.begin(), by_size.end(), [&](std::size_t x, std::size_t y) {
            return tasks[x].b - tasks[x].a > tasks[y].b - tasks[y].a;
        });
        run_parts(tasks.size(), threads_, [&](std::size_t k) {
            _check_cancel();
            const std::size_t i = by_size[k];
            _run_task(tasks[i], static_cast<std::int32_t>(1 + i));
        });
        _check_cancel();
        if (!trees_[0].empty()) _sample_top();
    }

    // Throws LodBuildCancelled once the owner asked the build to stop.
    void _check_cancel() const {
        if (p_.cancel != nullptr && p_.cancel->load(std::memory_order_relaxed))
            throw LodBuildCancelled();
    }

    const LodNode& root() const { return root_; }

    // Numbers the nodes in pre-order and writes each point's row in node order into `rows_out`.
    std::vector<LodNode> take_nodes(LodArray<std::uint32_t>& rows_out) {
        _check_cancel();
        _totals(root_ref_);
        std::vector<LodNode> nodes;
        std::vector<Job> jobs;
        nodes.push_back(root_);
        _number(root_ref_, 0, 0, nodes, jobs);
        if (p_.sink != nullptr) p_.sink->begin(nodes);
        rows_out.reserve(n_);
        _fresh_advise_huge_pages(rows_out.data(), n_ * sizeof(std::uint32_t));
        rows_out.resize(n_);
        std::uint32_t* out = rows_out.data();
        run_parts(jobs.size(), threads_, [&](std::size_t j) {
            const BuildNode& node = _node(jobs[j].ref);
            std::uint32_t* to = out + jobs[j].first;
            const ScratchLease scratch(*this);
            std::vector<std::uint32_t>& own = scratch->picked;
            if (!node.leaf) {
                own.assign(node.own.begin(), node.own.end());
            } else {
                own.clear();
                for (std::uint32_t pos = node.a; pos < node.b; ++pos)
                    if (!(keys_[pos] & TAKEN)) own.push_back(pos);
            }
            _write_spread(node, own, scratch->order, scratch->sorted, to);
            if (p_.sink != nullptr)
                p_.sink->node(jobs[j].index, rows_, to, static_cast<std::uint32_t>(own.size()));
        });
        trees_.clear();
        rows_of_storage_.reset();
        return nodes;
    }

  private:
    // Writes the rows of the node's own points (their sorted positions `own`) to `to` in an order
    // whose every prefix spreads over the node's cube about as evenly as the whole, so that a
    // frame can draw part of a node: ordered by their cells in a grid over the cube (the node's
    // sampling grid; for a leaf, which holds more than one point a cell, one eight times finer)
    // with the finest level of the cell's octants first. Each level's octants come in the order
    // of OCTANT_RANK, the four whose coordinates' bits have an even sum first: on a plane along
    // any axes they alternate like a chequerboard, so that no prefix leaves a stripe empty.
    void _write_spread(const BuildNode& node, const std::vector<std::uint32_t>& own,
                       std::vector<std::uint64_t>& order, std::vector<std::uint64_t>& sorted,
                       std::uint32_t* to) const {
        const int g = std::max(
            0, std::min(KEY_BITS - node.level, node.leaf ? grid_bits_ + 3 : node.grid_bits));
        const int shift = 3 * (KEY_BITS - node.level - g);
        order.clear();
        for (std::size_t i = 0; i < own.size(); ++i) {
            std::uint64_t cell = (keys_[own[i]] & ~TAKEN) >> shift, rank = 0;
            int d = 0;
            for (; d + 3 <= g; d += 3, cell >>= 9) rank = rank << 9 | OCTANT_RANK3[cell & 511];
            for (; d < g; ++d, cell >>= 3) rank = rank << 3 | OCTANT_RANK[cell & 7];
            order.push_back(rank << 32 | i);
        }
        _sort_by_rank(order, sorted, 3 * g);
        for (std::size_t k = 0; k < order.size(); ++k)
            to[k] = rows_of_[own[order[k] & 0xFFFFFFFFu]];
    }

    BuildNode& _node(Ref r) {
        return trees_[static_cast<std::size_t>(r.tree)][static_cast<std::size_t>(r.index)];
    }

    // The rows become records of x, y, z and the packed colour, in place (record i is written
    // where rows up to i were), and the root becomes the records' bounding cube, a little larger
    // so that the largest coordinates fall inside the last cell rather than on its edge. Rounds of
    // rows are shared between the threads: a round may start at row s and reach 1.5 s, so that
    // every record it writes lies below the rows any thread still reads.
    void _compact() {
        std::vector<std::array<float, 6>> parts;
        auto run = [&](std::size_t first, std::size_t end) {
            std::array<float, 6> b{INFINITY, INFINITY, INFINITY, -INFINITY, -INFINITY, -INFINITY};
#if defined(__SSE2__)
            // x, y, z and r at once; the fourth lane of the bounds is dropped.
            __m128 lo4 = _mm_set1_ps(INFINITY), hi4 = _mm_set1_ps(-INFINITY);
            for (std::size_t i = first; i < end; ++i) {
                const float* row = rows_ + 6 * i;
                const __m128 p = _mm_loadu_ps(row);
                const std::uint32_t colour = _pack_colour(row);
                lo4 = _mm_min_ps(lo4, p);
                hi4 = _mm_max_ps(hi4, p);
                alignas(16) float record[4];
                _mm_store_ps(record, p);
                std::memcpy(record + 3, &colour, sizeof colour);
                std::memcpy(rows_ + 4 * i, record, sizeof record);
            }
            alignas(16) float l[4], h[4];
            _mm_store_ps(l, lo4);
            _mm_store_ps(h, hi4);
            for (std::size_t k = 0; k < 3; ++k) b[k] = l[k], b[3 + k] = h[k];
#else
            for (std::size_t i = first; i < end; ++i) {
                float row[6];
                std::memcpy(row, rows_ + 6 * i, sizeof row);
                const std::uint32_t colour = _pack_colour(row);
                for (std::size_t k = 0; k < 3; ++k) {
                    b[k] = std::min(b[k], row[k]);
                    b[3 + k] = std::max(b[3 + k], row[k]);
                }
                std::memcpy(rows_ + 4 * i, row, 3 * sizeof(float));
                std::memcpy(rows_ + 4 * i + 3, &colour, sizeof colour);
            }
#endif
            return b;
        };
        std::size_t done = std::min<std::size_t>(n_, 1 << 16);
        parts.push_back(run(0, done));
        while (done < n_) {
            const std::size_t end = std::min(n_, done + done / 2);
            const unsigned chunks = threads_;
            std::vector<std::array<float, 6>> round(chunks);
            run_parts(chunks, threads_, [&](std::size_t c) {
                round[c] =
                    run(done + (end - done) * c / chunks, done + (end - done) * (c + 1) / chunks);
            });
            parts.insert(parts.end(), round.begin(), round.end());
            done = end;
        }
        std::array<float, 3> lo{}, hi{};
        if (n_ > 0) {
            for (std::size_t k = 0; k < 3; ++k) {
                lo[k] = INFINITY;
                hi[k] = -INFINITY;
                for (const auto& b : parts) {
                    lo[k] = std::min(lo[k], b[k]);
                    hi[k] = std::max(hi[k], b[3 + k]);
                }
            }
        }
        float extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
        extent = extent > 0.0f ? extent * 1.0001f : 1.0f;
        if (p_.root_cube) {
            lo = p_.root_cube->first;
            extent = p_.root_cube->second;
        }
        root_.lo = lo;
        root_.size = extent;
        root_.spacing = extent / static_cast<float>(1 << grid_bits_);
        scale_ = _key_scale(root_);
    }

    // The Morton key of a record.
    std::uint64_t _key(const float* row) const {
        std::uint32_t c[3];
        _coords(row, root_.lo, scale_, c);
        return morton_code(c[0], c[1], c[2]);
    }

    // Its coarse cell: the key's top `sort_levels_` levels.
    std::uint32_t _coarse_cell(const float* row) const {
        std::uint32_t c[3];
        _coords(row, root_.lo, scale_, c);
        const int shift = KEY_BITS - sort_levels_;
        return static_cast<std::uint32_t>(MORTON_SPREAD11[c[0] >> shift] |
                                          MORTON_SPREAD11[c[1] >> shift] << 1 |
                                          MORTON_SPREAD11[c[2] >> shift] << 2);
    }

    // Step 1: (key, row) in coarse-cell order, rows in file order within a cell. Each core counts
    // and then scatters its own contiguous share of the rows.
    void _sort() {
        const std::size_t cells = std::size_t{1} << (3 * sort_levels_);
        const int shift = 3 * (KEY_BITS - sort_levels_);
        const unsigned chunks = threads_;
        std::vector<std::vector<std::uint32_t>> counts(chunks);
        run_parts(chunks, threads_, [&](std::size_t c) {
            std::vector<std::uint32_t>& h = counts[c];
            h.assign(cells, 0);
            for (std::size_t i = n_ * c / chunks, end = n_ * (c + 1) / chunks; i < end; ++i)
                ++h[_coarse_cell(rows_ + 4 * i)];
        });
        cell_start_.assign(cells + 1, 0);
        std::uint32_t at = 0;
        for (std::size_t cell = 0; cell < cells; ++cell) {
            cell_start_[cell] = at;
            for (unsigned c = 0; c < chunks; ++c) {
                const std::uint32_t k = counts[c][cell];
                counts[c][cell] = at;
                at += k;
            }
        }
        cell_start_[cells] = at;
        run_parts(chunks, threads_, [&](std::size_t c) {
            std::uint32_t* next = counts[c].data();
            for (std::size_t i = n_ * c / chunks, end = n_ * (c + 1) / chunks; i < end; ++i) {
                const std::uint64_t key = _key(rows_ + 4 * i);
                const std::uint32_t to = next[key >> shift]++;
                keys_.set(to, key);
                rows_of_.set(to, static_cast<std::uint32_t>(i));
            }
        });
    }

    BuildNode& _add(std::int32_t tree, Ref& ref) {
        std::vector<BuildNode>& t = trees_[static_cast<std::size_t>(tree)];
        ref = Ref{tree, static_cast<std::int32_t>(t.size())};
        return t.emplace_back();
    }

    // Step 2, the top: a node over the coarse cells [c0, c1) at `depth`. Leaves and inner nodes go
    // into tree 0; a coarse cell still too full becomes a task.
    void _build_top(Ref parent, int octant, int depth, std::size_t c0, std::size_t c1,
                    std::vector<Task>& tasks) {
        const std::uint32_t a = cell_start_[c0], b = cell_start_[c1];
        if (b - a > p_.node_capacity && depth >= sort_levels_) {
            tasks.push_back({parent, octant, static_cast<std::uint16_t>(depth), a, b});
            return;
        }
        Ref ref;
        BuildNode& node = _add(0, ref);
        node.a = a;
        node.b = b;
        node.depth = node.level = static_cast<std::uint16_t>(depth);
        node.octant = static_cast<std::uint8_t>(octant);
        node.grid_bits = static_cast<std::uint8_t>(grid_bits_);
        node.own_count = b - a;
        if (parent.tree >= 0) _node(parent).children[static_cast<std::size_t>(octant)] = ref;
        if (b - a <= p_.node_capacity) return;
        node.leaf = false;
        const std::size_t step = (c1 - c0) / 8;
        for (int k = 0; k < 8; ++k) {
            const std::size_t d0 = c0 + step * static_cast<std::size_t>(k), d1 = d0 + step;
            if (cell_start_[d1] > cell_start_[d0]) _build_top(ref, k, depth + 1, d0, d1, tasks);
        }
    }

    void _run_task(const Task& task, std::int32_t tree) {
        const std::size_t n = task.b - task.a;
        std::unique_ptr<std::uint64_t[]> keys(new std::uint64_t[n]);
        std::unique_ptr<std::uint32_t[]> rows(new std::uint32_t[n]);
        const Ref ref = _build_sub(tree, task.octant, task.depth, task.depth, task.a, task.b,
                                   keys.get(), rows.get());
        // The parent is in tree 0, which no task adds to; each task writes its own child link.
        if (task.parent.tree < 0)
            root_ref_ = ref;
        else
            _node(task.parent).children[static_cast<std::size_t>(task.octant)] = ref;
    }

    Ref _new_node(std::int32_t tree, int octant, int depth, int level, std::uint32_t a,
                  std::uint32_t b) {
        Ref ref;
        BuildNode& node = _add(tree, ref);
        node.a = a;
        node.b = b;
        node.depth = static_cast<std::uint16_t>(depth);
        node.level = static_cast<std::uint16_t>(level);
        node.octant = static_cast<std::uint8_t>(octant);
        node.grid_bits = static_cast<std::uint8_t>(grid_bits_);
        node.own_count = b - a;
        node.leaf = b - a <= p_.node_capacity;
        return ref;
    }

    // Step 2, below the coarse cells: the subtree of [a, b). Its points are partitioned in place,
    // with the help of `keys_tmp` and `rows_tmp` (room for b - a each), by up to three levels of
    // octants at once; the nodes of those levels follow from the counts.
    Ref _build_sub(std::int32_t tree, int octant, int depth, int level, std::uint32_t a,
                   std::uint32_t b, std::uint64_t* keys_tmp, std::uint32_t* rows_tmp) {
        const Ref ref = _new_node(tree, octant, depth, level, a, b);
        if (b - a <= p_.node_capacity) return ref;
        _node(ref).leaf = false;
        if (level >= max_level_) {
            // Points the keys cannot separate (duplicates, or the depth limit): the node keeps its
            // first `node_capacity` points and up to eight children share the rest in equal runs,
            // all in the same cube.
            std::array<Ref, 8> children{};
            BuildNode& node = _node(ref);
            node.by_range = true;
            node.own_count = p_.node_capacity;
            node.own.resize(p_.node_capacity);
            for (std::uint32_t i = 0; i < p_.node_capacity; ++i) node.own[i] = a + i;
            const std::uint32_t first = a + p_.node_capacity, rest = b - first;
            const std::uint32_t pieces =
                std::min<std::uint32_t>(8, (rest + p_.node_capacity - 1) / p_.node_capacity);
            for (std::uint32_t k = 0; k < pieces; ++k) {
                const auto c0 =
                    first + static_cast<std::uint32_t>(std::uint64_t{rest} * k / pieces);
                const auto c1 =
                    first + static_cast<std::uint32_t>(std::uint64_t{rest} * (k + 1) / pieces);
                children[k] = _build_sub(tree, static_cast<int>(k), depth + 1, level, c0, c1,
                                         keys_tmp, rows_tmp);
            }
            _node(ref).children = children;
            return ref;
        }
        // A stable partition by the octants of the next `levels` levels, through the scratch
        // arrays: file order is kept within each cell.
        const int levels = std::min(3, max_level_ - level);
        const std::size_t cells = std::size_t{1} << (3 * levels);
        const int shift = 3 * (KEY_BITS - level - levels);
        const std::uint64_t mask = cells - 1;
        std::vector<std::uint32_t> start(cells + 1, 0);
        for (std::uint32_t i = a; i < b; ++i) ++start[1 + ((keys_[i] >> shift) & mask)];
        start[0] = a;
        for (std::size_t c = 0; c < cells; ++c) start[c + 1] += start[c];
        std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
        for (std::uint32_t i = a; i < b; ++i) {
            const std::uint64_t key = keys_[i];
            const std::uint32_t to = next[(key >> shift) & mask]++ - a;
            keys_tmp[to] = key;
            rows_tmp[to] = rows_of_[i];
        }
        keys_.set_range(a, keys_tmp, b - a);
        rows_of_.set_range(a, rows_tmp, b - a);
        _split(ref, depth, level, start, 0, cells, levels, keys_tmp, rows_tmp);
        return ref;
    }

    // The children of the inner node `ref`, whose points lie sorted in the cells [c0, c1) of
    // `start`, `levels` levels below it; then its sample.
    void _split(Ref ref, int depth, int level, const std::vector<std::uint32_t>& start,
                std::size_t c0, std::size_t c1, int levels, std::uint64_t* keys_tmp,
                std::uint32_t* rows_tmp) {
        std::array<Ref, 8> children{};
        const std::size_t step = (c1 - c0) / 8;
        for (int k = 0; k < 8; ++k) {
            const std::size_t d0 = c0 + step * static_cast<std::size_t>(k), d1 = d0 + step;
            const std::uint32_t a = start[d0], b = start[d1];
            if (a == b) continue;
            Ref& child = children[static_cast<std::size_t>(k)];
            if (levels == 1) {
                child = _build_sub(ref.tree, k, depth + 1, level + 1, a, b, keys_tmp, rows_tmp);
            } else {
                child = _new_node(ref.tree, k, depth + 1, level + 1, a, b);
                if (b - a > p_.node_capacity)
                    _split(child, depth + 1, level + 1, start, d0, d1, levels - 1, keys_tmp,
                           rows_tmp);
            }
        }
        _node(ref).children = children;
        _sample(ref);
    }

    // The inner nodes of the top of the tree, sampled a depth at a time from the deepest up: the
    // nodes of one depth have disjoint subtrees, so each depth's are sampled on every core.
    void _sample_top() {
        std::vector<std::vector<std::int32_t>> by_depth;
        const std::vector<BuildNode>& top = trees_[0];
        for (std::size_t i = 0; i < top.size(); ++i) {
            if (top[i].leaf) continue;
            const std::size_t d = top[i].depth;
            if (by_depth.size() <= d) by_depth.resize(d + 1);
            by_depth[d].push_back(static_cast<std::int32_t>(i));
        }
        for (std::size_t d = by_depth.size(); d-- > 0;) {
            const std::vector<std::int32_t>& nodes = by_depth[d];
            run_parts(nodes.size(), threads_, [&](std::size_t k) { _sample(Ref{0, nodes[k]}); });
        }
    }

    // Step 3: the node takes the first of its children's own points in each cell of its grid.
    void _sample(Ref ref) {
        BuildNode& node = _node(ref);
        std::array<BuildNode*, 8> kids{};
        // Cells no finer than every child's own points cover: then every cell of the subtree
        // holds a candidate.
        int g = std::min(grid_bits_, KEY_BITS - node.level);
        for (std::size_t k = 0; k < 8; ++k) {
            if (node.children[k].tree < 0) continue;
            BuildNode& kid = _node(node.children[k]);
            kids[k] = &kid;
            if (kid.by_range)
                g = std::min(g, kid.level - node.level);
            else if (!kid.leaf)
                g = std::min(g, kid.level + kid.grid_bits - node.level);
        }
        g = std::max(g, 0);

        // One bit a cell, all clear between uses: only the words of the cells taken are cleared
        // again.
        const ScratchLease scratch(*this);
        std::vector<std::uint64_t>& seen = scratch->seen;
        seen.resize(std::max(seen.size(), ((std::size_t{1} << (3 * grid_bits_)) + 63) / 64), 0);
        std::vector<std::uint32_t>& picked = scratch->picked;
        std::vector<std::uint32_t>& merged = scratch->merged;
        std::array<std::size_t, 9> kid_end{};  // picked[kid_end[k - 1], kid_end[k]) from kid k
        // The finest grid whose cells the node's capacity holds.
        for (;; --g) {
            const int shift = 3 * (KEY_BITS - node.level - g);
            const std::uint64_t mask = (std::uint64_t{1} << (3 * g)) - 1;
            picked.clear();
            auto take = [&](std::uint32_t pos) {
                const std::uint64_t cell = (keys_[pos] >> shift) & mask;
                std::uint64_t& word = seen[cell >> 6];
                const std::uint64_t bit = std::uint64_t{1} << (cell & 63);
                if (!(word & bit)) {
                    word |= bit;
                    picked.push_back(pos);
                }
            };
            bool fits = true;
            for (std::size_t k = 0; k < 8 && fits; ++k) {
                const BuildNode* kid = kids[k];
                if (kid != nullptr) {
                    if (kid->leaf) {
                        for (std::uint32_t pos = kid->a; pos < kid->b; ++pos) take(pos);
                    } else {
                        for (std::uint32_t pos : kid->own) take(pos);
                    }
                }
                kid_end[k + 1] = picked.size();
                fits = picked.size() <= p_.node_capacity;
            }
            for (std::uint32_t pos : picked) seen[((keys_[pos] >> shift) & mask) >> 6] = 0;
            if (fits || g == 0) break;
        }
        node.grid_bits = static_cast<std::uint8_t>(g);

        auto by_row = [&](std::uint32_t x, std::uint32_t y) { return rows_of_[x] < rows_of_[y]; };
        merged.clear();
        for (std::size_t k = 0; k < 8; ++k) {
            BuildNode* kid = kids[k];
            if (kid == nullptr) continue;
            const auto first = picked.begin() + static_cast<std::ptrdiff_t>(kid_end[k]);
            const auto last = picked.begin() + static_cast<std::ptrdiff_t>(kid_end[k + 1]);
            const auto taken = static_cast<std::uint32_t>(last - first);
            if (kid->leaf) {
                // A leaf's own points are its slice less the marked ones.
                for (auto it = first; it != last; ++it) keys_.set(*it, keys_[*it] | TAKEN);
                kid->own_count -= taken;
            } else if (taken > 0) {
                // The picks are a subsequence of the child's own points, in the same order.
                auto next = first;
                std::erase_if(kid->own, [&](std::uint32_t pos) {
                    if (next == last || *next != pos) return false;
                    ++next;
                    return true;
                });
                kid->own_count = static_cast<std::uint32_t>(kid->own.size());
            }
            // Each child's picks are in file order (a leaf above the coarse cells spans several
            // of them and is sorted here); merged, the node's own points are too.
            if (kid->leaf && kid->level < sort_levels_) std::sort(first, last, by_row);
            const std::size_t before = merged.size();
            merged.insert(merged.end(), first, last);
            std::inplace_merge(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(before),
                               merged.end(), by_row);
        }
        node.own.assign(merged.begin(), merged.end());
        node.own_count = static_cast<std::uint32_t>(node.own.size());
    }

    std::uint32_t _totals(Ref ref) {
        BuildNode& node = _node(ref);
        std::uint32_t total = node.own_count;
        for (const Ref& c : node.children)
            if (c.tree >= 0) total += _totals(c);
        _node(ref).total = total;
        return total;
    }

    // Step 4: pre-order numbering. `out[index]` already holds the node's cube and links to its
    // parent; this fills in its points and children.
    void _number(Ref ref, std::size_t index, std::uint32_t first, std::vector<LodNode>& out,
                 std::vector<Job>& jobs) {
        const BuildNode& node = _node(ref);
        out[index].first = first;
        out[index].count = node.own_count;
        out[index].subtree_end = first + node.total;
        out[index].depth = node.depth;
        out[index].spacing = out[index].size / static_cast<float>(1 << node.grid_bits);
        if (node.own_count > 0 || p_.sink != nullptr)
            jobs.push_back({ref, first, static_cast<std::uint32_t>(index)});
        std::uint32_t at = first + node.own_count;
        for (std::size_t k = 0; k < 8; ++k) {
            if (node.children[k].tree < 0) continue;
            const BuildNode& kid = _node(node.children[k]);
            const std::size_t child = out.size();
            out[index].children[k] = static_cast<std::int32_t>(child);
            LodNode c;
            c.parent = static_cast<std::int32_t>(index);
            c.lo = out[index].lo;
            c.size = out[index].size;
            if (kid.level > node.level) {
                c.size /= 2;
                for (int axis = 0; axis < 3; ++axis)
                    if (kid.octant & (1 << axis)) c.lo[static_cast<std::size_t>(axis)] += c.size;
            }
            out.push_back(c);
            _number(node.children[k], child, at, out, jobs);
            at += kid.total;
        }
    }

    float* rows_;  // the rows, then the records (4 floats each) in their first 16 bytes a point
    std::size_t n_;
    OctreeParams p_;
    unsigned threads_;
    // Key of each sorted position (and TAKEN), in the rows' last 8 bytes a point.
    Packed<std::uint64_t> keys_;
    std::unique_ptr<std::uint32_t[]> rows_of_storage_;
    Packed<std::uint32_t> rows_of_;  // the row of each sorted position
    int grid_bits_ = 1;
    int max_level_ = 0;
    int sort_levels_ = 0;
    LodNode root_;
    Ref root_ref_{0, 0};  // in tree 0 unless the whole cloud was one task
    float scale_ = 1.0f;
    std::vector<std::uint32_t> cell_start_;  // first sorted position of each coarse cell
    std::vector<std::vector<BuildNode>> trees_;

    // Sampling's working memory, kept between nodes and lent to one thread at a time. (Not
    // thread_local: the Windows build's emulated thread storage does not run the destructors of
    // such objects safely when the worker threads end.)
    struct SampleScratch {
        std::vector<std::uint64_t> seen;
        std::vector<std::uint32_t> picked, merged;
        std::vector<std::uint64_t> order, sorted;
    };
    class ScratchLease {
      public:
        explicit ScratchLease(Builder& b) : b_(b) {
            std::lock_guard guard(b_.scratch_lock_);
            if (b_.scratch_free_.empty()) {
                s_ = std::make_unique<SampleScratch>();
            } else {
                s_ = std::move(b_.scratch_free_.back());
                b_.scratch_free_.pop_back();
            }
        }
        ~ScratchLease() {
            std::lock_guard guard(b_.scratch_lock_);
            b_.scratch_free_.push_back(std::move(s_));
        }
        ScratchLease(const ScratchLease&) = delete;
        ScratchLease& operator=(const ScratchLease&) = delete;
        SampleScratch* operator->() const { return s_.get(); }

      private:
        Builder& b_;
        std::unique_ptr<SampleScratch> s_;
    };
    std::mutex scratch_lock_;
    std::vector<std::unique_ptr<SampleScratch>> scratch_free_;
};

double _mb(std::size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace

LodCloud build_octree(LoadedCloud&& loaded, const OctreeParams& params) {
    if (params.grid < 2 || params.grid > 256 || (params.grid & (params.grid - 1)) != 0 ||
        params.node_capacity == 0)
        throw Error("octree: the grid must be a power of two within 2..256, node capacity above 0");
    const auto start = std::chrono::steady_clock::now();
    FloatArray& rows = loaded.cloud.rows;
    const std::size_t n = loaded.cloud.size();
    if (n > 0xFFFFFFFFull) throw Error("octree: more than 4,294,967,295 points");
    const unsigned threads = thread_count(params.threads);

    LodCloud out;
    out.radius = loaded.radius;
    {
        Builder builder(rows.data(), n, params, threads);
        builder.build();
        out.nodes = builder.take_nodes(out.source_index);
    }
    // The records stay where the rows were; the pages of the last third go back to the system.
    out.points = std::move(loaded.cloud.rows);
    out.points.resize(4 * n);
    _fresh_release_pages(out.points.data() + 4 * n, 2 * n * sizeof(float));
    for (const LodNode& node : out.nodes) out.depth = std::max<int>(out.depth, node.depth);
    // The fields the load kept: the class code in the record's alpha byte, the intensities in
    // row order beside the records.
    const auto& classes = loaded.attributes.classification;
    if (classes.size() == n) {
        auto* bytes = reinterpret_cast<std::uint8_t*>(out.points.data());
        for (std::size_t r = 0; r < n; ++r) bytes[16 * r + 15] = classes[r];
        out.classes = true;
    }
    if (loaded.attributes.intensity.size() == n)
        out.intensity = std::move(loaded.attributes.intensity);

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.build_seconds = seconds;
    const std::size_t pos_bytes = 3 * n * sizeof(float);
    const std::size_t col_bytes = n * sizeof(std::uint32_t);
    const std::size_t idx_bytes = out.source_index.size() * sizeof(std::uint32_t);
    const std::size_t node_bytes = out.nodes.size() * sizeof(LodNode);
    if (!params.log) return out;
    log(fmt::format("LOD hierarchy: {} nodes, depth {}, {} points, built in {:.3f} s on {} threads",
                    format_count(static_cast<std::int64_t>(out.nodes.size())), out.depth,
                    format_count(static_cast<std::int64_t>(n)), seconds, threads));
    log(
        fmt::format("LOD hierarchy memory: {:.1f} MB (positions {:.1f} MB, colours {:.1f} MB, "
                    "full-cloud indices {:.1f} MB, nodes {:.1f} MB)",
                    _mb(pos_bytes + col_bytes + idx_bytes + node_bytes), _mb(pos_bytes),
                    _mb(col_bytes), _mb(idx_bytes), _mb(node_bytes)));
    return out;
}

LodCloud load_lod_cloud(const std::filesystem::path& path, const OptionalCenter& target_center,
                        std::int64_t cap, const std::atomic<bool>* cancel) {
    LoadedCloud loaded = load_point_cloud(path, cap, target_center);
    if (loaded.finite > loaded.cloud.size())
        log(
            fmt::format("LOD: {} finite points exceed the resident-memory cap of {} points; kept "
                        "{}, thinned evenly",
                        format_count(static_cast<std::int64_t>(loaded.finite)), format_count(cap),
                        format_count(static_cast<std::int64_t>(loaded.cloud.size()))));
    OctreeParams params;
    params.cancel = cancel;
    return build_octree(std::move(loaded), params);
}

LodBackgroundLoad::LodBackgroundLoad(std::filesystem::path path, OptionalCenter target_center,
                                     std::int64_t cap)
    : thread_([this, path = std::move(path), center = std::move(target_center), cap] {
          try {
              result_ = load_lod_cloud(path, center, cap, &cancel_);
          } catch (...) {
              error_ = std::current_exception();
          }
          done_.store(true, std::memory_order_release);
      }) {}

LodBackgroundLoad::~LodBackgroundLoad() {
    cancel_.store(true);
    if (thread_.joinable()) thread_.join();
}

LodCloud LodBackgroundLoad::take() {
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(error_);
    if (!result_) throw Error("LOD: the hierarchy was already taken");
    LodCloud out = std::move(*result_);
    result_.reset();
    return out;
}

}  // namespace ovr
