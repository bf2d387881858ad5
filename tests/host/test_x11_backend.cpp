// The X11 backend against real windows on an X server (run under Xvfb, no window manager). The
// test makes its own windows on its own connection, as the host application would.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/host.h"
#include "host/overlay.h"
#include "host/platform.h"

// Last: Xlib defines macros (Bool, None, Status) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

namespace ovr::host {
namespace {

namespace pf = ovr::platform;

// Runs the X11 backend against real windows and reads the outcome back from the server, so the
// checks do not rest on the backend's word alone. The fixture creates windows on its own Xlib
// connection and syncs after its requests, because changes still buffered here would be unseen by
// other connections. `make_window` records what it creates in `made_`, which `TearDown` destroys.
// A test that has the backend create a window adds it to that list, and one that destroys a window
// early takes it off.
class X11Backend : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name) GTEST_SKIP() << "no X display: set DISPLAY (e.g. a private Xvfb)";
        d_ = XOpenDisplay(nullptr);
        if (!d_) GTEST_SKIP() << "cannot open X display " << name;
        root_ = DefaultRootWindow(d_);
        pf::init();
    }
    void TearDown() override {
        if (!d_) return;
        // Children come after their parents in `made_`. Destroying a parent also destroys its
        // children, so going forward would name dead windows and raise BadWindow.
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) XDestroyWindow(d_, *it);
        XCloseDisplay(d_);
    }

    // A `parent` of 0 means the root, and `x` and `y` are relative to the parent. The border is 0,
    // so position and size need no correction for it in the expected rectangles.
    Window make_window(int x, int y, int w, int h, Window parent = 0, long event_mask = 0,
                       bool map = true) {
        XSetWindowAttributes a{};
        a.background_pixel = 0x406080;
        a.event_mask = event_mask;
        Window win = XCreateWindow(d_, parent ? parent : root_, x, y, w, h, 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &a);
        if (map) XMapWindow(d_, win);
        XSync(d_, False);
        made_.push_back(win);
        return win;
    }
    void set_pid(Window w, unsigned long pid) {
        Atom a = XInternAtom(d_, "_NET_WM_PID", False);
        // Xlib takes format 32 data as an array of C longs, even where a long has 64 bits; a
        // 32-bit pid variable would then be read past its end.
        XChangeProperty(d_, w, a, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        XSync(d_, False);
    }
    // Reads at most 64 items. A missing property, or one of another type, gives an empty vector.
    std::vector<unsigned long> long_property(Window w, const char* name, Atom type) {
        Atom actual = None;
        int format = 0;
        unsigned long n = 0, rest = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 64, False, type, &actual,
                           &format, &n, &rest, &data);
        std::vector<unsigned long> out;
        if (data && format == 32) {
            auto* v = reinterpret_cast<unsigned long*>(data);
            out.assign(v, v + n);
        }
        if (data) XFree(data);
        return out;
    }
    // The next event of `type` for `w`, waiting up to `ms`.
    bool wait_event(Window w, int type, int ms) {
        // Fixed once, so a stream of unrelated events cannot extend the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        XEvent e;
        while (true) {
            // Xlib may already hold events it has read from the socket, and `poll` would not
            // report those, so the queue is drained before waiting. `XPending` also flushes
            // buffered requests. Events that do not match are dropped.
            while (XPending(d_)) {
                XNextEvent(d_, &e);
                if (e.type == type && e.xany.window == w) return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
        }
    }

    Display* d_ = nullptr;
    Window root_ = 0;
    std::vector<Window> made_;
};

// A pid no real process here has, so only the test's windows match.
constexpr unsigned long FAKE_PID = 3999999;

// By area `main` has 307,200 pixels against 10,000 for `small`. Two windows are larger still but
// do not count: `hidden` is unmapped and `other` carries another pid.
TEST_F(X11Backend, FindsTheLargestVisibleWindowOfTheProcess) {
    Window small = make_window(10, 10, 100, 100);
    Window main = make_window(50, 60, 640, 480);
    Window hidden = make_window(0, 0, 1200, 900, 0, 0, /*map=*/false);
    Window other = make_window(0, 0, 1000, 800);
    for (Window w : {small, main, hidden}) set_pid(w, FAKE_PID);
    set_pid(other, FAKE_PID + 1);

    EXPECT_EQ(find_main_window(FAKE_PID), WindowHandle{main});
    EXPECT_EQ(pf::window_rect(main), (Rect{50, 60, 640, 480}));
    EXPECT_EQ(find_main_window(FAKE_PID + 2), std::nullopt);
}

// What a reparenting window manager leaves: a frame child of the root holding the client, which
// carries WM_STATE. The client is the top-level window; its outer rectangle is the frame's.
TEST_F(X11Backend, ReparentedClientIsTheTopLevelWindowAndItsFrameTheOuterRectangle) {
    Window frame = make_window(200, 150, 820, 640);
    Window client = make_window(10, 30, 800, 600, frame);
    Atom wm_state = XInternAtom(d_, "WM_STATE", False);
    unsigned long normal[2] = {NormalState, None};
    XChangeProperty(d_, client, wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(normal), 2);
    set_pid(client, FAKE_PID);

    auto tops = pf::top_level_windows();
    EXPECT_NE(std::find(tops.begin(), tops.end(), client), tops.end());
    EXPECT_EQ(std::find(tops.begin(), tops.end(), frame), tops.end());
    EXPECT_EQ(pf::window_rect(client), (Rect{200, 150, 820, 640}));
    // The client's offset inside the frame is added to the frame's corner: 200 + 10 and 150 + 30.
    EXPECT_EQ(client_rect_screen(client), (Rect{210, 180, 800, 600}));
    EXPECT_EQ(find_main_window(FAKE_PID), WindowHandle{client});
}

// This process created the window, so without the property the answer is its own pid. Once the
// property is set, it wins.
TEST_F(X11Backend, ProcessOfAWindowWithoutPidPropertyComesFromTheServer) {
    Window w = make_window(0, 0, 200, 200);
    EXPECT_EQ(pf::window_process_id(w), static_cast<std::uint32_t>(getpid()));
    set_pid(w, FAKE_PID);
    EXPECT_EQ(pf::window_process_id(w), static_cast<std::uint32_t>(FAKE_PID));
}

TEST_F(X11Backend, DescendantsAndRectanglesInRootCoordinates) {
    Window main = make_window(100, 80, 1000, 800);
    Window toolbar = make_window(0, 0, 1000, 40, main);
    Window panel = make_window(20, 60, 900, 700, main);
    Window viewport = make_window(10, 15, 800, 640, panel);
    Window unmapped = make_window(0, 0, 800, 600, panel, 0, /*map=*/false);

    auto all = pf::descendant_windows(main);
    // An absent window gets the list's size as its position, so the `toolbar` check below tests
    // presence, while the two before it test that a parent precedes its children.
    auto pos = [&](Window w) { return std::find(all.begin(), all.end(), w) - all.begin(); };
    ASSERT_EQ(all.size(), 4u);
    EXPECT_LT(pos(panel), pos(viewport));
    EXPECT_LT(pos(panel), pos(unmapped));
    EXPECT_LT(pos(toolbar), static_cast<long>(all.size()));
    EXPECT_TRUE(pf::window_is_visible(viewport));
    EXPECT_FALSE(pf::window_is_visible(unmapped));

    // The offsets add up through the parents: 100 + 20 + 10 and 80 + 60 + 15. Moving `main` alone
    // by 200 and 120 shifts the result by the same amounts, since children keep their offsets.
    EXPECT_EQ(client_rect_screen(viewport), (Rect{130, 155, 800, 640}));
    XMoveWindow(d_, main, 300, 200);
    XSync(d_, False);
    EXPECT_EQ(client_rect_screen(viewport), (Rect{330, 275, 800, 640}));

    // The unmapped 800x600 child would be the exact match; only the visible one counts.
    auto match = find_viewport_child(main, 800, 600);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->handle, WindowHandle{viewport});
    // The match is 640 high although 600 was asked for, so the search accepts a size that is
    // merely near.
    EXPECT_EQ(match->rect, (Rect{330, 275, 800, 640}));

    // The live rectangle: the matched viewport, or the margins rule once it is gone.
    const ViewportSize size{800, 600, ""};
    EXPECT_EQ(desired_overlay_rect(main, Margins{}, size),
              (OverlayRect{330, 275, 800, 640, viewport}));
    XUnmapWindow(d_, viewport);
    XSync(d_, False);
    // With the viewport unmapped there is no handle to report. The default margins put the top at
    // 200 + 100 = 300, and the size is the 800x600 that was asked for.
    EXPECT_EQ(desired_overlay_rect(main, Margins{}, size),
              (OverlayRect{300, 300, 800, 600, std::nullopt}));
}

// The child blocks reading a pipe until the parent closes the write end, which lets the test
// choose the moment of exit without sleeping.
TEST_F(X11Backend, ProcessWatchSeesTheChildExit) {
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        // The child's own copy of the write end would keep the pipe open, and its `read` would
        // never see end of file.
        close(go[1]);
        (void)!read(go[0], &c, 1);
        // `_exit` skips the exit handlers and stdio buffers copied from the test process.
        _exit(0);
    }
    close(go[0]);
    ProcessHandle h = open_process_watch(static_cast<std::uint32_t>(child));
    ASSERT_NE(h, 0);
    EXPECT_TRUE(process_is_alive(h));
    close(go[1]);  // the child exits
    siginfo_t info{};
    // An unreaped child still holds its pid, so merely asking whether the pid exists would say
    // yes. The watch has to notice the exit itself.
    ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);  // exited, not reaped yet
    EXPECT_FALSE(process_is_alive(h));
    close_process_watch(h);
    waitpid(child, nullptr, 0);

    EXPECT_EQ(open_process_watch(static_cast<std::uint32_t>(child)), 0);  // gone
    EXPECT_FALSE(process_is_alive(0));
}

TEST_F(X11Backend, OverlayWindowsAreClickThroughOwnedAndNeverFocused) {
    Window host = make_window(100, 100, 600, 400);
    Window context = make_window(0, 0, 300, 200, 0, 0, /*map=*/false);
    Window layered = create_pure_layered_window(host);
    made_.push_back(layered);
    style_context_window(context, TransparencyMode::layered);

    XWindowAttributes a{};
    XGetWindowAttributes(d_, layered, &a);
    EXPECT_EQ(a.depth, 32) << "the server offers no 32-bit visual";
    EXPECT_EQ(a.map_state, IsUnmapped);
    EXPECT_EQ(a.width, 64);
    Window owner = 0;
    ASSERT_TRUE(XGetTransientForHint(d_, layered, &owner));
    EXPECT_EQ(owner, host);

    Atom skip = XInternAtom(d_, "_NET_WM_STATE_SKIP_TASKBAR", False);
    Atom utility = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_UTILITY", False);
    for (Window w : {layered, context}) {
        SCOPED_TRACE(w == layered ? "layered" : "context");
        // Starts at -1 so that a call leaving it untouched cannot pass for the expected 0. An
        // empty input region lets pointer events through to the window below.
        int count = -1, ordering = 0;
        XRectangle* input = XShapeGetRectangles(d_, w, ShapeInput, &count, &ordering);
        if (input) XFree(input);
        EXPECT_EQ(count, 0);
        XWMHints* hints = XGetWMHints(d_, w);
        ASSERT_NE(hints, nullptr);
        // The flag marks the `input` field as valid; False there tells the window manager that the
        // window does not want keyboard focus.
        EXPECT_TRUE(hints->flags & InputHint);
        EXPECT_FALSE(hints->input);
        XFree(hints);
        auto state = long_property(w, "_NET_WM_STATE", XA_ATOM);
        EXPECT_NE(std::find(state.begin(), state.end(), skip), state.end());
        EXPECT_EQ(long_property(w, "_NET_WM_WINDOW_TYPE", XA_ATOM),
                  std::vector<unsigned long>{utility});
    }

    pf::set_owner(context, host);
    ASSERT_TRUE(XGetTransientForHint(d_, context, &owner));
    EXPECT_EQ(owner, host);
    // A compositing manager owns this selection for screen 0, so the check holds whether or not
    // one is running.
    EXPECT_EQ(pf::apply_native_transparency(context).composition,
              XGetSelectionOwner(d_, XInternAtom(d_, "_NET_WM_CM_S0", False)) != None);
}

TEST_F(X11Backend, ClickOnTheOverlayReachesTheHostBelow) {
    Window host = make_window(100, 100, 600, 400, 0, ButtonPressMask);
    Window layered = create_pure_layered_window(host);
    made_.push_back(layered);
    bool recenter = true;
    OverlayWindows windows{TransparencyMode::layered, layered, nullptr};
    // Layered placement moves and raises but leaves showing to the first update.
    place(OverlayRect{150, 150, 300, 200, std::nullopt}, windows, [&] { recenter = false; });
    EXPECT_FALSE(recenter);
    EXPECT_FALSE(pf::window_is_visible(layered));
    pf::set_window_pos(layered, Rect{150, 150, 300, 200}, /*show=*/true);
    ASSERT_TRUE(pf::window_is_visible(layered));
    EXPECT_EQ(pf::window_rect(layered), (Rect{150, 150, 300, 200}));
    // Without this selection, a press landing on the overlay would not be reported to this
    // connection.
    XSelectInput(d_, layered, ButtonPressMask);
    XSync(d_, False);

    // The point lies inside both windows: the overlay spans 150 to 450 by 150 to 350, the host 100
    // to 700 by 100 to 500.
    XTestFakeMotionEvent(d_, DefaultScreen(d_), 250, 220, CurrentTime);
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    // The release keeps the server from holding the button down for later tests.
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XSync(d_, False);
    EXPECT_TRUE(wait_event(host, ButtonPress, 2000));
    EXPECT_FALSE(wait_event(layered, ButtonPress, 100));
    auto cursor = pf::cursor_pos();
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->x, 250);
    EXPECT_EQ(cursor->y, 220);
}

TEST_F(X11Backend, FailedPlacementReportsTheReasonAndKeepsRecenter) {
    Window gone = make_window(0, 0, 100, 100);
    XDestroyWindow(d_, gone);
    XSync(d_, False);
    made_.pop_back();
    bool recenter = true;
    OverlayWindows windows{TransparencyMode::layered, gone, nullptr};
    try {
        // The failure has to surface before the callback runs, so that the request to recenter
        // survives for another attempt.
        place(OverlayRect{0, 0, 100, 100, std::nullopt}, windows, [&] { recenter = false; });
        ADD_FAILURE() << "placing a destroyed window succeeded";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("X11: Failed to move window"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("BadWindow"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(recenter);
    // Sizes X cannot carry are refused rather than cut.
    Window w = make_window(0, 0, 100, 100);
    // The X protocol carries window sizes in 16 bits, so 70000 would be cut to 70000 - 65536 =
    // 4464.
    EXPECT_THROW(pf::set_window_pos(w, Rect{0, 0, 70000, 100}, false), std::exception);
}

// BGRA bottom-up rows with varied alpha, read back from the window as X stores them.
void check_surface_round_trip(Display* d, Window w, pf::LayeredSurface& surface, int width,
                              int height, int x, int y) {
    surface.resize(width, height);
    ASSERT_NE(surface.pixels(), nullptr);
    std::uint8_t* p = surface.pixels();
    for (int row = 0; row < height; ++row) {  // row 0 is the bottom one
        for (int col = 0; col < width; ++col) {
            std::uint8_t* px = p + (static_cast<std::size_t>(row) * width + col) * 4;
            px[0] = static_cast<std::uint8_t>(col);                // B
            px[1] = static_cast<std::uint8_t>(row);                // G
            px[2] = 0x80;                                          // R
            // Alpha wraps at 256: column 96 of row 60 gives 672 + 180 = 852, stored as 84. Colours
            // above their alpha also show that `update` does not rescale them.
            px[3] = static_cast<std::uint8_t>(col * 7 + row * 3);  // A
        }
    }
    surface.update(x, y);
    EXPECT_TRUE(surface.shown());
    EXPECT_EQ(pf::window_rect(w), (Rect{x, y, width, height}));
    XImage* img = XGetImage(d, w, 0, 0, width, height, AllPlanes, ZPixmap);
    ASSERT_NE(img, nullptr);
    int mismatches = 0;
    for (int ty = 0; ty < height; ++ty) {
        for (int col = 0; col < width; ++col) {
            // The window's top line is the buffer's last row: at height 61, `ty` 0 compares with
            // row 60.
            int row = height - 1 - ty;
            // The expected layout is 0xAARRGGBB. Column 1 of row 2 has alpha 7 + 6 = 13, which
            // makes 0x0d800201.
            unsigned long want = (static_cast<unsigned long>((col * 7 + row * 3) & 0xff) << 24) |
                                 (0x80ul << 16) | (static_cast<unsigned long>(row & 0xff) << 8) |
                                 static_cast<unsigned long>(col & 0xff);
            // Every mismatch is counted, but only the first three are printed.
            if ((XGetPixel(img, col, ty) & 0xffffffff) != want && mismatches++ < 3) {
                ADD_FAILURE() << "pixel (" << col << ", " << ty << ") = " << std::hex
                              << XGetPixel(img, col, ty) << ", want " << want;
            }
        }
    }
    XDestroyImage(img);
    EXPECT_EQ(mismatches, 0);
}

TEST_F(X11Backend, LayeredSurfaceShowsExactlyWhatWasPut) {
    struct Case {
        const char* no_shm;
        const char* method;
    };
    for (const Case& c : {Case{"", "XShmPutImage"}, Case{"1", "XPutImage"}}) {
        SCOPED_TRACE(c.method);
        // Set before the surface is constructed, so the setting is in place at whichever step it
        // is read.
        setenv("OVR_X11_NO_SHM", c.no_shm, 1);
        Window host = make_window(0, 0, 400, 300);
        Window layered = create_pure_layered_window(host);
        made_.push_back(layered);
        pf::LayeredSurface surface(layered);
        EXPECT_FALSE(surface.shown());
        check_surface_round_trip(d_, layered, surface, 97, 61, 120, 90);
        EXPECT_STREQ(surface.method(), c.method);
        // A new size makes a new image; the window follows it.
        check_surface_round_trip(d_, layered, surface, 33, 250, 40, 30);
        // Without a buffer there is nothing to put, and `update` must throw rather than return as
        // if it had drawn.
        surface.release_buffer();
        EXPECT_EQ(surface.pixels(), nullptr);
        EXPECT_THROW(surface.update(0, 0), std::exception);
    }
    // The environment belongs to the whole process, so later tests would otherwise inherit the
    // setting.
    unsetenv("OVR_X11_NO_SHM");
}

}  // namespace
}  // namespace ovr::host
