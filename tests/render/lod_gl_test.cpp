// The level-of-detail GPU cache in a hidden GLFW context: bounded uploads, least-recently-drawn
// eviction, and a drawn frame whose ids map back to each drawn point exactly once. Needs an X
// display; skipped without one.
#include "render/lod.h"

#include <cstdlib>
#include <set>
#include <string>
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
    static LodGpuCache make_cache(std::size_t slots) {
        LodGpuCache cache;
        // From one slot's buffer, so that every test also sees the buffer grow.
        test::capture_log(
            [&] { cache.create(SLOT, slots * SLOT * LodGpuCache::BYTES_PER_POINT, 1); });
        return cache;
    }
    void expect_ids_map_back(const LodCloud& t);
    // The nodes the cache holds, slot by slot.
    static std::set<std::int32_t> resident(const LodGpuCache& cache, const LodCloud& t) {
        std::set<std::int32_t> out;
        for (std::size_t s = 0; s < cache.slots(); ++s)
            if (auto k = cache.point_of_id(t.nodes, static_cast<std::uint32_t>(s * SLOT + 1)))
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
    LodFrameStats s = big.update(loader, all, 1);
    EXPECT_EQ(s.points_uploaded, t.nodes[static_cast<std::size_t>(all.nodes[0])].count);
    EXPECT_EQ(s.nodes_drawn, 1u);
    for (int frame = 0; frame < 64 && s.points_uploaded > 0; ++frame)
        s = big.update(loader, all, 1);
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
    s = small.update(loader, all, 1'000'000);
    EXPECT_EQ(s.nodes_resident, 3u);
    EXPECT_EQ(s.nodes_drawn, 3u);
    EXPECT_EQ(resident(small, t), as_set(pick({0, 1, 2})));
    small.update(loader, pick({1, 2}), 1'000'000);  // 0 is now the least recently drawn
    small.update(loader, pick({3}), 1'000'000);
    EXPECT_EQ(resident(small, t), as_set(pick({1, 2, 3})));
    small.update(loader, pick({2, 4}), 1'000'000);  // 1 is older than 3
    EXPECT_EQ(resident(small, t), as_set(pick({2, 3, 4})));
}

// Every drawn pixel's id maps back to the point drawn there; no point appears twice and no point
// of an undrawn node appears at all. The buffer grows after the first node, with intensities too
// where the points carry them.
TEST_F(LodGl, IdsOfADrawnFrameMapBackToTheirPoints) {
    for (const bool intensity : {false, true}) {
        SCOPED_TRACE(intensity ? "with intensity" : "without intensity");
        LodCloud t = pixel_tree();
        if (intensity) t.intensity.assign(t.size(), 1000);
        expect_ids_map_back(t);
    }
}

void LodGl::expect_ids_map_back(const LodCloud& t) {
    const LodCloudSource source(t);
    LodNodeLoader loader(source, 0);
    LodGpuCache cache = make_cache(64);
    const LodSelection sel = select_lod_nodes(t.nodes, clip(), W, H, 2 * SLOT);
    ASSERT_LT(sel.points, t.size());
    ASSERT_GE(sel.nodes.size(), 2u);
    LodSelection first = sel;
    first.nodes.resize(1);
    first.counts.resize(1);
    cache.update(loader, first, 1'000'000);
    cache.update(loader, sel, 1'000'000);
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
