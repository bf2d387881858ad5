// Level-of-detail selection and pick refinement, without GL: which nodes a view draws under a
// budget, and which full-resolution point a pick on a sampled frame reports.
#include "render/lod.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <glm/ext/matrix_clip_space.hpp>
#include <glm/ext/matrix_transform.hpp>

#include "lod/octree.h"
#include "tests/support/log_capture.h"

namespace ovr {
namespace {

constexpr int W = 800, H = 600;

// A square grid of side x side points, `step` apart, on the plane z = 0 centred on the origin;
// with `second_layer`, the same grid again 12 units below, shifted by half a step.
LodCloud plane_tree(int side, float step, bool second_layer = false) {
    LoadedCloud c;
    for (int layer = 0; layer < (second_layer ? 2 : 1); ++layer)
        for (int iy = 0; iy < side; ++iy)
            for (int ix = 0; ix < side; ++ix) {
                const float off = layer * step / 2;
                c.cloud.rows.insert(c.cloud.rows.end(),
                                    {(ix - side / 2) * step + off, (iy - side / 2) * step + off,
                                     -12.0f * layer, 1, 1, 1});
            }
    c.finite = c.cloud.size();
    LodCloud t;
    test::capture_log([&] { t = build_octree(std::move(c), {500, 8, 24, 2}); });
    return t;
}

glm::mat4 looking_down(float x, float y, float height, float fov_deg = 60.0f) {
    return glm::perspective(glm::radians(fov_deg), float(W) / H, 0.01f, 1e5f) *
           glm::lookAt(glm::vec3(x, y, height), glm::vec3(x, y, 0), glm::vec3(0, 1, 0));
}

std::set<std::int32_t> as_set(const LodSelection& s) {
    return {s.nodes.begin(), s.nodes.end()};
}

TEST(LodSelection, BudgetFrustumAndAncestors) {
    const LodCloud t = plane_tree(200, 0.1f);  // 20 x 20 units, 40,000 points
    ASSERT_GT(t.nodes.size(), 20u);

    // Without a budget a view of the whole plane takes every node; a negative budget none.
    const glm::mat4 whole = looking_down(0, 0, 40);
    const LodSelection all = select_lod_nodes(t.nodes, whole, W, H, 0);
    EXPECT_EQ(all.nodes.size(), t.nodes.size());
    EXPECT_EQ(all.points, t.size());
    EXPECT_TRUE(select_lod_nodes(t.nodes, whole, W, H, -1).nodes.empty());
    // A budget smaller than the root's sample still draws the root, never an empty view.
    ASSERT_GT(t.nodes[0].count, 1u);
    EXPECT_EQ(select_lod_nodes(t.nodes, whole, W, H, 1).nodes, std::vector<std::int32_t>{0});
    // From so far that the root's samples lie within a pixel of each other, the root alone.
    const LodSelection far = select_lod_nodes(t.nodes, looking_down(0, 0, 4000), W, H, 0);
    EXPECT_EQ(far.nodes, std::vector<std::int32_t>{0});

    // Looking up, away from the nodes' cubes (which reach 20 units above the plane): nothing.
    const glm::mat4 away =
        glm::perspective(glm::radians(60.0f), float(W) / H, 0.01f, 1000.0f) *
        glm::lookAt(glm::vec3(0, 0, 25), glm::vec3(0, 0, 30), glm::vec3(0, 1, 0));
    EXPECT_TRUE(select_lod_nodes(t.nodes, away, W, H, 0).nodes.empty());

    // Close over one corner with a small budget: the points under the camera are all there, the
    // budget holds, and every selected node's parent is selected (ancestors first).
    const glm::mat4 close = looking_down(-8, -8, 1);
    const LodSelection near = select_lod_nodes(t.nodes, close, W, H, 6000);
    EXPECT_LE(near.points, 6000u);
    const std::set<std::int32_t> chosen = as_set(near);
    for (std::int32_t n : near.nodes) {
        const std::int32_t parent = t.nodes[static_cast<std::size_t>(n)].parent;
        EXPECT_TRUE(parent < 0 || chosen.count(parent)) << "node " << n;
    }
    std::size_t under = 0, drawn_under = 0;
    for (std::int32_t n = 0; n < static_cast<std::int32_t>(t.nodes.size()); ++n) {
        const LodNode& node = t.nodes[static_cast<std::size_t>(n)];
        const auto at = std::find(near.nodes.begin(), near.nodes.end(), n);
        const std::uint32_t drawn =
            at == near.nodes.end() ? 0 : near.counts[at - near.nodes.begin()];
        for (std::uint32_t k = node.first; k < node.first + node.count; ++k) {
            const float x = t.position(k)[0], y = t.position(k)[1];
            if (std::abs(x + 8) > 0.5f || std::abs(y + 8) > 0.5f) continue;
            ++under;
            drawn_under += k < node.first + drawn;
        }
    }
    EXPECT_GT(under, 90u);
    EXPECT_EQ(drawn_under, under) << "full detail under the camera";
}

// Where a node's samples lie closer on screen than the point size, only the share of its points
// is drawn that brings what is drawn there to that spacing: as the view moves away the points
// drawn fall steadily (not by whole levels), and every other node is drawn whole.
TEST(LodSelection, LastNodesDrawTheShareTheSpacingNeeds) {
    const LodCloud t = plane_tree(200, 0.1f);
    std::uint64_t before = t.size() + 1;
    int partial = 0;
    for (float height : {80.0f, 100.0f, 125.0f, 160.0f, 200.0f, 250.0f, 320.0f}) {
        SCOPED_TRACE(height);
        const LodSelection s = select_lod_nodes(t.nodes, looking_down(0, 0, height), W, H, 0, 2.0f);
        ASSERT_EQ(s.counts.size(), s.nodes.size());
        std::uint64_t sum = 0;
        for (std::size_t k = 0; k < s.nodes.size(); ++k) {
            const LodNode& node = t.nodes[static_cast<std::size_t>(s.nodes[k])];
            EXPECT_LE(s.counts[k], node.count);
            EXPECT_GT(s.counts[k], 0u);
            sum += s.counts[k];
            if (s.counts[k] < node.count) {
                ++partial;
                // Only a node whose children the walk left out is drawn in part.
                for (std::int32_t child : node.children)
                    EXPECT_EQ(std::count(s.nodes.begin(), s.nodes.end(), child), 0);
            }
        }
        EXPECT_EQ(sum, s.points);
        EXPECT_LT(s.points, before);
        before = s.points;
    }
    EXPECT_GT(partial, 0);
}

TEST(LodProjectedSize, ShrinksWithDistanceAndIsInfiniteAroundTheEye) {
    LodNode node;
    node.lo = {-1, -1, -1};
    node.size = 2;
    const float near = lod_projected_size(node, looking_down(0, 0, 10), W, H);
    const float far = lod_projected_size(node, looking_down(0, 0, 20), W, H);
    EXPECT_NEAR(near / far, 2.0, 1e-3);  // the centre is 10 and 20 units from the eye
    EXPECT_TRUE(std::isinf(lod_projected_size(node, looking_down(0, 0, 0.5f), W, H)));
}

// Seen from far, a frame draws only a sample; a pick that hits a sample point reports the
// full-resolution point nearest the cursor, and never one far behind the surface that was hit.
TEST(LodRefine, FindsTheFullResolutionPointNearestTheCursor) {
    const LodCloud t = plane_tree(200, 0.1f, /*second_layer=*/true);
    const LodCloudSource source(t);
    LodNodeLoader loader(source, 0);
    const glm::mat4 view = looking_down(0.3f, 0.2f, 6, 60);
    auto screen = [&](std::uint32_t k) {
        const glm::vec4 q =
            view * glm::vec4(t.position(k)[0], t.position(k)[1], t.position(k)[2], 1);
        return glm::dvec2((q.x / q.w + 1) * 0.5 * W, (q.y / q.w + 1) * 0.5 * H);
    };
    // The root's points are the frame's sample; aim at a deeper point of the top layer near the
    // centre of the view, and let the hit be the root point nearest it on screen.
    std::uint32_t target = 0;
    for (std::uint32_t k = t.nodes[0].count; k < t.size(); ++k)
        if (t.position(k)[2] == 0 && glm::length(screen(k) - glm::dvec2(W / 2, H / 2)) < 20) {
            target = k;
            break;
        }
    ASSERT_NE(target, 0u);
    const glm::dvec2 cursor = screen(target);
    std::uint32_t hit = 0;
    for (std::uint32_t k = 0; k < t.nodes[0].count; ++k)
        if (t.position(k)[2] == 0 &&
            glm::length(screen(k) - cursor) < glm::length(screen(hit) - cursor))
            hit = k;
    ASSERT_LT(glm::length(screen(hit) - cursor), 40.0);
    EXPECT_EQ(refine_lod_hit(loader, hit, view, W, H, cursor.x, cursor.y, 40), target);

    // The lower layer lies 12 units behind (the slack is twice the root's 2.5-unit spacing): a
    // point of it right under the cursor is not taken.
    std::uint32_t behind = 0;
    for (std::uint32_t k = 0; k < t.size(); ++k)
        if (t.position(k)[2] < 0 && glm::length(screen(k) - cursor) < 3) behind = k;
    ASSERT_NE(behind, 0u);
    const glm::dvec2 at = screen(behind);
    const std::uint32_t got = refine_lod_hit(loader, hit, view, W, H, at.x, at.y, 40);
    EXPECT_EQ(t.position(got)[2], 0.0f);
    // With nothing nearer in the radius, the hit stands.
    EXPECT_EQ(refine_lod_hit(loader, hit, view, W, H, -500, -500, 3), hit);
}

TEST(LodClip, SkipsNodesWhollyOutsideAndRefinesOnlyToPointsInside) {
    const LodCloud t = plane_tree(200, 0.1f);  // x and y from -10 to 10
    const glm::mat4 whole = looking_down(0, 0, 40);
    // The model moves the cloud 100 units along x: the box is in the world.
    const glm::mat4 model = glm::translate(glm::mat4(1.0f), glm::vec3(100, 0, 0));
    LodClip clip{ClipBox{}, model};
    clip.box.max[0] = 95.0;  // keeps the cloud's x <= -5: a quarter of it
    const LodSelection all = select_lod_nodes(t.nodes, whole, W, H, 0);
    const LodSelection kept = select_lod_nodes(t.nodes, whole, W, H, 0, 1.0f, &clip);
    EXPECT_LT(kept.points, all.points / 2);
    EXPECT_GT(kept.points, all.points / 8);
    for (std::int32_t i : kept.nodes) EXPECT_FALSE(clip.excludes(t.nodes[std::size_t(i)]));
    const std::set<std::int32_t> kept_nodes = as_set(kept);
    for (std::int32_t i : all.nodes) {
        if (!kept_nodes.count(i)) {
            EXPECT_TRUE(clip.excludes(t.nodes[std::size_t(i)]));
        }
    }
    // A box that holds nothing leaves nothing, the top node included.
    LodClip none{ClipBox{}, model};
    none.box.min[0] = 1000.0;
    EXPECT_TRUE(select_lod_nodes(t.nodes, whole, W, H, 0, 1.0f, &none).nodes.empty());

    // Refinement: a hit inside the box next to its edge never moves to a point outside.
    const auto screen = [&](std::uint32_t k) {
        const glm::vec4 q = whole * glm::vec4(t.position(k)[0], t.position(k)[1], 0, 1);
        return glm::dvec2((q.x / q.w + 1) * 0.5 * W, (q.y / q.w + 1) * 0.5 * H);
    };
    std::uint32_t hit = 0;
    for (std::uint32_t k = 0; k < t.size(); ++k)
        if (t.position(k)[0] <= -5.0f && t.position(k)[0] > -5.3f) hit = k;
    const glm::dvec2 cursor = screen(hit) + glm::dvec2(8, 0);  // over points outside
    const LodCloudSource source(t);
    LodNodeLoader loader(source, 0);
    const std::uint32_t free = refine_lod_hit(loader, hit, whole, W, H, cursor.x, cursor.y, 10);
    EXPECT_GT(t.position(free)[0], -5.0f);
    const std::uint32_t got =
        refine_lod_hit(loader, hit, whole, W, H, cursor.x, cursor.y, 10, &clip);
    EXPECT_TRUE(clip.keeps(t.position(got)));
}

}  // namespace
}  // namespace ovr
