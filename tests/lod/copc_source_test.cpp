// A COPC file's own hierarchy as the level-of-detail source: every point of the file once, placed
// and coloured exactly as the loader placed and coloured it, in a node table the renderer can
// walk; big nodes split into chains whose every prefix spreads over the node.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "cloud/las.h"
#include "lod/copc_source.h"
#include "tests/cloud/copc_fixture.h"
#include "tests/cloud/ply_fixtures.h"

namespace ovr {
namespace {

const std::filesystem::path DATA = std::filesystem::path(OVR_DATA_DIR) / "copc";
const std::array<double, 3> CENTRE{1.0, -2.0, 3.0};

// The RGBA8 bits the renderer draws a loaded row's colour with.
std::uint32_t packed(const float* rgb) {
    std::uint32_t bits = 0xFF000000u;
    for (int k = 0; k < 3; ++k) {
        const float c = std::clamp(rgb[k], 0.0f, 1.0f);
        bits |= static_cast<std::uint32_t>(c * 255.0f + 0.5f) << (8 * k);
    }
    return bits;
}

struct Read {
    std::vector<float> records;  // 4 a point, in table order
    std::vector<std::uint32_t> indices;
};

// Every node's points, in table order; checks the table on the way: parents first, subtrees
// nested and contiguous, every node within the slot size.
Read read_all(const LodSource& source, std::uint32_t slot) {
    const std::vector<LodNode>& nodes = source.nodes();
    Read all;
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const LodNode& n = nodes[i];
        EXPECT_EQ(n.first, next) << i;
        EXPECT_LE(n.count, slot) << i;
        EXPECT_LT(n.parent, static_cast<std::int32_t>(i)) << i;
        EXPECT_EQ(n.parent < 0, i == 0) << i;
        for (const std::int32_t c : n.children) {
            if (c < 0) continue;
            EXPECT_GT(c, static_cast<std::int32_t>(i));
            EXPECT_EQ(nodes[static_cast<std::size_t>(c)].parent, static_cast<std::int32_t>(i));
            EXPECT_GE(nodes[static_cast<std::size_t>(c)].first, n.first + n.count);
            EXPECT_LE(nodes[static_cast<std::size_t>(c)].subtree_end, n.subtree_end);
        }
        next += n.count;
        std::vector<float> records(4 * std::size_t{n.count});
        std::vector<std::uint32_t> indices(n.count);
        source.read_node(static_cast<std::int32_t>(i), records.data(), indices.data(), nullptr);
        all.records.insert(all.records.end(), records.begin(), records.end());
        all.indices.insert(all.indices.end(), indices.begin(), indices.end());
    }
    EXPECT_EQ(nodes.empty() ? 0u : nodes[0].subtree_end, next);
    return all;
}

class CopcSource : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(DATA / "FACTS.jsonl"))
            GTEST_SKIP() << "COPC samples not found in " << DATA.string();
    }
};

// Through the source, every point of the file appears once, at the index the full load gives it
// (file order) and with that load's exact position and colour, whatever the slot size; placed by
// the full load, or by the file's header and root node alone.
TEST_F(CopcSource, EveryPointOnceAsTheLoaderPlacesIt) {
    for (const char* rel : {"laspy/simple_with_page.copc.laz", "pdal/autzen_clip_native.copc.laz",
                            "copc.js/ellipsoid.copc.laz"}) {
        LoadedCloud full;
        test::capture_log([&] { full = load_las(DATA / rel, 0, CENTRE); });
        const std::size_t n = full.cloud.size();
        for (const bool from_root : {false, true}) {
            for (const std::uint32_t slot : {16384u, 1000u}) {
                SCOPED_TRACE(std::string(rel) + " slot " + std::to_string(slot) +
                             (from_root ? ", placed from the root" : ""));
                CopcPlacement placed;
                std::unique_ptr<LodSource> source;
                test::capture_log([&] {
                    source = from_root ? open_copc_lod_source(DATA / rel, CENTRE, slot, placed)
                                       : open_copc_lod_source(DATA / rel, full.placement,
                                                              full.radius, slot);
                });
                ASSERT_TRUE(source);
                EXPECT_EQ(source->radius(), from_root ? placed.radius : full.radius);
                const Read all = read_all(*source, slot);
                ASSERT_EQ(all.indices.size(), n);
                std::vector<int> seen(n, 0);
                for (std::size_t k = 0; k < n; ++k) {
                    const std::uint32_t i = all.indices[k];
                    ASSERT_LT(i, n);
                    ++seen[i];
                    const float* row = full.cloud.rows.data() + 6 * std::size_t{i};
                    ASSERT_EQ(std::memcmp(&all.records[4 * k], row, 12), 0) << "point " << i;
                    std::uint32_t bits;
                    std::memcpy(&bits, &all.records[4 * k + 3], 4);
                    ASSERT_EQ(bits, packed(row + 3)) << "point " << i;
                }
                EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(n));
            }
        }
    }
}

// Opened with its fields, the source hands out every point's intensity and class code (in the
// record's alpha byte) as the load's deferred read gives them for that point, its position and
// colour unchanged; opened without, it reports none and leaves the intensity output alone.
TEST_F(CopcSource, FieldsOnlyWhenAskedAndAsTheLoadReadsThem) {
    const auto path = DATA / "pdal/1.2-with-color.copc.laz";
    LoadedCloud full;
    test::capture_log([&] { full = load_las(path, 0, CENTRE); });
    const PointAttributes fields = load_point_attributes(path, 0);
    ASSERT_EQ(fields.intensity.size(), full.cloud.size());
    ASSERT_EQ(fields.classification.size(), full.cloud.size());
    // Values that tell the points apart.
    ASSERT_NE(std::count(fields.classification.begin(), fields.classification.end(),
                         fields.classification[0]),
              static_cast<long>(full.cloud.size()));
    std::unique_ptr<LodSource> plain, with;
    test::capture_log([&] {
        plain = open_copc_lod_source(path, full.placement, full.radius, 1000);
        with = open_copc_lod_source(path, full.placement, full.radius, 1000, true);
    });
    ASSERT_TRUE(plain && with);
    EXPECT_EQ(plain->fields(), 0u);
    EXPECT_EQ(with->fields(), LOD_INTENSITY | LOD_CLASSIFICATION);
    const Read all = read_all(*plain, 1000);
    const std::vector<LodNode>& nodes = with->nodes();
    std::size_t k = 0;
    for (std::size_t node = 0; node < nodes.size(); ++node) {
        const std::uint32_t n = nodes[node].count;
        std::vector<float> records(4 * std::size_t{n});
        std::vector<std::uint32_t> indices(n);
        std::vector<std::uint16_t> intensity(n, 7), untouched(n, 7);
        with->read_node(static_cast<std::int32_t>(node), records.data(), indices.data(),
                        intensity.data());
        plain->read_node(static_cast<std::int32_t>(node), nullptr, nullptr, untouched.data());
        ASSERT_EQ(std::count(untouched.begin(), untouched.end(), 7), static_cast<long>(n));
        for (std::uint32_t j = 0; j < n; ++j, ++k) {
            const std::uint32_t i = indices[j];
            ASSERT_EQ(i, all.indices[k]);
            std::uint32_t bits, plain_bits;
            std::memcpy(&bits, &records[4 * j + 3], 4);
            std::memcpy(&plain_bits, &all.records[4 * k + 3], 4);
            ASSERT_EQ(std::memcmp(&records[4 * j], &all.records[4 * k], 12), 0) << "point " << i;
            ASSERT_EQ(bits & 0x00FFFFFFu, plain_bits & 0x00FFFFFFu) << "point " << i;
            ASSERT_EQ(bits >> 24, fields.classification[i]) << "point " << i;
            ASSERT_EQ(intensity[j], fields.intensity[i]) << "point " << i;
        }
    }
    EXPECT_EQ(k, full.cloud.size());
}

// With the thinned load's placement (the renderer's), the points that load kept are the source's
// points exactly: drawn with --lod, a point does not move when the hierarchy takes over.
TEST_F(CopcSource, TheThinnedLoadsPointsAreAmongTheSourcesPoints) {
    const auto path = DATA / "laspy/simple_with_page.copc.laz";
    LoadedCloud thinned;
    test::capture_log([&] { thinned = load_las(path, 500, CENTRE); });
    const auto source = open_copc_lod_source(path, thinned.placement, thinned.radius, 16384);
    ASSERT_TRUE(source);
    const Read all = read_all(*source, 16384);
    std::map<std::array<float, 4>, int> points;
    for (std::size_t k = 0; k < all.indices.size(); ++k) {
        std::array<float, 4> p;
        std::memcpy(p.data(), &all.records[4 * k], 16);
        ++points[p];
    }
    ASSERT_EQ(thinned.cloud.size(), 500u);
    for (std::size_t i = 0; i < 500; ++i) {
        const float* row = thinned.cloud.rows.data() + 6 * i;
        std::array<float, 4> p{row[0], row[1], row[2], 0.0f};
        const std::uint32_t bits = packed(row + 3);
        std::memcpy(&p[3], &bits, 4);
        EXPECT_GT(points.count(p), 0u) << "thinned row " << i;
    }
}

// The ellipsoid's root holds 66,272 points: five links of at most 16,384 over the root cube,
// each the only child of the one before, the COPC children under the last; the spacing falls to
// the root's own; and the first link's points already span the node (in file order its first
// quarter covers about half of it).
TEST_F(CopcSource, BigNodesBecomeChainsWhosePrefixesSpread) {
    LoadedCloud full;
    const auto path = DATA / "copc.js/ellipsoid.copc.laz";
    test::capture_log([&] { full = load_las(path, 0, CENTRE); });
    const auto source = open_copc_lod_source(path, full.placement, full.radius, 16384);
    ASSERT_TRUE(source);
    const std::vector<LodNode>& nodes = source->nodes();
    ASSERT_GE(nodes.size(), 9u);
    const std::uint32_t counts[] = {16384, 16384, 16384, 16384, 736};
    for (int p = 0; p < 5; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(nodes[p].count, counts[p]);
        EXPECT_EQ(nodes[p].size, nodes[0].size);
        if (p > 0) {
            EXPECT_LT(nodes[p].spacing, nodes[p - 1].spacing);
        }
        if (p < 4) {
            EXPECT_EQ(nodes[p].children[0], p + 1);
            EXPECT_EQ(std::count(nodes[p].children.begin(), nodes[p].children.end(), -1), 7);
        }
    }
    EXPECT_FLOAT_EQ(nodes[4].spacing, 2.34375f);  // the root spacing, from the info record
    EXPECT_EQ(8 - std::count(nodes[4].children.begin(), nodes[4].children.end(), -1), 4);

    std::vector<float> records(4 * 16384);
    source->read_node(0, records.data(), nullptr, nullptr);
    float lo = INFINITY, hi = -INFINITY;
    for (std::size_t k = 0; k < 16384; ++k) {
        lo = std::min(lo, records[4 * k]);
        hi = std::max(hi, records[4 * k]);
    }
    // The node's points span 300 m in x.
    EXPECT_GT(hi - lo, 0.95f * 300.0f) << lo << " .. " << hi;
}

TEST(CopcSourceFixture, AncestorsTheFileLeavesOutAreEmptyNodes) {
    // The root and two nodes of level 2 under octant 0 of level 1, which the file does not list.
    const auto f = test::make_copc({{{0, 0, 0, 0}, {0, 0, 0}, {1, 2, 3}},
                                    {{2, 0, 0, 0}, {-7500, -7500, -7500}, {1, 2, 3}},
                                    {{2, 1, 1, 1}, {-2500, -2500, -2500}, {1, 2, 3}}});
    CloudPlacement placement;
    placement.coloured = true;
    placement.colour_divisor = 255.0f;
    const auto source =
        open_copc_lod_source(test::bytes_of(f.bytes), "mem.copc.laz", placement, 1.0f, 16384);
    ASSERT_TRUE(source);
    const std::vector<LodNode>& nodes = source->nodes();
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[1].count, 0u);
    EXPECT_EQ(nodes[1].depth, 1);
    EXPECT_EQ(nodes[1].size, 100.0f);
    EXPECT_EQ(nodes[0].children[0], 1);
    EXPECT_EQ(nodes[1].children[0], 2);
    EXPECT_EQ(nodes[1].children[7], 3);
    EXPECT_FLOAT_EQ(nodes[3].spacing, 2.5f);
    const Read all = read_all(*source, 16384);
    EXPECT_EQ(all.indices, (std::vector<std::uint32_t>{0, 1, 2}));
    std::uint32_t bits;
    std::memcpy(&bits, &all.records[3], 4);
    EXPECT_EQ(bits, 0xFF030201u);
    EXPECT_EQ(all.records[8], -25.0f);
}

TEST_F(CopcSource, FilesThatAreNotCopcGiveNoSource) {
    for (const char* rel : {"pdal/ellipsoid.copc.laz", "../las/laz-perf/autzen_trim.laz"}) {
        const auto path = DATA / rel;
        EXPECT_FALSE(copc_file(path)) << rel;
        std::unique_ptr<LodSource> source;
        test::capture_log([&] { source = open_copc_lod_source(path, {}, 1.0f, 16384); });
        EXPECT_FALSE(source) << rel;
    }
    EXPECT_TRUE(copc_file(DATA / "laspy/simple_with_page.copc.laz"));
}

}  // namespace
}  // namespace ovr
