// Draws a handful of points into the snap framebuffer of a hidden GLFW context and reads back
// colours, ids and picks. Needs an X display; skipped without one.
#include "render/gl.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glm/vec4.hpp>

#include "base/error.h"
#include "control/decode.h"
#include "control/udp.h"
#include "render/shaders.h"
#include "render/snap.h"
#include "render/transforms.h"
#include "tests/support/gl_fixture.h"
#include "tests/support/log_capture.h"

namespace ovr {
namespace {

// Five known points with hand-computed pixels serve as the fixed reference for the drawing and
// pick tests. The suite uploads them once into a shared cloud; a test then draws a frame, which
// sets up the target and its matrices, and reads that frame back or answers a pick from it. A
// point's place in the list ties everything together: it gives its position, its colour and its
// id, which is the index plus one because 0 means no point. GL rows count from the bottom and pick
// coordinates from the top, so row r is asked for as y = 47 - r.
constexpr int W = 64, H = 48;

// A camera where one world unit is one pixel: orthographic, 48 units high, viewport 64 x 48,
// looking down -z with y up. The transform moves the cloud 10 units along x.
constexpr const char* CAMERA = R"({"eye": [0, 0, 10], "target": [0, 0, 0], "up": [0, 1, 0],
    "perspective": false, "ortho_height": 48, "vpwidth": 64, "vpheight": 48})";
// The shift keeps cloud space and world space apart, so a step that forgets the model matrix lands
// 10 pixels off and fails.
constexpr const char* TRANSFORM = R"({"tx": 10})";

// Two points may not share a pixel, and they need room around them, since the tests count the
// pixels that carry an id.
struct TestPoint {
    int col, gl_row;  // the pixel it is meant to land on
    std::array<float, 3> colour;
    std::array<int, 3> expected;  // RGB on 8 bits
};

// Cloud-space coordinates that land on the centre of pixel (col, gl_row) after the +10 shift.
// A snap_pick datagram's request, decoded as the control listener does, from 127.0.0.1:port.
SnapRequest pick(std::string_view members, int port) {
    return decode_snap_request(Json::parse(members), "127.0.0.1", port);
}

// Undoes the camera and the shift. For pixel (40, 10): x = 40.5 - 32 - 10 = -1.5 and y = 10.5 - 24
// = -13.5; the transform then brings x to 8.5, which is 40.5 pixels from the left edge. The half
// pixel keeps the point off a pixel border, where rounding could pick either side.
std::array<float, 3> cloud_pos(int col, int gl_row) {
    return {col + 0.5f - W / 2.0f - 10.0f, gl_row + 0.5f - H / 2.0f, 0.0f};
}

// The order matters: tests name points by index, such as 2 for (40, 10), and expect ids one
// higher. The logged count of 5 and the pixel totals depend on the length too.
const std::vector<TestPoint>& test_points() {
    static const std::vector<TestPoint> pts = {
        {5, 5, {1.0f, 0.0f, 1.0f}, {255, 1, 255}},               // pure magenta is nudged
        {20, 30, {254.0f / 255.0f, 0.0f, 1.0f}, {254, 0, 255}},  // one step off: unchanged
        {40, 10, {0.2f, 0.4f, 0.6f}, {51, 102, 153}},
        {33, 20, {0.999f, 0.001f, 0.999f}, {255, 1, 255}},  // rounds to magenta
        {60, 40, {2.0f, -1.0f, 0.25f}, {255, 0, 64}},       // clamped to 0..1
    };
    return pts;
}

class RenderGl : public test::GlFixture {
  protected:
    static void SetUpTestSuite() {
        // The upload runs as a hook of the fixture's set-up, and its "GPU buffers ready" line is
        // expected in the set-up log along with the context's own lines.
        set_up_gl({.after = [] { cloud_ = upload_cloud(positions(), colours()); }});
    }

    static std::vector<float> positions() {
        std::vector<float> out;
        for (const TestPoint& p : test_points())
            for (float v : cloud_pos(p.col, p.gl_row)) out.push_back(v);
        return out;
    }
    static std::vector<float> colours() {
        std::vector<float> out;
        for (const TestPoint& p : test_points())
            out.insert(out.end(), p.colour.begin(), p.colour.end());
        return out;
    }

    // The model matrix is kept apart from mvp, so callers apply both, as in mvp * model *
    // position.
    static FrameMatrices matrices() {
        return derive_frame_matrices(decode_host_camera(Json::parse(CAMERA)), 1.0, W, H,
                                     decode_model_transform(Json::parse(TRANSFORM)));
    }

    // Draws the cloud as a snap frame in layered mode, the way the main loop does.
    static void draw_snap_frame(float point_size) {
        // The target has to be set up again before each pick through answer_snap_request, because
        // answering changes the framebuffer bindings and draw buffers.
        setup_frame_target(fb_, true, true, W, H);
        const FrameMatrices m = matrices();
        draw_cloud(cloud_, m.mvp, m.model, point_size);
    }

    // Shared by the whole suite, so a test must not alter its buffers.
    static inline CloudGpu cloud_;
};

TEST_F(RenderGl, ContextSetUpLogsItsLines) {
    EXPECT_NE(setup_log_.find("Initializing GLFW\n"), std::string::npos) << setup_log_;
    EXPECT_NE(setup_log_.find("OpenGL vendor="), std::string::npos);
    EXPECT_NE(setup_log_.find("OpenGL renderer="), std::string::npos);
    EXPECT_NE(setup_log_.find("OpenGL version="), std::string::npos);
    EXPECT_NE(setup_log_.find("GLFW window created\n"), std::string::npos);
    EXPECT_NE(setup_log_.find("Hidden GLFW context HWND=" + std::to_string(ctx_.handle) + "\n"),
              std::string::npos);
    EXPECT_NE(ctx_.handle, 0u);
    EXPECT_NE(setup_log_.find("Framebuffer transparency diagnostic: mode=layered, "
                              "GLFW_TRANSPARENT_FRAMEBUFFER=0, GL_ALPHA_BITS="),
              std::string::npos);
    EXPECT_NE(setup_log_.find("V3.15.1 GPU buffers ready: 5 points\n"), std::string::npos);
}

TEST_F(RenderGl, EveryProgramCompilesAndErrorsCarryTheInfoLog) {
    const std::pair<const char*, const char*> sources[] = {{VERT, FRAG},
                                                           {OCC_VERT, OCC_FRAG},
                                                           {HOLE_VERT, HOLE_FRAG},
                                                           {SNAP_MARKER_VERT, SNAP_MARKER_FRAG}};
    for (const auto& [vs, fs] : sources) {
        // Starting from 0 makes a throw show up in the next check too, and glDeleteProgram ignores
        // 0.
        GLuint prog = 0;
        EXPECT_NO_THROW(prog = make_program_from(vs, fs));
        EXPECT_NE(prog, 0u);
        glDeleteProgram(prog);
    }
    try {
        // The undeclared name can reach the message through the compiler's log or the source,
        // while the version line shows that the source is quoted.
        shader("#version 330 core\nvoid main() { undeclared_thing = 1.0; }\n", GL_FRAGMENT_SHADER);
        ADD_FAILURE() << "a broken shader compiled";
    } catch (const Error& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("undeclared_thing"), std::string::npos) << msg;
        EXPECT_NE(msg.find("#version 330 core"), std::string::npos) << msg;
    }
}

TEST_F(RenderGl, SnapFrameWritesColoursAndIdsWherePredicted) {
    draw_snap_frame(0.5f);  // below 1: drawn at 1, so each point is exactly one pixel
    ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // llvmpipe would clamp a smaller size to 1 anyway, so also look at what the program was given.
    GLfloat size = 0;
    glGetUniformfv(cloud_.program, glGetUniformLocation(cloud_.program, "u_point_size"), &size);
    EXPECT_EQ(size, 1.0f);
    const std::vector<std::uint8_t> px = read_colours(W, H);
    const std::vector<std::uint32_t> ids = read_ids(W, H);

    const FrameMatrices m = matrices();
    const std::vector<float> pos = positions();
    for (size_t i = 0; i < test_points().size(); ++i) {
        const TestPoint& p = test_points()[i];
        // Predict the pixel from the matrices: clip -> NDC -> window.
        const glm::vec4 clip =
            m.mvp * m.model * glm::vec4(pos[i * 3], pos[i * 3 + 1], pos[i * 3 + 2], 1);
        // For point 2, clip.x / clip.w is 8.5 / 32 = 0.265625, and 1.265625 * 0.5 * 64 = 40.5, so
        // the floor gives column 40.
        const int col = static_cast<int>(std::floor((clip.x / clip.w + 1.0f) * 0.5f * W));
        const int row = static_cast<int>(std::floor((clip.y / clip.w + 1.0f) * 0.5f * H));
        ASSERT_EQ(col, p.col) << "point " << i;
        ASSERT_EQ(row, p.gl_row) << "point " << i;
        // Both read-backs are row by row from the bottom: pixel (40, 10) is at 10 * 64 + 40 = 680,
        // and its RGBA bytes start at 2720.
        const size_t at = static_cast<size_t>(row * W + col);
        EXPECT_EQ(ids[at], i + 1) << "point " << i;
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(px[at * 4 + c], p.expected[c]) << "point " << i << " channel " << c;
        EXPECT_EQ(px[at * 4 + 3], 255) << "point " << i;
    }
    // Counting over the whole frame shows that nothing else was written and that the background
    // was cleared to id 0 and alpha 0.
    int id_pixels = 0, opaque_pixels = 0;
    for (std::uint32_t id : ids) id_pixels += id != 0;
    for (size_t k = 0; k < px.size(); k += 4) opaque_pixels += px[k + 3] != 0;
    EXPECT_EQ(id_pixels, 5);
    EXPECT_EQ(opaque_pixels, 5);
}

TEST_F(RenderGl, PointSizeThreeCoversThreeByThree) {
    draw_snap_frame(3.0f);
    const std::vector<std::uint32_t> ids = read_ids(W, H);
    int pixels = 0;
    // Id 3 is point 2, which covers columns 39 to 41 and rows 9 to 11, clear of the frame's edges
    // and of the other points.
    for (std::uint32_t id : ids) pixels += id == 3;
    EXPECT_EQ(pixels, 9);
}

TEST_F(RenderGl, PickHitsMissesAndFailures) {
    draw_snap_frame(1.0f);
    const std::vector<float> pos = positions();
    const FrameMatrices m = matrices();
    std::vector<std::pair<SnapResult, ReplyAddress>> sent;
    auto sender = [&](const SnapResult& r, const ReplyAddress& a) { sent.emplace_back(r, a); };
    SnapVisual visual;
    // One limiter serves the whole test, and time is passed in by hand, so the failure at 0.0
    // still counts in the flood at 0.5.
    LogRateLimit failures(3, 1.0);

    // Point 2 sits at GL (40, 10) = overlay (40, 37); the cursor is two pixels to its right.
    answer_snap_request(pick(R"({"request_id": "7", "x": 42.4, "y": 37, "radius_px": 3})", 17896),
                        fb_, true, W, H, pos, m.model, visual, sender, failures, 0.0);
    ASSERT_EQ(sent.size(), 1u);
    const SnapResult& hit = sent[0].first;
    EXPECT_EQ(sent[0].second.port, 17896);
    // The id was sent as the string "7" and comes back as a number; likewise the cursor's 42.4
    // comes back as 42.
    EXPECT_EQ(hit.request_id, 7);
    EXPECT_TRUE(hit.hit);
    EXPECT_EQ(hit.index, 2);
    EXPECT_FLOAT_EQ(hit.point[0], pos[6] + 10.0f);  // the model transform is applied
    EXPECT_FLOAT_EQ(hit.point[1], pos[7]);
    EXPECT_FLOAT_EQ(hit.point[2], pos[8]);
    EXPECT_EQ(hit.cursor_x, 42.0);
    EXPECT_EQ(hit.cursor_y, 37.0);
    ASSERT_TRUE(visual.point.has_value());
    for (int i = 0; i < 3; ++i) EXPECT_EQ((*visual.point)[i], hit.point[i]);
    EXPECT_EQ(visual.index, 2);

    // Layered restore: the snap framebuffer stays bound, drawing to attachment 0 only, blending on.
    GLint bound = 0, buf1 = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
    glGetIntegerv(GL_DRAW_BUFFER1, &buf1);
    EXPECT_EQ(static_cast<GLuint>(bound), fb_.snap_fbo);
    EXPECT_EQ(buf1, GL_NONE);
    EXPECT_TRUE(glIsEnabled(GL_BLEND));

    // A miss answers hit=false and clears the last snapped point.
    draw_snap_frame(1.0f);
    // Overlay y = 5 is GL row 42, and no point lies within two pixels of column 30 there.
    answer_snap_request(pick(R"({"request_id": 8, "x": 30, "y": 5, "radius_px": 2})", 5), fb_, true,
                        W, H, pos, m.model, visual, sender, failures, 0.0);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[1].first.hit);
    EXPECT_EQ(sent[1].first.request_id, 8);
    EXPECT_FALSE(visual.point.has_value());
    EXPECT_EQ(visual.index, -1);

    // A bad member sends nothing, clears the point and leaves the default framebuffer bound.
    draw_snap_frame(1.0f);
    // The miss above has already cleared the point, so a made-up one is planted to make the
    // clearing visible.
    visual.point = std::array<float, 3>{1, 2, 3};
    visual.index = 4;
    const std::string out = test::capture_log([&] {
        answer_snap_request(pick(R"({"x": null})", 5), fb_, true, W, H, pos, m.model, visual,
                            sender, failures, 0.0);
    });
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_NE(out.find("V3.15.9 snap readback failure\n"), std::string::npos) << out;
    EXPECT_NE(out.find("member 'x' is not a number: null"), std::string::npos) << out;
    EXPECT_FALSE(visual.point.has_value());
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 0);

    // A host that keeps sending bad picks: three failures a second are logged, then a count.
    const std::string flood = test::capture_log([&] {
        for (int i = 0; i < 4; ++i) {
            draw_snap_frame(1.0f);
            answer_snap_request(pick(R"({"x": null})", 5), fb_, true, W, H, pos, m.model, visual,
                                sender, failures, 0.5);
        }
        // Of three lines allowed in the second, the failure at 0.0 used one, so two of these four
        // are shown and the flush at 1.5 reports the other two.
        failures.flush(1.5);
    });
    std::size_t shown = 0;
    // The search text ends in a newline right after "failure", which leaves out the summary line
    // with its "(2 more not shown)".
    for (std::size_t at = 0; (at = flood.find("snap readback failure\n", at)) != std::string::npos;
         ++at)
        ++shown;
    EXPECT_EQ(shown, 2u) << flood;
    EXPECT_NE(flood.find("V3.15.9 snap readback failure (2 more not shown)"), std::string::npos)
        << flood;
}

TEST_F(RenderGl, PickReadsIntoClientMemoryWithAPackBufferBound) {
    draw_snap_frame(1.0f);
    GLuint pbo = 0;
    glGenBuffers(1, &pbo);
    // With a pack buffer bound, glReadPixels takes its pointer as an offset into that buffer, so
    // the pick has to unbind it for its read and bind it again afterwards.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
    glBufferData(GL_PIXEL_PACK_BUFFER, W * H * 4, nullptr, GL_STREAM_READ);
    SnapVisual visual;
    const FrameMatrices m = matrices();
    const SnapResult r = snap_pick(pick(R"({"x": 5, "y": 42, "radius_px": 1})", 5), W, H,
                                   positions(), m.model, visual);
    EXPECT_TRUE(r.hit);
    EXPECT_EQ(r.index, 0);
    GLint still = 0;
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &still);
    EXPECT_EQ(static_cast<GLuint>(still), pbo);  // put back as it was
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glDeleteBuffers(1, &pbo);
}

TEST_F(RenderGl, ResizingKeepsIdsAligned) {
    fb_.ensure_snap_fbo(200, 100);
    EXPECT_EQ(fb_.width(), 200);
    // Sizes below 1 are raised to 1, since a framebuffer attachment cannot have a zero or negative
    // size.
    fb_.ensure_snap_fbo(0, -5);
    EXPECT_EQ(fb_.width(), 1);
    EXPECT_EQ(fb_.height(), 1);
    draw_snap_frame(1.0f);  // back to W x H
    EXPECT_EQ(fb_.width(), W);
    // Pixel (5, 5) belongs to the first point, so its id is 1.
    EXPECT_EQ(read_ids(W, H)[static_cast<size_t>(5 * W + 5)], 1u);
}

TEST_F(RenderGl, AlphaModeCopiesTheSnapFrameToTheWindow) {
    ContextWindow alpha;
    std::string log_text;
    try {
        log_text =
            test::capture_log([&] { alpha = create_context_window("alpha", test_native_handle); });
    } catch (...) {
        FAIL() << format_trace(std::current_exception());
    }
    EXPECT_NE(log_text.find("Framebuffer transparency diagnostic: mode=alpha"), std::string::npos);
    {
        // The inner block ends the lives of the cloud and the framebuffer before the window, and
        // with it their context, is destroyed.
        const CloudGpu cloud = upload_cloud(positions(), colours());
        SnapFramebuffer fb;
        fb.create();
        set_default_gl_state();
        setup_frame_target(fb, false, true, W, H);
        const FrameMatrices m = matrices();
        draw_cloud(cloud, m.mvp, m.model, 1.0f);
        SnapVisual visual;
        int replies = 0;
        LogRateLimit failures;
        answer_snap_request(
            pick(R"({"x": 20, "y": 17})", 1), fb, false, W, H, positions(), m.model, visual,
            [&](const SnapResult& r, const ReplyAddress&) {
                // The count proves that the callback ran; without it, the checks inside could be
                // skipped unnoticed.
                ++replies;
                EXPECT_TRUE(r.hit);
                EXPECT_EQ(r.index, 1);
            },
            failures, 0.0);
        EXPECT_EQ(replies, 1);
        GLint bound = -1;
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
        EXPECT_EQ(bound, 0);
        std::array<std::uint8_t, 4> px{};
        // Nothing here swaps buffers, so the copied frame is still in the back buffer. The read
        // uses GL rows, hence 30 where the pick asked for 17.
        glReadBuffer(GL_BACK);
        glReadPixels(20, 30, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        EXPECT_EQ(px[0], 254);
        EXPECT_EQ(px[1], 0);
        EXPECT_EQ(px[2], 255);
    }
    glfwDestroyWindow(alpha.window);
}

TEST_F(RenderGl, MissingNativeHandleIsFatal) {
    // The starting text makes a call that does not throw fail the comparison with a readable
    // message.
    std::string error = "no error";
    test::capture_log([&] {
        try {
            create_context_window("layered",
                                  [](GLFWwindow*) { return std::optional<std::uintptr_t>(); });
        } catch (const Error& e) {
            error = e.what();
        }
    });
    EXPECT_EQ(error, "Native window handle unavailable for the GLFW context window");
}

}  // namespace
}  // namespace ovr
