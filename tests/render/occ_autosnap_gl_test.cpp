// Occluder chunks on the GPU and their depth pass, and the auto-snap disc and ring, drawn into the
// snap framebuffer of a hidden GLFW context. Needs an X display; skipped without one.
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "control/decode.h"
#include "render/autosnap.h"
#include "render/gl.h"
#include "render/occluders.h"
#include "render/snap.h"
#include "render/transforms.h"
#include "tests/support/gl_fixture.h"
#include "tests/support/log_capture.h"

namespace ovr {
namespace {

// An orthographic camera looking down -z from z = 10 where one world unit is one pixel of a
// w x h frame: world (x, y) lands on window position (x + w/2, y + h/2).
Json ortho_camera(int w, int h) {
    return Json::parse(R"({"eye": [0, 0, 10], "target": [0, 0, 0], "up": [0, 1, 0],
        "perspective": false, "ortho_height": )" +
                       std::to_string(h) + R"(, "vpwidth": )" + std::to_string(w) +
                       R"(, "vpheight": )" + std::to_string(h) + "}");
}

glm::mat4 ortho_mvp(int w, int h) {
    return derive_frame_matrices(decode_host_camera(ortho_camera(w, h)), 1.0, w, h,
                                 ModelTransform{})
        .mvp;
}

OccluderVertices verts(std::vector<float> v) {
    return std::make_shared<const std::vector<float>>(std::move(v));
}

// One triangle at depth z, somewhere out of the way.
OccluderVertices triangle(float z = 5.0f) {
    return verts({0, 0, z, 1, 0, z, 0, 1, z});
}

struct Rgba {
    int r, g, b, a;
};

class OccAutoSnapGl : public test::GlFixture {
  protected:
    static void SetUpTestSuite() {
        set_up_gl({.after = [] {
            store_.create();
            gpu_.create();
        }});
    }

    // Applies a packet and returns what it logged.
    static std::string apply(OccluderMode mode, OccluderChunks chunks, std::int64_t revision) {
        return test::capture_log([&] {
            apply_occluder_packet(store_, OccluderPacket{mode, std::move(chunks)}, revision, vars_);
        });
    }

    static std::vector<std::uint64_t> keys() {
        std::vector<std::uint64_t> out;
        for (const auto& [key, chunk] : store_.occ_gpu_chunks) out.push_back(key);
        return out;
    }

    static Rgba at(const std::vector<std::uint8_t>& px, int w, int col, int gl_row) {
        const size_t i = (static_cast<size_t>(gl_row) * w + col) * 4;
        return {px[i], px[i + 1], px[i + 2], px[i + 3]};
    }

    static inline OccluderChunkStore store_;
    static inline OccluderLoopVars vars_;
    static inline AutoSnapGpu gpu_;
};

// ---- Chunk store ------------------------------------------------------------------------------

TEST_F(OccAutoSnapGl, ResetPatchAndDeleteKeepExactlyTheNamedChunks) {
    std::string log_text =
        apply(OccluderMode::reset, {{1, triangle()}, {2, triangle()}, {7, triangle()}}, 1);
    EXPECT_NE(log_text.find("Occluder GPU RESET applied: 3 chunks; total=3 triangles; revision=1"),
              std::string::npos)
        << log_text;
    EXPECT_EQ(keys(), (std::vector<std::uint64_t>{1, 2, 7}));
    const OccGpuChunk old1 = store_.occ_gpu_chunks.at(1);
    const OccGpuChunk old7 = store_.occ_gpu_chunks.at(7);

    // A reset naming only 7 deletes 1 and 2; 7 keeps its objects and takes the new mesh.
    std::vector<float> two(18, 0.0f);
    apply(OccluderMode::reset, {{7, verts(two)}}, 2);
    EXPECT_EQ(keys(), (std::vector<std::uint64_t>{7}));
    EXPECT_EQ(store_.occ_gpu_chunks.at(7).vertex_count, 6);
    EXPECT_EQ(store_.occ_gpu_chunks.at(7).vbo, old7.vbo);
    EXPECT_FALSE(glIsBuffer(old1.vbo));
    EXPECT_FALSE(glIsVertexArray(old1.vao));
    EXPECT_EQ(vars_.occ_revision_uploaded, 2);

    // A patch adds and replaces only its keys; an entry without vertices deletes its chunk.
    apply(OccluderMode::patch, {{2, triangle()}, {9, verts(std::vector<float>(4500 * 3, 1.0f))}},
          3);
    EXPECT_EQ(keys(), (std::vector<std::uint64_t>{2, 7, 9}));
    log_text = apply(OccluderMode::patch, {{2, verts({})}}, 4);
    EXPECT_EQ(keys(), (std::vector<std::uint64_t>{7, 9}));
    EXPECT_NE(log_text.find("Occluder GPU PATCH applied: 1 chunks; total=1,502 triangles; "
                            "revision=4"),
              std::string::npos)
        << log_text;

    // A reset whose one entry is empty leaves nothing to draw.
    log_text = apply(OccluderMode::reset, {{5, nullptr}}, 5);
    EXPECT_TRUE(store_.occ_gpu_chunks.empty());
    EXPECT_EQ(store_.total_occ_vertices(), 0);
    EXPECT_NE(log_text.find("Occluder GPU RESET applied: 1 chunks; total=0 triangles; revision=5"),
              std::string::npos)
        << log_text;
    // The depth pass is then skipped, and its line waits for a frame that has occluders.
    EXPECT_EQ(test::capture_log([&] { draw_occluder_depth(store_, glm::mat4(1.0f), vars_); }), "");
    EXPECT_TRUE(vars_.first_occ_draw);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(OccAutoSnapGl, FailedPacketKeepsWhatItChangedAndTheOldRevision) {
    apply(OccluderMode::reset, {{1, triangle()}}, 10);
    vars_.first_occ_draw = false;
    // Chunk 2 is not whole vertices: 1 is replaced before it fails, 3 is never reached.
    const std::string log_text = apply(
        OccluderMode::patch,
        {{1, verts(std::vector<float>(18, 0.0f))}, {2, verts({1, 2, 3, 4})}, {3, triangle()}}, 11);
    EXPECT_NE(log_text.find("V3.15.1 occluder GPU upload failure"), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("Trace"), std::string::npos) << log_text;
    EXPECT_EQ(log_text.find("PATCH applied"), std::string::npos) << log_text;
    EXPECT_EQ(keys(), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(store_.occ_gpu_chunks.at(1).vertex_count, 6);
    EXPECT_EQ(vars_.occ_revision_uploaded, 10);
    EXPECT_FALSE(vars_.first_occ_draw);
    apply(OccluderMode::reset, {}, 12);
}

// ---- Depth pass -------------------------------------------------------------------------------

TEST_F(OccAutoSnapGl, OccluderHidesExactlyThePointsBehindItFromColourAndIds) {
    constexpr int W = 64, H = 48;
    // Window position (col + 0.5, row + 0.5) at depth z, as world coordinates.
    auto point = [](int col, int row, float z) {
        return std::array<float, 3>{col + 0.5f - W / 2.0f, row + 0.5f - H / 2.0f, z};
    };
    struct P {
        int col, row;
        float z;
        bool visible;
    };
    // The occluder covers the left half (x < 0, columns below 32) at z = 5.
    const std::vector<P> pts = {
        {10, 10, 0.0f, false}, {20, 40, 0.0f, false}, {15, 25, 6.0f, true},  // in front of it
        {40, 10, 0.0f, true},  {50, 30, 0.0f, true},  {31, 20, 0.0f, false},
        {5, 35, 5.0f, true},  // on the surface: the offset pushes the occluder behind it
    };
    std::vector<float> pos, col;
    for (const P& p : pts) {
        for (float v : point(p.col, p.row, p.z)) pos.push_back(v);
        col.insert(col.end(), {0.2f, 0.4f, 0.6f});
    }
    CloudGpu cloud;
    test::capture_log([&] { cloud = upload_cloud(pos, col); });

    // Two triangles wound opposite ways: with culling off both faces must occlude.
    apply(OccluderMode::reset,
          {{3, verts({-40, -30, 5, 0, -30, 5, 0, 30, 5})},    // counter-clockwise from +z
           {4, verts({-40, -30, 5, -40, 30, 5, 0, 30, 5})}},  // clockwise from +z
          20);
    ASSERT_EQ(store_.total_occ_vertices(), 6);

    const glm::mat4 mvp = ortho_mvp(W, H);
    std::string log_text;
    for (int frame = 0; frame < 2; ++frame) {
        log_text += test::capture_log([&] {
            setup_frame_target(fb_, true, true, W, H);
            draw_occluder_depth(store_, mvp, vars_);
            draw_cloud(cloud, mvp, glm::mat4(1.0f), 1.0f);
        });
    }
    const std::string line = "Drawing chunked occlusion depth mesh: 2 triangles";
    EXPECT_NE(log_text.find(line), std::string::npos) << log_text;
    EXPECT_EQ(log_text.find(line), log_text.rfind(line)) << "logged more than once:\n" << log_text;

    const auto px = read_colours(W, H);
    const auto ids = read_ids(W, H);
    for (size_t i = 0; i < pts.size(); ++i) {
        const P& p = pts[i];
        SCOPED_TRACE("point at column " + std::to_string(p.col) + ", row " + std::to_string(p.row));
        const Rgba c = at(px, W, p.col, p.row);
        EXPECT_EQ(c.a, p.visible ? 255 : 0);
        EXPECT_EQ(ids[static_cast<size_t>(p.row) * W + p.col], p.visible ? i + 1 : 0u);
    }
    // The occluder itself leaves neither colour nor ids anywhere.
    int lit = 0, with_id = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        lit += px[i * 4 + 3] != 0;
        with_id += ids[i] != 0;
    }
    EXPECT_EQ(lit, 4);
    EXPECT_EQ(with_id, 4);

    // Colour writes and polygon offset are back to normal for what is drawn next.
    GLboolean mask[4] = {};
    glGetBooleani_v(GL_COLOR_WRITEMASK, 1, mask);
    EXPECT_TRUE(mask[0] && mask[1] && mask[2] && mask[3]);
    glGetBooleani_v(GL_COLOR_WRITEMASK, 0, mask);
    EXPECT_TRUE(mask[0] && mask[1] && mask[2] && mask[3]);
    EXPECT_FALSE(glIsEnabled(GL_POLYGON_OFFSET_FILL));

    // A new packet logs the line again at the next draw.
    apply(OccluderMode::patch, {{5, triangle()}}, 21);
    log_text = test::capture_log([&] { draw_occluder_depth(store_, mvp, vars_); });
    EXPECT_NE(log_text.find("Drawing chunked occlusion depth mesh: 3 triangles"), std::string::npos)
        << log_text;

    apply(OccluderMode::reset, {}, 22);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// ---- Hole disc and snap marker ----------------------------------------------------------------

class HoleAndMarker : public OccAutoSnapGl {
  protected:
    static constexpr int W = 160, H = 120;

    // A frame fully covered by opaque colour, as after a dense cloud.
    static void opaque_frame() {
        setup_frame_target(fb_, true, false, W, H);
        glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    }
};

TEST_F(HoleAndMarker, DiscIsTransparentAndRingIsOpenInTheMiddle) {
    opaque_frame();
    // The cursor at overlay (40, 30): the disc centre is window position (40, 120 - 30).
    const OverlayCursor cursor{40, 30};
    SnapVisual visual;
    visual.point = std::array<float, 3>{40.0f, -20.0f, 0.0f};  // window position (120, 40)
    visual.index = 3;
    draw_hole_and_marker(gpu_, W, H, ortho_mvp(W, H), true, cursor, visual);
    const auto px = read_colours(W, H);

    int hole = 0, ring = 0;
    for (int row = 0; row < H; ++row) {
        for (int c = 0; c < W; ++c) {
            const Rgba p = at(px, W, c, row);
            const double dh = std::hypot(c + 0.5 - 40.0, row + 0.5 - 90.0);
            const double dr = std::hypot(c + 0.5 - 120.0, row + 0.5 - 40.0);
            if (dh < 25.0) {
                ASSERT_EQ(p.r + p.g + p.b + p.a, 0) << "inside the disc at " << c << ", " << row;
                ++hole;
            } else if (dr >= 9.2 && dr <= 11.2) {
                ASSERT_TRUE(p.r == 255 && p.g == 0 && std::abs(p.b - 230) <= 1 && p.a == 255)
                    << "on the ring at " << c << ", " << row << ": " << p.r << " " << p.g << " "
                    << p.b << " " << p.a;
                ++ring;
            } else if (dh > 28.0 && (dr < 8.0 || dr > 12.5)) {
                // Untouched, the ring's open centre included.
                ASSERT_TRUE(p.r == 51 && p.g == 102 && p.b == 153 && p.a == 255)
                    << "untouched pixel at " << c << ", " << row;
            }
        }
    }
    EXPECT_GT(hole, 1800);  // about pi * 25^2
    EXPECT_GT(ring, 100);

    GLint src = 0, dst = 0;
    glGetIntegerv(GL_BLEND_SRC_RGB, &src);
    glGetIntegerv(GL_BLEND_DST_RGB, &dst);
    EXPECT_EQ(src, GL_SRC_ALPHA);
    EXPECT_EQ(dst, GL_ONE_MINUS_SRC_ALPHA);
    EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
}

TEST_F(HoleAndMarker, NothingIsDrawnWithAutoSnapOffOrOutsideTheFrame) {
    SnapVisual visual;
    visual.point = std::array<float, 3>{0.0f, 0.0f, 0.0f};  // as an explicit snap_pick leaves it
    opaque_frame();
    const auto before = read_colours(W, H);

    draw_hole_and_marker(gpu_, W, H, ortho_mvp(W, H), false, OverlayCursor{80, 60}, visual);
    EXPECT_EQ(read_colours(W, H), before);

    // With auto-snap on but the last cursor outside the frame and no snapped point: no disc.
    visual.clear();
    draw_hole_and_marker(gpu_, W, H, ortho_mvp(W, H), true, OverlayCursor{W, 0}, visual);
    draw_hole_and_marker(gpu_, W, H, ortho_mvp(W, H), true, OverlayCursor{0, H}, visual);
    draw_hole_and_marker(gpu_, W, H, ortho_mvp(W, H), true, std::nullopt, visual);
    EXPECT_EQ(read_colours(W, H), before);
}

}  // namespace
}  // namespace ovr
