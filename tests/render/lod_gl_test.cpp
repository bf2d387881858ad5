// The level-of-detail GPU cache in a hidden GLFW context: bounded uploads, least-recently-drawn
// eviction, and a drawn frame whose ids map back to each drawn point exactly once. Needs an X
// display; skipped without one.
#include "render/lod.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <glm/ext/matrix_clip_space.hpp>

#include "base/error.h"
#include "lod/octree.h"
#include "render/gl.h"
#include "render/snap.h"
#include "tests/support/gl_fixture.h"
#include "tests/support/log_capture.h"

namespace ovr {
namespace {

constexpr int W = 64, H = 48;
constexpr std::uint32_t SLOT = 256;

// One point on the centre of every pixel of a W x H frame seen through `clip()`: 3,072 points.
LodCloud pixel_tree() {
    LoadedCloud c;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            c.cloud.rows.insert(c.cloud.rows.end(), {x + 0.5f, y + 0.5f, 0.0f, 0.5f, 0.25f, 1.0f});
    c.finite = c.cloud.size();
    LodCloud t;
    test::capture_log([&] { t = build_octree(std::move(c), {SLOT, 8, 24, 2}); });
    return t;
}

std::set<std::int32_t> as_set(const LodSelection& s) {
    return {s.nodes.begin(), s.nodes.end()};
}

glm::mat4 clip() {
    return glm::ortho(0.0f, float(W), 0.0f, float(H), -1.0f, 1.0f);
}

class LodGl : public test::GlFixture {
  protected:
    // `slots` slots of `slot_points` (a node of SLOT points fills one, or several).
    static LodGpuCache make_cache(std::size_t slots, std::uint32_t slot_points = SLOT) {
        LodGpuCache cache;
        // From one slot's buffer, so that every test also sees the buffer grow.
        test::capture_log([&] {
            cache.create(SLOT, slots * slot_points * LodGpuCache::BYTES_PER_POINT, 1, slot_points);
        });
        return cache;
    }
    void expect_ids_map_back(const LodCloud& t, std::uint32_t slot_points);
    // The nodes the cache holds, slot by slot.
    static std::set<std::int32_t> resident(const LodGpuCache& cache, const LodCloud& t) {
        std::set<std::int32_t> out;
        for (std::size_t s = 0; s < cache.slots(); ++s)
            if (auto k = cache.point_of_id(t.nodes,
                                           static_cast<std::uint32_t>(s * cache.slot_points() + 1)))
                out.insert(lod_node_of_point(t.nodes, *k));
        return out;
    }
};

TEST_F(LodGl, UploadsAreBoundedAndEvictionTakesTheLeastRecentlyDrawn) {
    const LodCloud t = pixel_tree();
    const LodCloudSource source(t);
    LodNodeLoader loader(source, 0);
    ASSERT_GE(t.nodes.size(), 5u);
    LodSelection all = select_lod_nodes(t.nodes, clip(), W, H, 0);
    ASSERT_EQ(all.points, t.size());

    // One point of upload allowance still moves one node a frame.
    LodGpuCache big = make_cache(64);
    LodFrameStats s = big.update(loader, all, LodUploadBudget::points(1));
    EXPECT_EQ(s.points_uploaded, t.nodes[static_cast<std::size_t>(all.nodes[0])].count);
    EXPECT_EQ(s.nodes_drawn, 1u);
    for (int frame = 0; frame < 64 && s.points_uploaded > 0; ++frame)
        s = big.update(loader, all, LodUploadBudget::points(1));
    EXPECT_EQ(s.points_drawn, t.size());
    EXPECT_EQ(s.nodes_resident, all.nodes.size());

    // Three slots: the first three nodes of the selection fill them; nodes needed by the frame are
    // never evicted for one another.
    LodGpuCache small = make_cache(3);
    auto pick = [&](std::initializer_list<std::size_t> which) {
        LodSelection sel;
        for (std::size_t i : which) {
            sel.nodes.push_back(all.nodes[i]);
            sel.counts.push_back(all.counts[i]);
        }
        return sel;
    };
    s = small.update(loader, all, LodUploadBudget::points(1'000'000));
    EXPECT_EQ(s.nodes_resident, 3u);
    EXPECT_EQ(s.nodes_drawn, 3u);
    EXPECT_EQ(resident(small, t), as_set(pick({0, 1, 2})));
    small.update(loader, pick({1, 2}),
                 LodUploadBudget::points(1'000'000));  // 0 is now the least recently drawn
    small.update(loader, pick({3}), LodUploadBudget::points(1'000'000));
    EXPECT_EQ(resident(small, t), as_set(pick({1, 2, 3})));
    small.update(loader, pick({2, 4}), LodUploadBudget::points(1'000'000));  // 1 is older than 3
    EXPECT_EQ(resident(small, t), as_set(pick({2, 3, 4})));
}

// A node of two slots drawn longest ago makes room for one of one slot; the node drawn since
// stays.
TEST_F(LodGl, ANodeOfSeveralSlotsIsEvictedWhole) {
    const LodCloud t = pixel_tree();
    const LodCloudSource source(t);
    LodNodeLoader loader(source, 0);
    const LodSelection all = select_lod_nodes(t.nodes, clip(), W, H, 0);
    constexpr std::uint32_t half = SLOT / 2;
    std::vector<std::int32_t> big, small;
    for (std::int32_t n : all.nodes)
        (t.nodes[static_cast<std::size_t>(n)].count > half ? big : small).push_back(n);
    ASSERT_GE(big.size(), 1u);
    ASSERT_GE(small.size(), 2u);
    LodGpuCache cache = make_cache(3, half);
    for (std::int32_t n : {big[0], small[0], small[1]}) {
        const std::uint32_t count = t.nodes[static_cast<std::size_t>(n)].count;
        const LodFrameStats s = cache.update(loader, LodSelection{{n}, {count}, count},
                                             LodUploadBudget::points(1'000'000));
        EXPECT_EQ(s.points_drawn, count);
    }
    EXPECT_EQ(resident(cache, t), (std::set<std::int32_t>{small[0], small[1]}));
}

// A source read on the loader's threads, as a cache file is, that counts each node's reads.
class CountingSource final : public LodSource {
  public:
    explicit CountingSource(const LodCloud& t) : inner_(t), reads_(t.nodes.size()) {}
    const std::vector<LodNode>& nodes() const override { return inner_.nodes(); }
    float radius() const override { return inner_.radius(); }
    void read_node(std::int32_t node, float* records, std::uint32_t* indices,
                   std::uint16_t* intensity) const override {
        ++reads_[static_cast<std::size_t>(node)];
        inner_.read_node(node, records, indices, intensity);
    }
    std::string name() const override { return "counting"; }
    int reads(std::int32_t node) const { return reads_[static_cast<std::size_t>(node)].load(); }

  private:
    LodCloudSource inner_;
    mutable std::vector<std::atomic<int>> reads_;
};

// The upload budget bounds what a frame moves to the GPU and how long it waits for nodes being
// read, by time as by points, but never what it asks the loader for: every missing node of the
// selection is read at once.
TEST_F(LodGl, ASpentUploadBudgetStillAsksForEveryMissingNode) {
    const LodCloud t = pixel_tree();
    const CountingSource source(t);
    LodNodeLoader loader(source, std::size_t{1} << 30, 2);
    LodGpuCache cache = make_cache(64);
    const LodSelection all = select_lod_nodes(t.nodes, clip(), W, H, 0);
    ASSERT_GE(all.nodes.size(), 5u);
    constexpr LodUploadBudget no_time{0.0, 0.0, 0.0, ~std::uint64_t{0}};

    // The first node is in memory already: it takes this frame's budget.
    loader.read_now(all.nodes[0]);
    EXPECT_EQ(cache.update(loader, all, no_time).nodes_drawn, 1u);
    for (int i = 0; i < 5000 && loader.pending() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(loader.pending(), 0u);
    for (std::int32_t n : all.nodes) EXPECT_EQ(source.reads(n), 1) << "node " << n;

    // Everything is loaded: a budget without time still moves one node, an ample one the rest.
    LodFrameStats s = cache.update(loader, all, no_time);
    const std::size_t before = s.nodes_drawn;
    EXPECT_GT(s.points_uploaded, 0u);
    s = cache.update(loader, all, no_time);
    EXPECT_EQ(s.nodes_drawn, before + 1);
    s = cache.update(loader, all, LodUploadBudget{1.0, 10.0, 10.0, ~std::uint64_t{0}});
    EXPECT_EQ(s.points_drawn, all.points);
    for (std::int32_t n : all.nodes) EXPECT_EQ(source.reads(n), 1) << "node " << n;

    // A frame with time to spare waits for the nodes being read: the view is whole at once.
    LodNodeLoader fresh(source, std::size_t{1} << 30, 2);
    LodGpuCache other = make_cache(64);
    EXPECT_EQ(
        other.update(fresh, all, LodUploadBudget{1.0, 10.0, 10.0, ~std::uint64_t{0}}).points_drawn,
        all.points);
}

// Every drawn pixel's id maps back to the point drawn there; no point appears twice and no point
// of an undrawn node appears at all. The buffer grows after the first node, with intensities too
// where the points carry them; nodes fill one slot each, or several, drawn in part.
TEST_F(LodGl, IdsOfADrawnFrameMapBackToTheirPoints) {
    for (const std::uint32_t slot_points : {SLOT, SLOT / 3})
        for (const bool intensity : {false, true}) {
            SCOPED_TRACE(std::to_string(slot_points) + (intensity ? " with intensity" : ""));
            LodCloud t = pixel_tree();
            if (intensity) t.intensity.assign(t.size(), 1000);
            expect_ids_map_back(t, slot_points);
        }
}

void LodGl::expect_ids_map_back(const LodCloud& t, std::uint32_t slot_points) {
    const LodCloudSource source(t);
    LodNodeLoader loader(source, 0);
    LodGpuCache cache = make_cache(64 * SLOT / slot_points, slot_points);
    const LodSelection sel = select_lod_nodes(t.nodes, clip(), W, H, 2 * SLOT);
    ASSERT_LT(sel.points, t.size());
    ASSERT_GE(sel.nodes.size(), 2u);
    ASSERT_TRUE(std::any_of(sel.counts.begin(), sel.counts.end(),
                            [&](std::uint32_t n) { return n > slot_points; }) ||
                slot_points == SLOT);
    LodSelection first = sel;
    first.nodes.resize(1);
    first.counts.resize(1);
    cache.update(loader, first, LodUploadBudget::points(1'000'000));
    cache.update(loader, sel, LodUploadBudget::points(1'000'000));
    setup_frame_target(fb_, true, true, W, H);
    cache.draw(clip(), glm::mat4(1.0f), 1.0f);
    std::vector<std::uint32_t> ids(W * H);
    glReadBuffer(GL_COLOR_ATTACHMENT1);
    glReadPixels(0, 0, W, H, GL_RED_INTEGER, GL_UNSIGNED_INT, ids.data());
    ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    const std::set<std::int32_t> drawn(sel.nodes.begin(), sel.nodes.end());
    std::set<std::uint32_t> seen;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const std::uint32_t id = ids[static_cast<std::size_t>(y * W + x)];
            if (id == 0) continue;
            const auto k = cache.point_of_id(t.nodes, id);
            ASSERT_TRUE(k.has_value()) << "id " << id;
            EXPECT_EQ(t.position(*k)[0], x + 0.5f);
            EXPECT_EQ(t.position(*k)[1], y + 0.5f);
            EXPECT_TRUE(drawn.count(lod_node_of_point(t.nodes, *k)));
            EXPECT_TRUE(seen.insert(*k).second);
        }
    EXPECT_EQ(seen.size(), sel.points);
    EXPECT_FALSE(cache.point_of_id(t.nodes, 0).has_value());
}

}  // namespace
}  // namespace ovr
