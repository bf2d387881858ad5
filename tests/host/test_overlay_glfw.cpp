// The overlay steps that involve the GL context window: native handle, priming, attach in both
// modes, and alpha-mode placement through GLFW.
#include <epoxy/gl.h>
// epoxy's header first: GLFW must not pull in the system GL header.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/overlay.h"
#include "host/platform.h"
#include "render/gl.h"
#include "tests/support/log_capture.h"

// Last: Xlib defines macros (Bool, None, Status) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ovr::host {
namespace {

namespace pf = ovr::platform;

// Checks the overlay steps that need a live GL context window by running them and reading the
// result back, mostly through a second X connection. The fixture makes a hidden, transparent GLFW
// window for the overlay and a plain mapped X window, `host_`, that stands for the host
// application. Each test takes the native handle of the GLFW window, calls the overlay or platform
// functions with it, and compares log text, ownership, geometry or pixels with fixed values.
// Without a usable display the tests skip, but `TearDown` still runs and must cope with members
// that were never set.
class OverlayGlfw : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name) GTEST_SKIP() << "no X display: set DISPLAY (e.g. a private Xvfb)";
        if (!glfwInit()) GTEST_SKIP() << "GLFW cannot start on display " << name;
        // Hints must follow `glfwInit`, which sets them to their defaults, and precede the
        // window's creation, since they apply only to windows made later.
        glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
        glfwWindowHint(GLFW_ALPHA_BITS, 8);
        glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
        glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        window_ = glfwCreateWindow(320, 240, "overlay test", nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
        glfwMakeContextCurrent(window_);
        d_ = XOpenDisplay(nullptr);
        ASSERT_NE(d_, nullptr);
        pf::init();
        XSetWindowAttributes a{};
        a.background_pixel = 0x808080;
        host_ = XCreateWindow(d_, DefaultRootWindow(d_), 50, 50, 900, 700, 0, CopyFromParent,
                              InputOutput, CopyFromParent, CWBackPixel, &a);
        XMapWindow(d_, host_);
        // Xlib buffers requests, so without the sync another connection could name `host_` before
        // the server has created it.
        XSync(d_, False);
    }
    void TearDown() override {
        if (d_) {
            XDestroyWindow(d_, host_);
            XCloseDisplay(d_);
        }
        if (window_) glfwDestroyWindow(window_);
        glfwTerminate();
    }
    GLFWwindow* window_ = nullptr;
    Display* d_ = nullptr;
    Window host_ = 0;
};

TEST_F(OverlayGlfw, AlphaModeAttachPrimeAndPlace) {
    auto hwnd = pf::native_handle(window_);
    ASSERT_TRUE(hwnd);

    const test::LogCapture log;
    style_context_window(*hwnd, TransparencyMode::alpha);
    prime_zero_alpha(window_);
    // Alpha mode keeps using the context window, so the handle comes back unchanged; the layered
    // test below expects a different one.
    EXPECT_EQ(attach_overlay(TransparencyMode::alpha, *hwnd, host_), *hwnd);
    const std::string out = log.text();
    EXPECT_NE(out.find("Zero-alpha framebuffer primed before show"), std::string::npos) << out;
    EXPECT_NE(out.find("Native transparency after-owner: DWM="), std::string::npos) << out;
    EXPECT_NE(out.find("Overlay attached to SketchUp; alpha GLFW output active"), std::string::npos)
        << out;
    // X11 keeps the owner in the WM_TRANSIENT_FOR property, which any connection can read.
    Window owner = 0;
    ASSERT_TRUE(XGetTransientForHint(d_, static_cast<Window>(*hwnd), &owner));
    EXPECT_EQ(owner, host_);

    bool recenter = true;
    OverlayWindows windows{TransparencyMode::alpha, *hwnd, window_};
    place(OverlayRect{120, 140, 400, 300, std::nullopt}, windows, [&] { recenter = false; });
    EXPECT_FALSE(recenter);
    EXPECT_TRUE(pf::window_is_visible(*hwnd));
    EXPECT_EQ(pf::client_rect_screen(*hwnd), (Rect{120, 140, 400, 300}));
    int w = 0, h = 0;
    glfwGetWindowSize(window_, &w, &h);
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 300);
}

TEST_F(OverlayGlfw, LayeredAttachMakesAnOwnedWindowAndFailuresOnlyWarn) {
    auto hwnd = pf::native_handle(window_);
    ASSERT_TRUE(hwnd);
    const test::LogCapture log;
    WindowHandle layered = attach_overlay(TransparencyMode::layered, *hwnd, host_);
    // A window that is gone: the alpha attach cannot own it, warns and keeps the handle.
    Window gone = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 10, 10, 0, 0, 0);
    // The server must have handled the destroy before the attach names this id, or the expected
    // BadWindow might not occur.
    XDestroyWindow(d_, gone);
    XSync(d_, False);
    EXPECT_EQ(attach_overlay(TransparencyMode::alpha, gone, host_), WindowHandle{gone});
    const std::string out = log.text();

    EXPECT_NE(layered, *hwnd);
    EXPECT_NE(out.find("Pure Win32 layered output HWND=" + std::to_string(layered) +
                       " owner=" + std::to_string(host_)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Overlay attached to SketchUp; pure layered output active"),
              std::string::npos);
    EXPECT_NE(out.find("Owner window setup warning: X11: Failed to make window " +
                       std::to_string(gone) + " owned by"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("BadWindow"), std::string::npos) << out;
    // The fixture does not know this window, so the test destroys it itself.
    pf::destroy_window(layered);
}

// When the layered window cannot be made, the context window carries the layered surface.
TEST_F(OverlayGlfw, ContextWindowCanCarryTheLayeredSurface) {
    auto hwnd = pf::native_handle(window_);
    ASSERT_TRUE(hwnd);
    pf::LayeredSurface surface(*hwnd);
    surface.resize(8, 4);
    for (int i = 0; i < 8 * 4; ++i) {
        std::uint8_t* px = surface.pixels() + i * 4;
        // All pixels are equal, so row order cannot matter here. The bytes run blue, green, red,
        // alpha: 10, 20 and 30 are 0x0a, 0x14 and 0x1e, which read back as 0x1e140a.
        px[0] = 10, px[1] = 20, px[2] = 30, px[3] = 255;
    }
    surface.update(600, 500);
    EXPECT_TRUE(surface.shown());
    EXPECT_TRUE(pf::window_is_visible(*hwnd));
    EXPECT_EQ(pf::client_rect_screen(*hwnd), (Rect{600, 500, 8, 4}));
    // XGetImage needs a viewable window, and this one was created hidden, so the read must come
    // after `update` has shown it.
    XImage* img = XGetImage(d_, static_cast<Window>(*hwnd), 0, 0, 8, 4, AllPlanes, ZPixmap);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(XGetPixel(img, 3, 2) & 0xffffff, 0x1e140aul);
    XDestroyImage(img);
}

}  // namespace
}  // namespace ovr::host
