// The octree build, level by level from the root. Each node's points are classified once: the
// first point (in file order) to fall into an empty cell of the node's sampling grid stays in the
// node, every other point goes to the child octant it lies in. A stable partition of the node's
// slice of the order array then leaves the node's own points first and each child's after them,
// so subtrees stay contiguous. Large nodes split their classification and partition over every
// thread (the first-in-cell rule is restored by a short sequential merge); the many small nodes
// of a level are shared out whole.
#include "cloud/octree.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "cloud/fresh_memory.h"

namespace ovr {
namespace {

// Below this many points a node is classified by one thread.
constexpr std::size_t PARALLEL_MIN_POINTS = 1u << 20;

// Runs fn(i) for i in [0, count) on `threads` threads (the caller is one of them) and rethrows
// the first error.
template <class F>
void _parallel_for(std::size_t count, unsigned threads, F&& fn) {
    threads =
        static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, count)));
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> errors(threads);
    auto run = [&](unsigned t) {
        try {
            for (std::size_t i; (i = next.fetch_add(1)) < count;) fn(i);
        } catch (...) {
            errors[t] = std::current_exception();
            next.store(count);
        }
    };
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(run, t);
    run(0);
    for (std::thread& w : workers) w.join();
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

struct Task {
    std::int32_t node;
    std::uint32_t a, b;  // the subtree's slice of the order array
};

// How a node's slice divides: its own points first, then each child's, octant by octant.
struct Split {
    std::uint32_t own = 0;
    std::array<std::uint32_t, 8> child{};
    bool by_range = false;  // children share the node's cube (an overfull node at the depth limit)
};

class Builder {
  public:
    Builder(const float* rows, std::size_t n, const OctreeParams& p, unsigned threads)
        : rows_(rows),
          p_(p),
          threads_(threads),
          cells_(static_cast<std::size_t>(p.grid) * p.grid * p.grid) {
        _resize_fresh(order_, n);
        for (std::size_t i = 0; i < n; ++i) order_[i] = static_cast<std::uint32_t>(i);
        tmp_.resize(n);
        bucket_.resize(n);
    }

    std::vector<LodNode> build() {
        nodes_.push_back(_root());
        std::vector<Task> level{{0, 0, static_cast<std::uint32_t>(order_.size())}};
        while (!level.empty()) {
            std::vector<Split> splits(level.size());
            std::vector<std::size_t> small;
            for (std::size_t i = 0; i < level.size(); ++i) {
                if (level[i].b - level[i].a >= PARALLEL_MIN_POINTS)
                    splits[i] = _split(level[i], threads_);
                else
                    small.push_back(i);
            }
            _parallel_for(small.size(), threads_,
                          [&](std::size_t k) { splits[small[k]] = _split(level[small[k]], 1); });
            level = _make_children(level, splits);
        }
        return std::move(nodes_);
    }

    std::vector<std::uint32_t> take_order() {
        tmp_ = {};
        bucket_ = {};
        return std::move(order_);
    }

  private:
    const float* _xyz(std::uint32_t i) const {
        return rows_ + 6 * static_cast<std::size_t>(order_[i]);
    }

    LodNode _root() const {
        const std::size_t n = order_.size();
        std::array<float, 3> lo{}, hi{};
        for (int k = 0; k < 3; ++k) lo[k] = hi[k] = n ? rows_[k] : 0.0f;
        for (std::size_t i = 1; i < n; ++i)
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], rows_[6 * i + k]);
                hi[k] = std::max(hi[k], rows_[6 * i + k]);
            }
        float extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
        // A little room so that the largest coordinates fall inside the last cell, not on its edge.
        extent = extent > 0.0f ? extent * 1.0001f : 1.0f;
        LodNode root;
        root.lo = lo;
        root.size = extent;
        root.spacing = extent / static_cast<float>(p_.grid);
        return root;
    }

    // Cell of point i in `node`'s grid (each axis clamped into the grid), and its octant.
    void _cell(const LodNode& node, std::uint32_t i, std::size_t& cell, int& octant) const {
        const float* q = _xyz(i);
        const float scale = static_cast<float>(p_.grid) / node.size;
        const int half = p_.grid / 2;
        cell = 0;
        octant = 0;
        for (int k = 2; k >= 0; --k) {
            const float f = (q[k] - node.lo[k]) * scale;
            const int c = f <= 0.0f ? 0 : std::min(static_cast<int>(f), p_.grid - 1);
            cell = cell * static_cast<std::size_t>(p_.grid) + static_cast<std::size_t>(c);
            if (c >= half) octant |= 1 << k;
        }
    }

    static bool _test_and_set(std::vector<std::uint64_t>& bits, std::size_t cell) {
        std::uint64_t& word = bits[cell >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (cell & 63);
        const bool was = (word & bit) != 0;
        word |= bit;
        return was;
    }

    Split _split(const Task& t, unsigned threads) {
        const LodNode node = nodes_[static_cast<std::size_t>(t.node)];
        const std::uint32_t n = t.b - t.a;
        Split s;
        if (n <= p_.node_capacity) {
            s.own = n;
            return s;
        }
        if (node.depth >= p_.max_depth) return _split_by_range(n);

        // Classification, chunk by chunk: in each chunk the first point of every cell is taken
        // for the node (bucket 0), the others go to their octant (bucket 1 + octant).
        const unsigned chunks = threads;
        std::vector<std::vector<std::uint64_t>> grids(chunks);
        _parallel_for(chunks, threads, [&](std::size_t c) {
            grids[c].assign((cells_ + 63) / 64, 0);
            const std::uint32_t a = t.a + static_cast<std::uint32_t>(std::uint64_t{n} * c / chunks);
            const std::uint32_t b =
                t.a + static_cast<std::uint32_t>(std::uint64_t{n} * (c + 1) / chunks);
            for (std::uint32_t i = a; i < b; ++i) {
                std::size_t cell;
                int octant;
                _cell(node, i, cell, octant);
                bucket_[i] = _test_and_set(grids[c], cell) ? static_cast<std::uint8_t>(1 + octant)
                                                           : std::uint8_t{0};
            }
        });
        // The merge gives the outcome of one pass in file order: a sample of a later chunk whose
        // cell an earlier chunk took goes down, as does every sample past the node's capacity.
        std::vector<std::uint64_t> taken((cells_ + 63) / 64, 0);
        for (unsigned c = 0; c < chunks; ++c) {
            const std::uint32_t a = t.a + static_cast<std::uint32_t>(std::uint64_t{n} * c / chunks);
            const std::uint32_t b =
                t.a + static_cast<std::uint32_t>(std::uint64_t{n} * (c + 1) / chunks);
            for (std::uint32_t i = a; i < b; ++i) {
                if (bucket_[i] != 0) continue;
                std::size_t cell;
                int octant;
                _cell(node, i, cell, octant);
                if (s.own >= p_.node_capacity || _test_and_set(taken, cell))
                    bucket_[i] = static_cast<std::uint8_t>(1 + octant);
                else
                    ++s.own;
            }
        }
        _partition(t, chunks, threads, s);
        return s;
    }

    // An overfull node that may not split by space (duplicate or nearly equal points): it keeps
    // its first `node_capacity` points and hands the rest to up to eight children in equal runs.
    Split _split_by_range(std::uint32_t n) const {
        Split s;
        s.by_range = true;
        s.own = p_.node_capacity;
        const std::uint32_t rest = n - s.own;
        const std::uint32_t pieces =
            std::min<std::uint32_t>(8, (rest + p_.node_capacity - 1) / p_.node_capacity);
        for (std::uint32_t k = 0; k < pieces; ++k)
            s.child[k] = static_cast<std::uint32_t>(std::uint64_t{rest} * (k + 1) / pieces -
                                                    std::uint64_t{rest} * k / pieces);
        return s;
    }

    // Stable partition of the slice by bucket, through tmp_: every chunk counts its buckets, so
    // the chunks can scatter in parallel to offsets that keep file order within each bucket.
    void _partition(const Task& t, unsigned chunks, unsigned threads, Split& s) {
        const std::uint32_t n = t.b - t.a;
        std::vector<std::array<std::uint32_t, 9>> counts(chunks);
        auto bounds = [&](std::size_t c, std::uint32_t& a, std::uint32_t& b) {
            a = t.a + static_cast<std::uint32_t>(std::uint64_t{n} * c / chunks);
            b = t.a + static_cast<std::uint32_t>(std::uint64_t{n} * (c + 1) / chunks);
        };
        _parallel_for(chunks, threads, [&](std::size_t c) {
            std::uint32_t a, b;
            bounds(c, a, b);
            counts[c].fill(0);
            for (std::uint32_t i = a; i < b; ++i) ++counts[c][bucket_[i]];
        });
        std::vector<std::array<std::uint32_t, 9>> offsets(chunks);
        std::uint32_t at = t.a;
        for (int k = 0; k < 9; ++k) {
            std::uint32_t total = 0;
            for (unsigned c = 0; c < chunks; ++c) {
                offsets[c][k] = at;
                at += counts[c][k];
                total += counts[c][k];
            }
            if (k > 0) s.child[k - 1] = total;
        }
        _parallel_for(chunks, threads, [&](std::size_t c) {
            std::uint32_t a, b;
            bounds(c, a, b);
            std::array<std::uint32_t, 9>& o = offsets[c];
            for (std::uint32_t i = a; i < b; ++i) tmp_[o[bucket_[i]]++] = order_[i];
        });
        _parallel_for(chunks, threads, [&](std::size_t c) {
            std::uint32_t a, b;
            bounds(c, a, b);
            std::copy(tmp_.begin() + a, tmp_.begin() + b, order_.begin() + a);
        });
    }

    std::vector<Task> _make_children(const std::vector<Task>& level,
                                     const std::vector<Split>& splits) {
        std::vector<Task> next;
        for (std::size_t i = 0; i < level.size(); ++i) {
            const Task& t = level[i];
            const Split& s = splits[i];
            LodNode& node = nodes_[static_cast<std::size_t>(t.node)];
            node.first = t.a;
            node.count = s.own;
            node.subtree_end = t.b;
            std::uint32_t at = t.a + s.own;
            for (int oct = 0; oct < 8; ++oct) {
                if (s.child[oct] == 0) continue;
                const LodNode parent = nodes_[static_cast<std::size_t>(t.node)];
                LodNode child;
                child.parent = t.node;
                child.depth = static_cast<std::uint16_t>(parent.depth + 1);
                child.size = s.by_range ? parent.size : parent.size / 2;
                child.lo = parent.lo;
                if (!s.by_range)
                    for (int k = 0; k < 3; ++k)
                        if (oct & (1 << k)) child.lo[k] += child.size;
                child.spacing = child.size / static_cast<float>(p_.grid);
                const auto id = static_cast<std::int32_t>(nodes_.size());
                nodes_[static_cast<std::size_t>(t.node)].children[static_cast<std::size_t>(oct)] =
                    id;
                nodes_.push_back(child);
                next.push_back({id, at, at + s.child[oct]});
                at += s.child[oct];
            }
        }
        return next;
    }

    const float* rows_;
    OctreeParams p_;
    unsigned threads_;
    std::size_t cells_;
    std::vector<std::uint32_t> order_, tmp_;
    std::vector<std::uint8_t> bucket_;
    std::vector<LodNode> nodes_;
};

std::uint32_t _pack_colour(const float* rgb) {
    std::uint32_t packed = 0xFF000000u;
    for (int k = 0; k < 3; ++k) {
        const float c = rgb[k];
        // The GPU turns a float colour into 8 bits by rounding; NaN, which has no colour, is black.
        const auto v =
            c == c ? static_cast<std::uint32_t>(std::clamp(c, 0.0f, 1.0f) * 255.0f + 0.5f) : 0u;
        packed |= v << (8 * k);
    }
    return packed;
}

double _mb(std::size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace

LodCloud build_octree(LoadedCloud&& loaded, const OctreeParams& params) {
    if (params.grid < 2 || params.grid > 256 || params.grid % 2 != 0 || params.node_capacity == 0)
        throw Error("octree: grid must be even and within 2..256, node capacity above 0");
    const auto start = std::chrono::steady_clock::now();
    const std::vector<float>& rows = loaded.cloud.rows;
    const std::size_t n = loaded.cloud.size();
    if (n > 0xFFFFFFFFull) throw Error("octree: more than 4,294,967,295 points");
    const unsigned hw = std::thread::hardware_concurrency();
    const unsigned threads = params.threads ? params.threads : std::clamp(hw ? hw : 2u, 1u, 8u);

    LodCloud out;
    out.radius = loaded.radius;
    std::vector<std::uint32_t> order;
    {
        Builder builder(rows.data(), n, params, threads);
        out.nodes = builder.build();
        order = builder.take_order();
    }
    // The points move into node order, colours packed to 8 bits a channel.
    _resize_fresh(out.positions, 3 * n);
    _resize_fresh(out.colours, n);
    constexpr std::size_t STEP = 1 << 16;
    _parallel_for((n + STEP - 1) / STEP, threads, [&](std::size_t s) {
        for (std::size_t k = s * STEP, end = std::min(n, k + STEP); k < end; ++k) {
            const float* r = rows.data() + 6 * static_cast<std::size_t>(order[k]);
            std::copy_n(r, 3, out.positions.data() + 3 * k);
            out.colours[k] = _pack_colour(r + 3);
        }
    });
    out.source_index = std::move(order);
    std::vector<float>().swap(loaded.cloud.rows);
    for (const LodNode& node : out.nodes) out.depth = std::max<int>(out.depth, node.depth);

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t pos_bytes = out.positions.size() * sizeof(float);
    const std::size_t col_bytes = out.colours.size() * sizeof(std::uint32_t);
    const std::size_t idx_bytes = out.source_index.size() * sizeof(std::uint32_t);
    const std::size_t node_bytes = out.nodes.size() * sizeof(LodNode);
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

}  // namespace ovr
