// The presenter against real GL and a real layered window: known patterns drawn into the snap
// framebuffer are presented and read back from the window with XGetImage. Needs an X display
// (Xvfb with Mesa's llvmpipe will do) with a 32-bit visual; skipped otherwise.
#include "present/layered_presenter.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "host/platform.h"
#include "render/gl.h"
#include "render/snap.h"
#include "tests/support/gl_fixture.h"
#include "tests/support/log_capture.h"

// Last: Xlib defines macros (Bool, None, Status) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ovr {
namespace {

namespace pf = ovr::platform;

// An opaque block in GL coordinates (row 0 at the bottom), colour as 8-bit RGB.
struct Block {
    int x, y, w, h;
    std::uint8_t r, g, b;
};

// Opaque blocks on a transparent background. The corner blocks cover the first and last pixels
// (both alpha samples 255, the three between them 0); the tag block's colour tells frames apart.
std::vector<Block> pattern(int tag, int w, int h) {
    return {
        {0, 0, 16, 8, 255, 0, 0},
        {w - 10, h - 6, 10, 6, 0, 255, 0},
        {20, 14, 12, 10, static_cast<std::uint8_t>(tag * 40), 30, 200},
    };
}

// The pixel a window shows for the pattern at (col, top-down row ty), as X's 0xAARRGGBB.
std::uint32_t expected_pixel(const std::vector<Block>& blocks, int col, int ty, int h) {
    const int row = h - 1 - ty;
    std::uint32_t px = 0;  // transparent black
    for (const Block& b : blocks) {
        if (col >= b.x && col < b.x + b.w && row >= b.y && row < b.y + b.h)
            px = 0xff000000u | (std::uint32_t{b.r} << 16) | (std::uint32_t{b.g} << 8) | b.b;
    }
    return px;
}

class PresentGl : public test::GlFixture {
  protected:
    static void SetUpTestSuite() {
        set_up_gl({.native_handle = pf::native_handle,
                   .before = [] { pf::init(); },
                   .after = [] { window_ = pf::create_layered_window(ctx_.handle); }});
        if (have_display()) display_ = XOpenDisplay(nullptr);
    }
    static void TearDownTestSuite() {
        if (window_) pf::destroy_window(window_);
        if (display_) XCloseDisplay(display_);
    }

    void SetUp() override {
        GlFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NE(display_, nullptr);
        XWindowAttributes a{};
        ASSERT_TRUE(XGetWindowAttributes(display_, static_cast<Window>(window_), &a));
        if (a.depth != 32) GTEST_SKIP() << "the X server offers no 32-bit visual for alpha";
    }

    // Clears the snap framebuffer at w x h to transparent black and paints the blocks, leaving it
    // bound for reading with colour attachment 0 selected, as the main loop does before presenting.
    static void draw(const std::vector<Block>& blocks, int w, int h) {
        fb_.ensure_snap_fbo(w, h);
        glBindFramebuffer(GL_FRAMEBUFFER, fb_.snap_fbo);
        glDrawBuffer(GL_COLOR_ATTACHMENT0);
        glViewport(0, 0, w, h);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glEnable(GL_SCISSOR_TEST);
        for (const Block& b : blocks) {
            glScissor(b.x, b.y, b.w, b.h);
            glClearColor(b.r / 255.0f, b.g / 255.0f, b.b / 255.0f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
        }
        glDisable(GL_SCISSOR_TEST);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fb_.snap_fbo);
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }

    // Checks every pixel of the window against the pattern; reports the first few mismatches.
    static void expect_window_shows(const std::vector<Block>& blocks, int w, int h,
                                    const std::string& what) {
        SCOPED_TRACE(what);
        XImage* img =
            XGetImage(display_, static_cast<Window>(window_), 0, 0, static_cast<unsigned>(w),
                      static_cast<unsigned>(h), AllPlanes, ZPixmap);
        ASSERT_NE(img, nullptr);
        int mismatches = 0;
        for (int ty = 0; ty < h; ++ty) {
            for (int col = 0; col < w; ++col) {
                const std::uint32_t got = static_cast<std::uint32_t>(XGetPixel(img, col, ty));
                const std::uint32_t want = expected_pixel(blocks, col, ty, h);
                if (got != want && mismatches++ < 3) {
                    ADD_FAILURE() << "pixel (" << col << ", " << ty << ") = " << std::hex << got
                                  << ", want " << want;
                }
            }
        }
        XDestroyImage(img);
        EXPECT_EQ(mismatches, 0);
    }

    static inline pf::WindowHandle window_ = 0;
    static inline Display* display_ = nullptr;
};

// Clocks the test sets by hand; every monotonic read also moves it on by `mono_step`, so each
// timed step of a present measures exactly one step.
struct FakeClocks {
    double wall = 1000.0;
    double mono = 0.0;
    double mono_step = 0.0;
    PresenterClocks clocks() {
        return {[this] { return wall; },
                [this] {
                    const double t = mono;
                    mono += mono_step;
                    return t;
                }};
    }
};

constexpr int AW = 64, AH = 48;  // size A
constexpr int BW = 40, BH = 72;  // size B

TEST_F(PresentGl, FirstPresentLogsBuffersResizeAndStatisticsAndShowsTheFrame) {
    FakeClocks fake;
    LayeredPresenter p(window_, fake.clocks());
    fake.mono = 1.0;
    fake.mono_step = 0.001;
    EXPECT_FALSE(p.surface->shown());

    const auto frame = pattern(1, AW, AH);
    draw(frame, AW, AH);
    test::LogCapture captured;
    p.present(120, 90, AW, AH);
    const std::vector<std::string> log = captured.lines();

    ASSERT_EQ(log.size(), 3u);
    EXPECT_NE(log[0].find("V3.15.9 async readback: 2 PBOs x 0.0 MiB allocated"), std::string::npos)
        << log[0];
    EXPECT_NE(log[1].find("Layered DIB resized to 64x48 (0.0 MiB)"), std::string::npos) << log[1];
    // One millisecond per timed step; the interval is 1.004 s long (construction at 0.0, the
    // statistics read at 1.004 after four timed reads).
    EXPECT_NE(log[2].find("Layered present frames=1; fps=1.0; avg_mapcopy=1.00ms; "
                          "avg_ULW=1.00ms; alpha_samples=[255, 0, 0, 0, 255]"),
              std::string::npos)
        << log[2];
    EXPECT_TRUE(p.shown);
    EXPECT_TRUE(p.surface->shown());
    EXPECT_EQ(pf::window_rect(window_), (pf::Rect{120, 90, AW, AH}));
    expect_window_shows(frame, AW, AH, "first frame, no lag");
    p.close();
}

TEST_F(PresentGl, SteadyStateIsOneFrameLateAndEachNewSizeIsShownAtOnce) {
    LayeredPresenter p(window_);
    struct Step {
        int w, h, tag, shown_tag;
        const char* what;
    };
    const Step steps[] = {
        {AW, AH, 1, 1, "A: first frame shown at once"},
        {AW, AH, 2, 1, "A: second frame shows the first"},
        {AW, AH, 3, 2, "A: third frame shows the second"},
        {BW, BH, 4, 4, "B: first frame at a new size shown at once"},
        {BW, BH, 5, 4, "B: second frame shows the first"},
        {AW, AH, 6, 6, "A again: shown at once"},
        {AW, AH, 7, 6, "A again: one frame late"},
    };
    test::LogCapture captured;
    for (const Step& s : steps) {
        draw(pattern(s.tag, s.w, s.h), s.w, s.h);
        p.present(50, 60, s.w, s.h);
        expect_window_shows(pattern(s.shown_tag, s.w, s.h), s.w, s.h, s.what);
    }
    const std::string log = captured.text();
    int resizes = 0;
    for (const std::string& line : captured.lines())
        if (line.find("Layered DIB resized to ") != std::string::npos) ++resizes;
    EXPECT_EQ(resizes, 3) << log;
    EXPECT_NE(log.find("Layered DIB resized to 40x72 (0.0 MiB)"), std::string::npos);
    EXPECT_EQ(p.frames, 7);
    p.close();
    EXPECT_TRUE(p.pbos.empty());
    p.close();  // a second close is harmless
}

TEST_F(PresentGl, StatisticsLineFollowsTheWallClockGate) {
    FakeClocks fake;
    LayeredPresenter p(window_, fake.clocks());
    fake.mono = 1.0;
    fake.mono_step = 0.001;
    const auto transparent = std::vector<Block>{};
    draw(transparent, AW, AH);
    test::LogCapture captured;
    p.present(0, 0, AW, AH);  // frame 1 always logs
    for (int i = 0; i < 4; ++i) {
        fake.wall += 1.25;  // exactly 5.0 s after frame 1 by frame 5: not yet
        p.present(0, 0, AW, AH);
    }
    fake.wall += 0.5;
    fake.mono = 11.0;
    p.present(0, 0, AW, AH);  // frame 6: 5.5 s since the last line
    const std::vector<std::string> log = captured.lines();
    ASSERT_EQ(log.size(), 4u);  // buffers, resize, frame 1, frame 6
    EXPECT_NE(log[2].find("frames=1;"), std::string::npos) << log[2];
    // A fully transparent frame samples all zeros; five frames over 10.0 monotonic seconds
    // (from the read at 1.004 to the one at 11.004).
    EXPECT_NE(log[3].find("Layered present frames=6; fps=0.5; avg_mapcopy=1.00ms; "
                          "avg_ULW=1.00ms; alpha_samples=[0, 0, 0, 0, 0]"),
              std::string::npos)
        << log[3];
    EXPECT_EQ(p.last_fps_frames, 6);
    EXPECT_DOUBLE_EQ(p.last_log, fake.wall);
    p.close();
}

// A failed step throws and the next present recovers: a failed bitmap creation leaves no bitmap
// behind, and a buffer that cannot be mapped fails only the frame that copies it.
TEST_F(PresentGl, FailuresThrowAndTheNextPresentRecovers) {
    LayeredPresenter p(window_);
    test::LogCapture captured;
    // Wider than the window system allows: the bitmap cannot be made.
    EXPECT_THROW(p.present(0, 0, 40000, 8), Error);
    EXPECT_EQ(p.pixels(), nullptr);
    EXPECT_EQ(p.size, (PresentSize{0, 0}));

    const auto frame = pattern(2, AW, AH);
    draw(frame, AW, AH);
    p.present(10, 10, AW, AH);
    expect_window_shows(frame, AW, AH, "after a failed resize");

    // Someone else holds buffer 1 mapped: the frame that must copy it fails with the mapping
    // error and leaves no pixel-pack buffer bound.
    const GLuint held = p.pbos[1];
    glBindBuffer(GL_PIXEL_PACK_BUFFER, held);
    ASSERT_NE(glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, 16, GL_MAP_READ_BIT), nullptr);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    p.present(10, 10, AW, AH);  // writes 1 (refused by GL, nothing copied from it), copies 0
    try {
        p.present(10, 10, AW, AH);  // writes 0, copies 1
        ADD_FAILURE() << "expected a mapping failure";
    } catch (const Error& e) {
        // The reason GL gives: the buffer is already mapped.
        EXPECT_STREQ(e.what(), "glMapBufferRange returned NULL: GL error 0x502");
    }
    GLint bound = -1;
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 0);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, held);
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    while (glGetError() != GL_NO_ERROR) {
    }

    const auto next = pattern(5, AW, AH);
    draw(next, AW, AH);
    p.present(10, 10, AW, AH);
    p.present(10, 10, AW, AH);
    expect_window_shows(next, AW, AH, "after the mapping failure");
    p.close();
}

}  // namespace
}  // namespace ovr
