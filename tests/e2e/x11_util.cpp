/*
 * Each helper opens its own X connection, does one job on it and closes it on return through
 * DisplayPtr, so the calls can come in any order. The one thing they share is the X error handler,
 * which is set for the whole process. A failed connection comes back as false or an empty
 * optional, except in move_pointer, which just returns.
 */
#include "tests/e2e/x11_util.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <memory>

namespace ovr::e2e {
namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Xlib's default handler ends the process on a protocol error, such as a window destroyed between
// two requests. With this one the call fails and the test goes on.
int _ignore_errors(Display*, XErrorEvent*) {
    return 0;
}

DisplayPtr _open() {
    XSetErrorHandler(_ignore_errors);
    return DisplayPtr(XOpenDisplay(nullptr));
}

}  // namespace

bool request_close(unsigned long window) {
    auto d = _open();
    if (!d) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    Status ok = XSendEvent(d.get(), window, False, NoEventMask, &ev);
    XSync(d.get(), False);
    return ok != 0;
}

std::optional<Pixels> read_window(unsigned long window) {
    auto d = _open();
    if (!d) return std::nullopt;
    XWindowAttributes attrs;
    // XGetImage needs a viewable window, so an unmapped one is turned away first.
    if (!XGetWindowAttributes(d.get(), window, &attrs) || attrs.map_state != IsViewable)
        return std::nullopt;
    XImage* img = XGetImage(d.get(), window, 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
    if (!img) return std::nullopt;
    Pixels p;
    p.w = attrs.width;
    p.h = attrs.height;
    p.argb.resize(static_cast<size_t>(p.w) * p.h);
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x) {
            std::uint32_t v = static_cast<std::uint32_t>(XGetPixel(img, x, y));
            // Without a 32-bit depth the top byte carries no alpha, so it is set to opaque:
            // 0x00123456 becomes 0xFF123456.
            if (attrs.depth != 32) v |= 0xFF000000u;
            p.argb[static_cast<size_t>(y) * p.w + x] = v;
        }
    XDestroyImage(img);
    return p;
}

std::optional<Geometry> window_geometry(unsigned long window) {
    auto d = _open();
    if (!d) return std::nullopt;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d.get(), window, &attrs)) return std::nullopt;
    Window child;
    int x = 0, y = 0;
    // The attributes' x and y are relative to the parent, which may be a window manager's frame,
    // so the origin is translated to the root.
    XTranslateCoordinates(d.get(), window, DefaultRootWindow(d.get()), 0, 0, &x, &y, &child);
    return Geometry{x, y, attrs.width, attrs.height, attrs.map_state == IsViewable};
}

void move_pointer(int x, int y) {
    auto d = _open();
    if (!d) return;
    XTestFakeMotionEvent(d.get(), -1, x, y, CurrentTime);
    XSync(d.get(), False);
}

}  // namespace ovr::e2e
