// The level-of-detail octree: every point in exactly one node, subtrees contiguous, inner nodes an
// even sample of their subtree, and the same tree whatever the number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/lod_source.h"
#include "lod/octree.h"
#include "tests/cloud/ply_fixtures.h"

namespace ovr {
namespace {

using test::capture_log;

// splitmix64, so the clouds are the same everywhere.
struct Random {
    std::uint64_t s;
    float uniform() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<float>(((z ^ (z >> 31)) >> 40) / 16777216.0);
    }
};

enum class Shape { cube, plane, duplicates, single };

LoadedCloud make_cloud(Shape shape, std::size_t n) {
    LoadedCloud c;
    Random r{42};
    for (std::size_t i = 0; i < n; ++i) {
        float x = 0, y = 0, z = 0;
        switch (shape) {
            case Shape::cube:
                x = r.uniform() * 10, y = r.uniform() * 10, z = r.uniform() * 10;
                break;
            case Shape::plane:
                x = r.uniform() * 40 - 20, y = r.uniform() * 5, z = 0.5f * x;
                break;
            case Shape::duplicates:
                x = 1, y = 2, z = 3;
                break;
            case Shape::single:
                x = 1, y = 2, z = 3;
                break;
        }
        const float red = static_cast<float>(i % 256) / 255.0f;
        c.cloud.rows.insert(c.cloud.rows.end(), {x, y, z, red, 0.5f, 1.0f});
    }
    c.finite = n;
    return c;
}

LodCloud quiet_build(LoadedCloud cloud, const OctreeParams& p) {
    LodCloud out;
    capture_log([&] { out = build_octree(std::move(cloud), p); });
    return out;
}

int log2_of(int grid) {
    int bits = 0;
    while ((1 << bits) < grid) ++bits;
    return bits;
}

// A point's integer coordinates in the root's cube, 21 bits an axis (below the cube to 0, above
// it to the last cell), packed x, y, z from the highest bits. A node at depth d with a grid of 2^g
// cells an edge puts the point in the cell given by bits [21 - d - g, 21 - d) of each axis.
std::uint64_t packed_coords(const LodNode& root, const float* q) {
    const auto scale = static_cast<float>(double(1u << 21) / double(root.size));
    constexpr float LAST = float((1u << 21) - 1);
    std::uint64_t key = 0;
    for (int k = 0; k < 3; ++k) {
        const float f = (q[k] - root.lo[k]) * scale;
        key = (key << 21) | static_cast<std::uint32_t>(f > 0.0f ? (f < LAST ? f : LAST) : 0.0f);
    }
    return key;
}

// The cell of a point in the grid of a node at `depth`, from its integer coordinates in the root;
// with a grid of 1, the node's cube itself among those of its depth.
std::size_t cell_of(const LodNode& root, int depth, const float* q, int grid) {
    const int bits = log2_of(grid), shift = 21 - depth - bits;
    if (bits == 0) {
        const std::uint64_t key = packed_coords(root, q);
        std::size_t cube = 0;
        for (int k = 0; k < 3; ++k)
            cube = (cube << 21) | ((key >> ((2 - k) * 21 + shift)) & ((1u << depth) - 1));
        return cube;
    }
    const std::uint64_t key = packed_coords(root, q);
    std::size_t cell = 0;
    for (int k = 0; k < 3; ++k)
        cell = (cell << bits) | ((key >> ((2 - k) * 21 + shift)) & ((1u << bits) - 1));
    return cell;
}

// Every invariant the renderer relies on, checked against the source rows.
void check_tree(const LodCloud& t, const FloatArray& rows, const OctreeParams& p) {
    const std::size_t n = rows.size() / 6;
    ASSERT_EQ(t.size(), n);
    ASSERT_EQ(t.points.size(), 4 * n);

    // The full-cloud indices are a permutation, and each point carries its source row's values.
    std::vector<bool> seen(n, false);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t src = t.source_index[k];
        ASSERT_LT(src, n);
        ASSERT_FALSE(seen[src]) << "row " << src << " appears twice";
        seen[src] = true;
        for (int c = 0; c < 3; ++c) ASSERT_EQ(t.position(k)[c], rows[6 * src + c]);
        const auto red = static_cast<std::uint32_t>(rows[6 * src + 3] * 255.0f + 0.5f);
        ASSERT_EQ(t.colour(k), 0xFF000000u | (255u << 16) | (128u << 8) | red);
    }

    // Own ranges tile [0, n): every point belongs to exactly one node.
    std::vector<int> owner(n, -1);
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
        const LodNode& node = t.nodes[i];
        ASSERT_LE(node.count, p.node_capacity) << "node " << i;
        for (std::uint32_t k = node.first; k < node.first + node.count; ++k) {
            ASSERT_EQ(owner[k], -1) << "point " << k << " in two nodes";
            owner[k] = static_cast<int>(i);
        }
        // A subtree is the node's own points followed by its children's subtrees, in order.
        std::uint32_t at = node.first + node.count;
        for (std::int32_t child : node.children) {
            if (child < 0) continue;
            const LodNode& c = t.nodes[static_cast<std::size_t>(child)];
            ASSERT_GT(static_cast<std::size_t>(child), i) << "children come after their parent";
            ASSERT_EQ(c.parent, static_cast<std::int32_t>(i));
            ASSERT_EQ(c.depth, node.depth + 1);
            ASSERT_EQ(c.first, at);
            at = c.subtree_end;
        }
        ASSERT_EQ(at, node.subtree_end) << "node " << i;
    }
    EXPECT_EQ(std::count(owner.begin(), owner.end(), -1), 0);
    ASSERT_FALSE(t.nodes.empty());
    EXPECT_EQ(t.nodes[0].first, 0u);
    EXPECT_EQ(t.nodes[0].subtree_end, n);

    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
        const LodNode& node = t.nodes[i];
        // Points lie in their node's cube.
        for (std::uint32_t k = node.first; k < node.subtree_end; ++k)
            for (int c = 0; c < 3; ++c) {
                const float v = t.position(k)[c];
                ASSERT_GE(v, node.lo[c] - 1e-4f * node.size);
                ASSERT_LE(v, node.lo[c] + node.size * (1 + 1e-4f));
            }
        const bool inner = node.subtree_end > node.first + node.count;
        const bool by_range = inner && node.depth >= std::min(p.max_depth, 21);
        if (!inner || by_range) continue;
        // An inner node is an even sample: its own points and its ancestors' points inside its
        // cube hold exactly one point in every cell of its grid that its subtree occupies.
        const int grid = static_cast<int>(std::lround(node.size / node.spacing));
        ASSERT_EQ(grid & (grid - 1), 0) << "node " << i << ": grid " << grid;
        ASSERT_LE(grid, p.grid);
        const auto subtree_cell = cell_of(t.nodes[0], node.depth, t.position(node.first), 1);
        auto inside = [&](std::uint32_t k) {
            return cell_of(t.nodes[0], node.depth, t.position(k), 1) == subtree_cell;
        };
        std::set<std::size_t> sample;
        auto add = [&](std::uint32_t k) {
            ASSERT_TRUE(
                sample.insert(cell_of(t.nodes[0], node.depth, &t.position(k)[0], grid)).second)
                << "node " << i << ": two points of the sample in one cell";
        };
        for (std::uint32_t k = node.first; k < node.first + node.count; ++k) add(k);
        for (std::int32_t a = node.parent; a >= 0;
             a = t.nodes[static_cast<std::size_t>(a)].parent) {
            const LodNode& up = t.nodes[static_cast<std::size_t>(a)];
            for (std::uint32_t k = up.first; k < up.first + up.count; ++k)
                if (inside(k)) add(k);
        }
        for (std::uint32_t k = node.first + node.count; k < node.subtree_end; ++k)
            ASSERT_TRUE(sample.count(cell_of(t.nodes[0], node.depth, &t.position(k)[0], grid)))
                << "node " << i << ": a descendant's cell has no sample";
    }
}

struct Case {
    std::string name;
    Shape shape;
    std::size_t n;
    OctreeParams params;
};

TEST(Octree, InvariantsHoldForEveryShape) {
    const std::vector<Case> cases = {
        {"uniform cube", Shape::cube, 60000, {500, 8, 24, 2}},
        {"tilted plane", Shape::plane, 60000, {700, 16, 24, 2}},
        {"one thread", Shape::plane, 20000, {300, 8, 24, 1}},
        // Equal points cannot be separated by space: past the depth limit they split by range.
        {"duplicates", Shape::duplicates, 5000, {400, 8, 3, 2}},
        {"single point", Shape::single, 1, {16, 8, 24, 2}},
        {"fits the root", Shape::cube, 300, {500, 8, 24, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedCloud cloud = make_cloud(c.shape, c.n);
        const FloatArray rows = cloud.cloud.rows;
        const LodCloud t = quiet_build(std::move(cloud), c.params);
        check_tree(t, rows, c.params);
        if (c.n > c.params.node_capacity)
            EXPECT_GT(t.nodes.size(), 1u);
        else
            EXPECT_EQ(t.nodes.size(), 1u);
    }
}

// The counting sort splits the rows between the threads and the coarse cells are built in whatever
// order the threads take them: the tree must not depend on either.
TEST(Octree, SameTreeOnAnyNumberOfThreads) {
    const LoadedCloud cloud = make_cloud(Shape::cube, (1u << 20) + 5000);
    const LodCloud one = quiet_build(cloud, {40000, 32, 24, 1});
    const LodCloud three = quiet_build(cloud, {40000, 32, 24, 3});
    ASSERT_EQ(one.nodes.size(), three.nodes.size());
    EXPECT_EQ(one.source_index, three.source_index);
    for (std::size_t i = 0; i < one.nodes.size(); ++i) {
        EXPECT_EQ(one.nodes[i].first, three.nodes[i].first);
        EXPECT_EQ(one.nodes[i].count, three.nodes[i].count);
    }
    check_tree(three, cloud.cloud.rows, {40000, 32, 24, 3});
}

// A node's points are stored so that any prefix of them spreads over the node as evenly as the
// whole: here, on a grid written row by row (where the rows' own order would fill one strip
// first), the first quarter of each inner node's points reaches almost every cell of a grid four
// times coarser than its sample's that the node's points reach.
TEST(Octree, EveryPrefixOfANodeSpreadsOverIt) {
    const int side = 300;
    LoadedCloud c;
    for (int iy = 0; iy < side; ++iy)
        for (int ix = 0; ix < side; ++ix)
            c.cloud.rows.insert(c.cloud.rows.end(),
                                {static_cast<float>(ix), static_cast<float>(iy), 0.0f, 1, 1, 1});
    c.finite = c.cloud.size();
    const LodCloud t = quiet_build(std::move(c), {4000, 32, 24, 2});
    int checked = 0;
    for (const LodNode& node : t.nodes) {
        const bool inner = node.subtree_end > node.first + node.count;
        if (!inner || node.count < 256) continue;
        const int grid = std::max(1, static_cast<int>(std::lround(node.size / node.spacing)) / 4);
        std::set<std::size_t> all, prefix;
        for (std::uint32_t k = 0; k < node.count; ++k) {
            const std::size_t cell =
                cell_of(t.nodes[0], node.depth, t.position(node.first + k), grid);
            all.insert(cell);
            if (k < node.count / 4) prefix.insert(cell);
        }
        EXPECT_GE(prefix.size(), all.size() * 8 / 10)
            << "node at depth " << node.depth << ": " << node.count << " points";
        ++checked;
    }
    EXPECT_GT(checked, 2);
}

// Above the resident-memory cap the --lod load thins evenly to it and says so; at or below it
// keeps every point and says nothing.
TEST(Octree, LodLoadThinsToTheCapWithALogLine) {
    std::string content =
        "ply\nformat binary_little_endian 1.0\nelement vertex 10\nproperty float x\n"
        "property float y\nproperty float z\nend_header\n";
    for (int i = 0; i < 10; ++i)
        for (float v : {static_cast<float>(i), 0.0f, 0.0f}) test::put(content, v);
    const test::TempFile file("ten.ply", content);
    struct Cap {
        std::int64_t cap;
        std::size_t kept;
        bool line;
    };
    for (const Cap& c : {Cap{4, 4, true}, Cap{10, 10, false}}) {
        SCOPED_TRACE(c.cap);
        LodCloud t;
        const std::string out =
            capture_log([&] { t = load_lod_cloud(file.path(), std::nullopt, c.cap); });
        EXPECT_EQ(t.size(), c.kept);
        const std::string line = "LOD: 10 finite points exceed the resident-memory cap of " +
                                 std::to_string(c.cap) + " points; kept " + std::to_string(c.kept) +
                                 ", thinned evenly";
        EXPECT_EQ(out.find(line) != std::string::npos, c.line) << out;
        EXPECT_NE(out.find("LOD hierarchy: "), std::string::npos) << out;
    }
}

// The background load hands over the same hierarchy as the load in the caller's thread, or the
// load's error; a build whose owner raised the cancel flag stops with LodBuildCancelled, and a
// background load dropped before it is taken stops without a hang.
TEST(Octree, BackgroundLoadGivesTheSameTreeTheErrorOrStops) {
    const std::size_t n = 30000;
    std::string content = "ply\nformat binary_little_endian 1.0\nelement vertex " +
                          std::to_string(n) +
                          "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
    Random r{7};
    for (std::size_t i = 0; i < 3 * n; ++i) test::put(content, r.uniform() * 10);
    const test::TempFile file("lod_background.ply", content);

    LodCloud direct, background;
    capture_log([&] {
        direct = load_lod_cloud(file.path(), std::nullopt);
        LodBackgroundLoad load(file.path(), std::nullopt);
        background = load.take();
    });
    ASSERT_EQ(background.size(), n);
    EXPECT_EQ(background.nodes.size(), direct.nodes.size());
    EXPECT_TRUE(std::equal(background.source_index.begin(), background.source_index.end(),
                           direct.source_index.begin()));
    // Bytes, not floats: a record's fourth float holds the colour's bits.
    ASSERT_EQ(background.points.size(), direct.points.size());
    EXPECT_EQ(std::memcmp(background.points.data(), direct.points.data(),
                          direct.points.size() * sizeof(float)),
              0);

    const std::string absent = (file.path().parent_path() / "absent.ply").string();
    std::string error = "no error";
    capture_log([&] {
        LodBackgroundLoad missing(absent, std::nullopt);
        try {
            missing.take();
        } catch (const Error& e) {
            error = e.what();
        }
    });
    EXPECT_EQ(error, absent + ": cannot open: No such file or directory");

    std::atomic<bool> stop{true};
    OctreeParams p;
    p.cancel = &stop;
    EXPECT_THROW(quiet_build(make_cloud(Shape::cube, 5000), p), LodBuildCancelled);

    capture_log([&] { LodBackgroundLoad dropped(file.path(), std::nullopt); });
}

// The fields the load kept reach the in-memory hierarchy as a source: each point's intensity and
// its class code (the record's alpha byte) by its row, its colour unchanged; a cloud without
// them gives none and keeps the alpha at 0xFF.
TEST(Octree, TheInMemorySourceCarriesTheLoadsFields) {
    const std::size_t n = 5000;
    for (const bool with : {true, false}) {
        SCOPED_TRACE(with ? "with fields" : "without");
        LoadedCloud cloud = make_cloud(Shape::cube, n);
        if (with) {
            cloud.attributes.intensity.resize(n);
            cloud.attributes.classification.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                cloud.attributes.intensity[i] = static_cast<std::uint16_t>(13 * i);
                cloud.attributes.classification[i] = static_cast<std::uint8_t>(i % 19);
            }
        }
        const LodCloudSource source(quiet_build(std::move(cloud), {400, 8, 24, 2}));
        EXPECT_EQ(source.fields(), with ? LOD_INTENSITY | LOD_CLASSIFICATION : 0u);
        std::size_t seen = 0;
        for (std::size_t node = 0; node < source.nodes().size(); ++node) {
            const std::uint32_t count = source.nodes()[node].count;
            std::vector<float> records(4 * std::size_t{count});
            std::vector<std::uint32_t> rows(count);
            std::vector<std::uint16_t> intensity(count, 7);
            source.read_node(static_cast<std::int32_t>(node), records.data(), rows.data(),
                             intensity.data());
            for (std::uint32_t k = 0; k < count; ++k, ++seen) {
                std::uint32_t bits;
                std::memcpy(&bits, &records[4 * k + 3], 4);
                const std::uint32_t i = rows[k];
                ASSERT_EQ(bits & 0xFFu, i % 256) << i;  // the red channel
                ASSERT_EQ(bits >> 24, with ? i % 19 : 0xFFu) << i;
                ASSERT_EQ(intensity[k], with ? static_cast<std::uint16_t>(13 * i) : 7) << i;
            }
        }
        EXPECT_EQ(seen, n);
    }
}

TEST(Octree, LogsNodesDepthTimeAndMemory) {
    const std::string out = capture_log([] {
        build_octree(make_cloud(Shape::plane, 5000), {400, 8, 24, 2});
    });
    EXPECT_NE(out.find("LOD hierarchy: "), std::string::npos) << out;
    EXPECT_NE(out.find(" nodes, depth "), std::string::npos) << out;
    EXPECT_NE(out.find("5,000 points, built in "), std::string::npos) << out;
    EXPECT_NE(out.find("LOD hierarchy memory: "), std::string::npos) << out;
}

}  // namespace
}  // namespace ovr
