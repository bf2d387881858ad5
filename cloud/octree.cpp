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
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "cloud/fresh_memory.h"

namespace ovr {
namespace {

// An array of n values left uninitialised (its pages are touched by whoever writes first), with
// huge pages asked for.
template <class T>
std::unique_ptr<T[]> _fresh(std::size_t n) {
    std::unique_ptr<T[]> p(new T[n]);
    _advise_huge_pages(p.get(), n * sizeof(T));
    return p;
}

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
    bool moved = false;     // the slice was partitioned into the other buffer
};

// Each point's integer coordinates in the root cube, KEY_BITS bits an axis, packed x | y | z.
// A node at depth d with a grid of 2^g cells an edge finds a point's cell in bits
// [KEY_BITS - d - g, KEY_BITS - d) of each axis, and its octant in the highest of them: the
// classification reads only these keys, in the order it partitions them, never the rows.
constexpr int KEY_BITS = 21;

class Builder {
  public:
    Builder(const float* rows, std::size_t n, const OctreeParams& p, unsigned threads)
        : rows_(rows), n_(n), p_(p), threads_(threads) {
        while ((1 << grid_bits_) < p.grid) ++grid_bits_;
        cells_ = std::size_t{1} << (3 * grid_bits_);
        // Below this depth a grid's cells would need more bits than the keys have.
        max_depth_ = std::min(p.max_depth, KEY_BITS - grid_bits_);
        // Left uninitialised: the parallel passes touch their pages first.
        for (auto& v : order_) v = _fresh<std::uint32_t>(n);
        for (auto& v : key_) v = _fresh<std::uint64_t>(n);
        bucket_ = _fresh<std::uint8_t>(n);
    }

    void build() {
        nodes_.push_back(_root());
        _make_keys();
        std::vector<Task> level{{0, 0, static_cast<std::uint32_t>(n_)}};
        // The points of every node of one level are in the same one of the two buffers: each
        // partition writes its node's slice into the other.
        for (int depth = 0; !level.empty(); ++depth) {
            const int from = depth & 1;
            std::vector<Split> splits(level.size());
            std::vector<std::size_t> small;
            for (std::size_t i = 0; i < level.size(); ++i) {
                if (level[i].b - level[i].a >= PARALLEL_MIN_POINTS)
                    splits[i] = _split(level[i], from, threads_);
                else
                    small.push_back(i);
            }
            _parallel_for(small.size(), threads_, [&](std::size_t k) {
                splits[small[k]] = _split(level[small[k]], from, 1);
            });
            level = _make_children(level, splits, from);
        }
    }

    std::vector<LodNode> take_nodes() { return std::move(nodes_); }

    // The full-cloud row of each point in node order. Call after build().
    std::vector<std::uint32_t> take_order() {
        key_[0].reset();
        key_[1].reset();
        bucket_.reset();
        // Own points stayed where their node left them: gather them from both buffers.
        std::vector<std::uint32_t> out;
        _resize_fresh(out, n_);
        _parallel_for(nodes_.size(), threads_, [&](std::size_t i) {
            const LodNode& node = nodes_[i];
            std::copy_n(order_[own_buffer_[i]].get() + node.first, node.count,
                        out.begin() + node.first);
        });
        order_[0].reset();
        order_[1].reset();
        return out;
    }

  private:
    LodNode _root() const {
        std::array<float, 3> lo{}, hi{};
        for (int k = 0; k < 3; ++k) lo[k] = hi[k] = n_ ? rows_[k] : 0.0f;
        for (std::size_t i = 1; i < n_; ++i)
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

    void _make_keys() {
        const LodNode& root = nodes_[0];
        constexpr std::size_t STEP = 1 << 16;
        _parallel_for((n_ + STEP - 1) / STEP, threads_, [&](std::size_t s) {
            for (std::size_t i = s * STEP, end = std::min(n_, i + STEP); i < end; ++i) {
                order_[0][i] = static_cast<std::uint32_t>(i);
                key_[0][i] = octree_key(root, rows_ + 6 * i);
            }
        });
    }

    // The cell of a key in the grid of a node at `depth`, and the key's octant there.
    std::size_t _cell(std::uint64_t key, int depth, int& octant) const {
        const int shift = KEY_BITS - depth - grid_bits_;
        const std::uint64_t mask = (std::uint64_t{1} << grid_bits_) - 1;
        std::size_t cell = 0;
        octant = 0;
        for (int k = 0; k < 3; ++k) {
            const std::uint64_t c = (key >> ((2 - k) * KEY_BITS + shift)) & mask;
            cell = (cell << grid_bits_) | c;
            if (c >> (grid_bits_ - 1)) octant |= 1 << k;
        }
        return cell;
    }

    static bool _test_and_set(std::vector<std::uint64_t>& bits, std::size_t cell) {
        std::uint64_t& word = bits[cell >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (cell & 63);
        const bool was = (word & bit) != 0;
        word |= bit;
        return was;
    }

    Split _split(const Task& t, int from, unsigned threads) {
        const int depth = nodes_[static_cast<std::size_t>(t.node)].depth;
        const std::uint32_t n = t.b - t.a;
        Split s;
        if (n <= p_.node_capacity) {
            s.own = n;
            return s;
        }
        if (depth >= max_depth_) return _split_by_range(n);
        const std::uint64_t* keys = key_[from].get();

        // Classification, chunk by chunk: in each chunk the first point of every cell is taken
        // for the node (bucket 0), the others go to their octant (bucket 1 + octant).
        const unsigned chunks = threads;
        auto bounds = [&](std::size_t c, std::uint32_t& a, std::uint32_t& b) {
            a = t.a + static_cast<std::uint32_t>(std::uint64_t{n} * c / chunks);
            b = t.a + static_cast<std::uint32_t>(std::uint64_t{n} * (c + 1) / chunks);
        };
        std::vector<std::vector<std::uint64_t>> grids(chunks);
        _parallel_for(chunks, threads, [&](std::size_t c) {
            grids[c].assign((cells_ + 63) / 64, 0);
            std::uint32_t a, b;
            bounds(c, a, b);
            for (std::uint32_t i = a; i < b; ++i) {
                int octant;
                const std::size_t cell = _cell(keys[i], depth, octant);
                bucket_[i] = _test_and_set(grids[c], cell) ? static_cast<std::uint8_t>(1 + octant)
                                                           : std::uint8_t{0};
            }
        });
        // The merge gives the outcome of one pass in file order: a sample of a later chunk whose
        // cell an earlier chunk took goes down, as does every sample past the node's capacity.
        std::vector<std::uint64_t> taken((cells_ + 63) / 64, 0);
        for (unsigned c = 0; c < chunks; ++c) {
            std::uint32_t a, b;
            bounds(c, a, b);
            for (std::uint32_t i = a; i < b; ++i) {
                if (bucket_[i] != 0) continue;
                int octant;
                const std::size_t cell = _cell(keys[i], depth, octant);
                if (s.own >= p_.node_capacity || _test_and_set(taken, cell))
                    bucket_[i] = static_cast<std::uint8_t>(1 + octant);
                else
                    ++s.own;
            }
        }
        _partition(t, from, chunks, threads, s);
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

    // Stable partition of the slice by bucket into the other buffer: every chunk counts its
    // buckets, so the chunks can scatter in parallel to offsets that keep file order within each
    // bucket.
    void _partition(const Task& t, int from, unsigned chunks, unsigned threads, Split& s) {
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
        const std::uint32_t* order = order_[from].get();
        const std::uint64_t* keys = key_[from].get();
        std::uint32_t* order_out = order_[1 - from].get();
        std::uint64_t* keys_out = key_[1 - from].get();
        _parallel_for(chunks, threads, [&](std::size_t c) {
            std::uint32_t a, b;
            bounds(c, a, b);
            std::array<std::uint32_t, 9>& o = offsets[c];
            for (std::uint32_t i = a; i < b; ++i) {
                const std::uint32_t to = o[bucket_[i]]++;
                order_out[to] = order[i];
                keys_out[to] = keys[i];
            }
        });
        s.moved = true;
    }

    std::vector<Task> _make_children(const std::vector<Task>& level,
                                     const std::vector<Split>& splits, int from) {
        std::vector<Task> next;
        for (std::size_t i = 0; i < level.size(); ++i) {
            const Task& t = level[i];
            const Split& s = splits[i];
            LodNode& node = nodes_[static_cast<std::size_t>(t.node)];
            node.first = t.a;
            node.count = s.own;
            node.subtree_end = t.b;
            own_buffer_.resize(nodes_.size(), 0);
            own_buffer_[static_cast<std::size_t>(t.node)] =
                static_cast<std::uint8_t>(s.moved ? 1 - from : from);
            // A node split by range moved nothing: its children are read where it was, which is
            // the buffer the next level does not read. Copy their slices over.
            if (s.by_range) {
                std::copy(order_[from].get() + t.a + s.own, order_[from].get() + t.b,
                          order_[1 - from].get() + t.a + s.own);
                std::copy(key_[from].get() + t.a + s.own, key_[from].get() + t.b,
                          key_[1 - from].get() + t.a + s.own);
            }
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
        own_buffer_.resize(nodes_.size(), 0);
        return next;
    }

    const float* rows_;
    std::size_t n_;
    OctreeParams p_;
    unsigned threads_;
    int grid_bits_ = 1;
    int max_depth_ = 0;
    std::size_t cells_ = 0;
    std::array<std::unique_ptr<std::uint32_t[]>, 2> order_;
    std::array<std::unique_ptr<std::uint64_t[]>, 2> key_;
    std::unique_ptr<std::uint8_t[]> bucket_;
    std::vector<LodNode> nodes_;
    std::vector<std::uint8_t> own_buffer_;  // buffer holding each node's own points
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

std::uint64_t octree_key(const LodNode& root, const float* xyz) {
    constexpr double CELLS = double(std::uint64_t{1} << KEY_BITS);
    std::uint64_t key = 0;
    for (int k = 0; k < 3; ++k) {
        const double f = (double(xyz[k]) - double(root.lo[k])) * (CELLS / double(root.size));
        const std::uint64_t c =
            f <= 0.0 ? 0
                     : std::min(static_cast<std::uint64_t>(f), (std::uint64_t{1} << KEY_BITS) - 1);
        key = (key << KEY_BITS) | c;
    }
    return key;
}

LodCloud build_octree(LoadedCloud&& loaded, const OctreeParams& params) {
    if (params.grid < 2 || params.grid > 256 || (params.grid & (params.grid - 1)) != 0 ||
        params.node_capacity == 0)
        throw Error("octree: the grid must be a power of two within 2..256, node capacity above 0");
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
        builder.build();
        order = builder.take_order();
        out.nodes = builder.take_nodes();
    }
    // The points move into node order, colours packed to 8 bits a channel.
    _resize_fresh(out.positions, 3 * n);
    _resize_fresh(out.colours, n);
    constexpr std::size_t STEP = 1 << 16;
    _parallel_for((n + STEP - 1) / STEP, threads, [&](std::size_t s) {
        for (std::size_t k = s * STEP, end = std::min(n, k + STEP); k < end; ++k) {
#if defined(__GNUC__)
            // The rows are read in node order, all over the array: ask for them ahead.
            if (k + 16 < end) __builtin_prefetch(rows.data() + 6 * std::size_t{order[k + 16]});
#endif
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
