// The visual aids drawn into the snap framebuffer of a hidden GLFW context, read back as the main
// loop leaves them: eye-dome lighting, the section box and the colour modes. Needs an X display;
// skipped without one.
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "control/decode.h"
#include "control/udp.h"
#include "render/edl.h"
#include "render/gl.h"
#include "render/occluders.h"
#include "render/snap.h"
#include "render/transforms.h"
#include "tests/support/gl_fixture.h"
#include "tests/support/log_capture.h"

namespace ovr {
namespace {

constexpr int W = 64, H = 48;

// One world unit is one pixel: orthographic, 48 units high, looking down -z from z = 10, y up.
constexpr const char* CAMERA = R"({"eye": [0, 0, 10], "target": [0, 0, 0], "up": [0, 1, 0],
    "perspective": false, "ortho_height": 48, "vpwidth": 64, "vpheight": 48})";

// World x, y of the centre of pixel (col, gl_row).
float world_x(int col) {
    return col + 0.5f - W / 2.0f;
}
float world_y(int gl_row) {
    return gl_row + 0.5f - H / 2.0f;
}

struct Cloud {
    std::vector<float> positions, colours;
    void add(int col, int gl_row, float z, std::array<float, 3> c = {0.4f, 0.6f, 0.8f}) {
        positions.insert(positions.end(), {world_x(col), world_y(gl_row), z});
        colours.insert(colours.end(), c.begin(), c.end());
    }
};

// A step: columns 8..31 at z = 0 (10 from the eye), columns 32..55 at z = -5 (15 from it), rows
// 8..39, one point a pixel.
Cloud step_cloud() {
    Cloud c;
    for (int row = 8; row < 40; ++row)
        for (int col = 8; col < 56; ++col) c.add(col, row, col < 32 ? 0.0f : -5.0f);
    return c;
}

struct Frame {
    std::optional<EdlSettings> edl;
    CloudStyle style;
    std::vector<float> occluder;  // world triangles
};

Frame lit(EdlSettings edl) {
    Frame f;
    f.edl = edl;
    return f;
}

class AidsGl : public test::GlFixture {
  protected:
    static void SetUpTestSuite() {
        set_up_gl({.after = [] {
            edl_.create();
            occluders_.create();
        }});
    }

    void load(const Cloud& c, std::vector<std::uint16_t> intensity = {},
              std::vector<std::uint8_t> classification = {}) {
        test::capture_log([&] {
            cloud_ = upload_cloud(c.positions, c.colours);
            upload_cloud_fields(cloud_, intensity, classification);
        });
        positions_ = c.positions;
    }

    static FrameMatrices matrices() {
        return derive_frame_matrices(decode_host_camera(Json::parse(CAMERA)), 1.0, W, H,
                                     ModelTransform{});
    }

    // One layered snap frame in the main loop's order: target, (lighting's framebuffer),
    // occluders, cloud, (lighting pass), pick. Returns the pick's result when `pick` is given.
    std::optional<SnapResult> draw(const Frame& f, std::optional<SnapRequest> pick = {}) {
        setup_frame_target(fb_, true, true, W, H);
        const FrameMatrices m = matrices();
        CloudStyle style = f.style;
        if (f.edl) {
            style.depth_row = edl_depth_row(m.view);
            edl_.begin(true, W, H);
        }
        OccluderLoopVars vars;
        test::capture_log([&] {
            OccluderChunks chunks;
            chunks[1] = std::make_shared<const std::vector<float>>(f.occluder);
            apply_occluder_packet(occluders_,
                                  OccluderPacket{OccluderMode::reset, std::move(chunks)}, 1, vars);
            if (occluders_.total_occ_vertices() > 0) draw_occluder_depth(occluders_, m.mvp, vars);
        });
        set_cloud_style(cloud_.program, style);
        draw_cloud(cloud_, m.mvp, m.model, 1.0f);
        if (f.edl) edl_.finish(fb_.snap_fbo, true, W, H, *f.edl);
        std::optional<SnapResult> result;
        if (pick) {
            SnapVisual visual;
            result = snap_pick(*pick, W, H, positions_, m.model, visual);
            restore_frame_target(fb_, true, W, H);
        }
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        colours_ = read_colours(W, H);
        return result;
    }

    std::array<int, 4> at(int col, int gl_row) const {
        const std::uint8_t* p = &colours_[(static_cast<std::size_t>(gl_row) * W + col) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
    static SnapRequest pick_at(int col, int gl_row, double radius) {
        SnapRequest r;
        r.x = col;
        r.y = H - 1 - gl_row;
        r.radius_px = radius;
        r.request_id = 7;
        return r;
    }

    static inline EdlPass edl_;
    static inline OccluderChunkStore occluders_;
    CloudGpu cloud_;
    std::vector<float> positions_;
    std::vector<std::uint8_t> colours_;
};

// A quad of two world triangles at height z over pixels [c0, c1) x [r0, r1).
std::vector<float> quad(int c0, int c1, int r0, int r1, float z) {
    const float x0 = world_x(c0) - 0.5f, x1 = world_x(c1) - 0.5f;
    const float y0 = world_y(r0) - 0.5f, y1 = world_y(r1) - 0.5f;
    return {x0, y0, z, x1, y0, z, x1, y1, z, x0, y0, z, x1, y1, z, x0, y1, z};
}

TEST_F(AidsGl, EyeDomeLightingDarkensDepthStepsAndKeepsFlatInteriors) {
    load(step_cloud());
    draw({});
    const auto plain = colours_;
    const auto plain_at = [&](int col, int row) {
        const std::uint8_t* p = &plain[(static_cast<std::size_t>(row) * W + col) * 4];
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    draw(lit(EdlSettings{true}));
    // The far side of the step (its neighbours nearer) turns darker; the near side does not.
    for (int col : {32, 33}) {
        SCOPED_TRACE(col);
        EXPECT_LT(at(col, 20)[0] + at(col, 20)[1] + at(col, 20)[2],
                  plain_at(col, 20)[0] + plain_at(col, 20)[1] + plain_at(col, 20)[2] - 30);
        EXPECT_EQ(at(col, 20)[3], 255);
    }
    // Flat interiors of either level, the near side of the step and the rim against the
    // background keep their colour within a few levels.
    for (auto [col, row] : std::vector<std::pair<int, int>>{
             {12, 20}, {31, 20}, {45, 20}, {55, 20}, {8, 8}, {45, 39}}) {
        SCOPED_TRACE(testing::Message() << col << "," << row);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(at(col, row)[k], plain_at(col, row)[k], 3);
    }
    // The background stays fully transparent, and every pixel is as opaque as without.
    for (int row = 0; row < H; ++row)
        for (int col = 0; col < W; ++col) ASSERT_EQ(at(col, row)[3], plain_at(col, row)[3]);
    EXPECT_EQ(at(2, 2), (std::array<int, 4>{0, 0, 0, 0}));
    // Strength 0 leaves every pixel as it is.
    draw(lit(EdlSettings{true, 0.0, 2.0}));
    EXPECT_EQ(colours_, plain);
}

TEST_F(AidsGl, EyeDomeLightingKeepsOccludedPointsHiddenAndPicksUnchanged) {
    load(step_cloud());
    // Host geometry in front of the far level's lower part.
    Frame f;
    f.occluder = quad(40, 56, 8, 20, 2.0f);
    const auto off = draw(f, pick_at(45, 30, 4));
    const auto off_colours = colours_;
    f.edl = EdlSettings{true};
    const auto on = draw(f, pick_at(45, 30, 4));
    for (int row = 8; row < 20; ++row)
        for (int col = 40; col < 56; ++col) ASSERT_EQ(at(col, row)[3], 0) << col << "," << row;
    EXPECT_EQ(at(45, 25)[3], 255);
    ASSERT_TRUE(off && on);
    EXPECT_TRUE(on->hit);
    EXPECT_EQ(on->index, off->index);
    EXPECT_EQ(on->point, off->point);
    // A pick aimed at hidden points finds only what shows, with or without the lighting.
    const auto hidden_off = [&] {
        f.edl.reset();
        return draw(f, pick_at(48, 12, 3));
    }();
    f.edl = EdlSettings{true};
    const auto hidden_on = draw(f, pick_at(48, 12, 3));
    EXPECT_FALSE(hidden_off->hit);
    EXPECT_FALSE(hidden_on->hit);
    // Pixels away from the step and the occluder's edge are those of the frame without it.
    EXPECT_EQ(at(20, 30), (std::array<int, 4>{off_colours[(30 * W + 20) * 4],
                                              off_colours[(30 * W + 20) * 4 + 1],
                                              off_colours[(30 * W + 20) * 4 + 2], 255}));
}

TEST_F(AidsGl, ClipBoxHidesAndUnpicksThePointsOutside) {
    load(step_cloud());
    Frame f;
    ClipBox box;
    box.max[0] = 0.0;  // keeps x <= 0: columns up to 31
    f.style.clip = box;
    for (bool edl : {false, true}) {
        SCOPED_TRACE(edl);
        f.edl = edl ? std::optional<EdlSettings>(EdlSettings{true}) : std::nullopt;
        const auto outside = draw(f, pick_at(45, 20, 5));
        EXPECT_EQ(at(31, 20)[3], 255);
        for (int col = 32; col < 56; ++col) ASSERT_EQ(at(col, 20)[3], 0) << col;
        EXPECT_FALSE(outside->hit);
        // A pick reaching the box's edge gets the inside point nearest it.
        const auto edge = draw(f, pick_at(34, 20, 5));
        ASSERT_TRUE(edge->hit);
        EXPECT_LE(edge->point[0], 0.0);
    }
    // A slice: unbounded in x and y, z between -6 and -4 keeps only the far level.
    ClipBox slice;
    slice.min[2] = -6.0;
    slice.max[2] = -4.0;
    f.style.clip = slice;
    f.edl.reset();
    draw(f);
    EXPECT_EQ(at(20, 20)[3], 0);
    EXPECT_EQ(at(40, 20)[3], 255);
    // Without the box every point is back.
    f.style.clip.reset();
    const auto back = draw(f, pick_at(45, 20, 5));
    EXPECT_EQ(at(45, 20)[3], 255);
    EXPECT_TRUE(back->hit);
}

TEST_F(AidsGl, ColourModesGiveTheExpectedPixels) {
    struct Case {
        const char* what;
        ColourMode mode;
        float z;
        std::uint16_t intensity;
        std::uint8_t classification;
        std::array<int, 3> expected;
    };
    // Elevation over [0, 8], intensity stretched over [0.2, 0.6] of its 16-bit range.
    const Case cases[] = {
        {"rgb keeps the file's colour", ColourMode::rgb, 3.0f, 0, 0, {51, 102, 153}},
        {"elevation at the low end", ColourMode::elevation, 0.0f, 0, 0, {68, 1, 84}},
        {"elevation one step up", ColourMode::elevation, 1.0f, 0, 0, {71, 44, 122}},
        {"elevation in the middle", ColourMode::elevation, 4.0f, 0, 0, {33, 144, 141}},
        {"elevation at the high end", ColourMode::elevation, 8.0f, 0, 0, {253, 231, 37}},
        {"elevation below the range", ColourMode::elevation, -3.0f, 0, 0, {68, 1, 84}},
        {"elevation above the range", ColourMode::elevation, 9.0f, 0, 0, {253, 231, 37}},
        {"intensity at the low percentile", ColourMode::intensity, 0, 13107, 0, {0, 0, 0}},
        {"intensity a quarter up", ColourMode::intensity, 0, 19661, 0, {64, 64, 64}},
        {"intensity above the high percentile",
         ColourMode::intensity,
         0,
         50000,
         0,
         {255, 255, 255}},
        {"class 2, ground", ColourMode::classification, 0, 0, 2, {166, 118, 62}},
        {"class 6, building", ColourMode::classification, 0, 0, 6, {220, 50, 40}},
        {"class 9, water", ColourMode::classification, 0, 0, 9, {40, 110, 230}},
        {"class 25, not a standard one", ColourMode::classification, 0, 0, 25, {255, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Cloud cloud;
        cloud.add(20, 20, c.z, {0.2f, 0.4f, 0.6f});
        load(cloud, {c.intensity}, {c.classification});
        Frame f;
        f.style.colour = c.mode;
        f.style.elevation_range = {0.0f, 8.0f};
        f.style.intensity_range = {0.2f, 0.6f};
        draw(f);
        const auto px = at(20, 20);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], c.expected[k], 1) << k;
    }
}

TEST(IntensityStretch, SpansTheFirstToTheNinetyNinthPercentile) {
    std::vector<std::uint16_t> v(1000);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint16_t>(999 - i);
    const auto r = intensity_stretch(v);
    EXPECT_FLOAT_EQ(r[0], 10.0f / 65535.0f);
    EXPECT_FLOAT_EQ(r[1], 990.0f / 65535.0f);
    // One value throughout: a range one step wide, not zero.
    const auto flat = intensity_stretch(std::vector<std::uint16_t>(50, 7));
    EXPECT_FLOAT_EQ(flat[0], 7.0f / 65535.0f);
    EXPECT_FLOAT_EQ(flat[1], 8.0f / 65535.0f);
    EXPECT_EQ(intensity_stretch({}), (std::array<float, 2>{0.0f, 1.0f}));
}

}  // namespace
}  // namespace ovr
