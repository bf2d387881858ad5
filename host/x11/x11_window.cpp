// X11 backend: styling, owning, creating and placing the overlay windows.
// Xlib first: the extension headers use its types without including it.
#include "host/x11/x11_backend.h"

#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include <unistd.h>

namespace ovr::platform {
namespace x11 {
namespace {

constexpr long NET_WM_STATE_ADD = 1;

// Adds `states` to _NET_WM_STATE. The property is what a window manager reads when the window is
// mapped; a window already mapped under a manager must ask the manager with a client message.
void _add_net_wm_state(Backend& b, Window w, std::initializer_list<Atom> states) {
    auto current = get_long_property(b, w, b.atoms.NET_WM_STATE, XA_ATOM)
                       .value_or(std::vector<unsigned long>{});
    for (Atom s : states) {
        if (std::find(current.begin(), current.end(), s) == current.end()) current.push_back(s);
    }
    set_long_property(b, w, b.atoms.NET_WM_STATE, XA_ATOM, current);

    XWindowAttributes a{};
    if (XGetWindowAttributes(b.display, w, &a) && a.map_state != IsUnmapped) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = b.atoms.NET_WM_STATE;
        e.xclient.format = 32;
        e.xclient.data.l[0] = NET_WM_STATE_ADD;
        int i = 1;
        for (Atom s : states) e.xclient.data.l[i++] = static_cast<long>(s);
        e.xclient.data.l[3] = 1;  // source: a normal application
        XSendEvent(b.display, b.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    }
}

void _never_focus(Backend& b, Window w) {
    XWMHints* existing = XGetWMHints(b.display, w);
    XWMHints hints = existing ? *existing : XWMHints{};
    if (existing) XFree(existing);
    hints.flags |= InputHint;
    hints.input = False;
    XSetWMHints(b.display, w, &hints);
    // A user time of 0 asks the window manager not to focus the window when it is mapped.
    set_long_property(b, w, b.atoms.NET_WM_USER_TIME, XA_CARDINAL, {0});
}

}  // namespace

void apply_overlay_styles(Backend& b, Window w, ErrorTrap& trap) {
    _add_net_wm_state(b, w, {b.atoms.NET_WM_STATE_SKIP_TASKBAR, b.atoms.NET_WM_STATE_SKIP_PAGER});
    set_long_property(b, w, b.atoms.NET_WM_WINDOW_TYPE, XA_ATOM,
                      {b.atoms.NET_WM_WINDOW_TYPE_UTILITY});
    _never_focus(b, w);
    if (!b.has_xfixes) {
        trap.fail(fmt::format("make window {} click-through", w),
                  "the server lacks XFixes 2 or SHAPE");
    }
    // Click-through: an empty input shape sends pointer events to whatever lies below.
    XserverRegion empty = XFixesCreateRegion(b.display, nullptr, 0);
    XFixesSetWindowShapeRegion(b.display, w, ShapeInput, 0, 0, empty);
    XFixesDestroyRegion(b.display, empty);
}

}  // namespace x11

using x11::Backend;
using x11::ErrorTrap;

std::optional<WindowHandle> native_handle(GLFWwindow* window) {
    Window w = window ? glfwGetX11Window(window) : None;
    if (w == None) return std::nullopt;
    return static_cast<WindowHandle>(w);
}

// `layered` has no X11 counterpart: per-pixel alpha comes from the window's visual; click-through
// is the empty input shape, whatever the window's other properties.
void style_context_window(WindowHandle w, bool /*layered*/, bool /*layered_click_through*/) {
    Backend& b = x11::backend();
    ErrorTrap trap(b);
    x11::apply_overlay_styles(b, static_cast<Window>(w), trap);
    trap.check(fmt::format("style window {}", w));
}

void set_owner(WindowHandle w, WindowHandle owner) {
    Backend& b = x11::backend();
    ErrorTrap trap(b);
    XSetTransientForHint(b.display, static_cast<Window>(w), static_cast<Window>(owner));
    trap.check(fmt::format("make window {} owned by {}", w, owner));
}

// Nothing to switch on: an ARGB window is see-through exactly when a compositing manager runs,
// which is when it owns the _NET_WM_CM_S<screen> selection.
TransparencyReport apply_native_transparency(WindowHandle /*w*/) {
    Backend& b = x11::backend();
    ErrorTrap trap(b);
    TransparencyReport report;
    report.composition = XGetSelectionOwner(b.display, b.atoms.NET_WM_CM_Sn) != None;
    trap.check("ask for the compositing manager");
    return report;
}

WindowHandle create_layered_window(WindowHandle owner) {
    Backend& b = x11::backend();
    ErrorTrap trap(b);
    // A 32-bit visual carries per-pixel alpha; a window of another visual than its parent's needs
    // its own colormap and an explicit border pixel, or creation fails with BadMatch.
    Visual* visual = CopyFromParent;
    int depth = CopyFromParent;
    Colormap colormap = None;
    XSetWindowAttributes attrs{};
    unsigned long mask = CWBackPixel | CWBorderPixel | CWOverrideRedirect;
    if (b.argb_visual) {
        visual = b.argb_visual->visual;
        depth = b.argb_visual->depth;
        colormap = XCreateColormap(b.display, b.root, visual, AllocNone);
        attrs.colormap = colormap;
        mask |= CWColormap;
    }
    attrs.background_pixel = 0;
    attrs.border_pixel = 0;
    attrs.override_redirect = False;
    Window w =
        XCreateWindow(b.display, b.root, 0, 0, 64, 64, 0, depth, InputOutput, visual, mask, &attrs);
    if (trap.sync_failed() || w == None) {
        if (colormap != None) XFreeColormap(b.display, colormap);
        trap.fail("create the layered output window", "XCreateWindow returned no window");
    }
    if (colormap != None) b.colormaps[w] = colormap;

    XStoreName(b.display, w, "");
    XClassHint cls{const_cast<char*>("overlay_renderer"), const_cast<char*>("overlay_renderer")};
    XSetClassHint(b.display, w, &cls);
    set_long_property(b, w, b.atoms.NET_WM_PID, XA_CARDINAL,
                      {static_cast<unsigned long>(getpid())});
    // A popup: ask the window manager for no frame (flags: decorations; decorations: none).
    set_long_property(b, w, b.atoms.MOTIF_WM_HINTS, b.atoms.MOTIF_WM_HINTS, {2, 0, 0, 0, 0});
    x11::apply_overlay_styles(b, w, trap);
    XSetTransientForHint(b.display, w, static_cast<Window>(owner));
    if (trap.sync_failed()) {
        std::string reason = b.last_error;
        XDestroyWindow(b.display, w);
        if (colormap != None) XFreeColormap(b.display, colormap);
        b.colormaps.erase(w);
        XSync(b.display, False);
        b.last_error = reason;
        trap.fail(fmt::format("set up the layered output window owned by {}", owner));
    }
    return w;
}

void set_window_pos(WindowHandle w, const Rect& r, bool show) {
    Backend& b = x11::backend();
    ErrorTrap trap(b);
    // The protocol carries positions in 16 signed bits and sizes in 16 unsigned bits; Xlib would
    // silently cut larger values.
    if (r.x < SHRT_MIN || r.x > SHRT_MAX || r.y < SHRT_MIN || r.y > SHRT_MAX || r.w < 1 ||
        r.w > SHRT_MAX || r.h < 1 || r.h > SHRT_MAX) {
        trap.fail(fmt::format("move window {} to ({}, {}, {}, {})", w, r.x, r.y, r.w, r.h),
                  "geometry out of range");
    }
    auto window = static_cast<Window>(w);
    XMoveResizeWindow(b.display, window, r.x, r.y, static_cast<unsigned>(r.w),
                      static_cast<unsigned>(r.h));
    XRaiseWindow(b.display, window);
    if (show) XMapWindow(b.display, window);
    trap.check(fmt::format("move window {}", w));
}

void destroy_window(WindowHandle w) {
    Backend& b = x11::backend();
    ErrorTrap trap(b);
    auto window = static_cast<Window>(w);
    XDestroyWindow(b.display, window);
    if (auto it = b.colormaps.find(window); it != b.colormaps.end()) {
        XFreeColormap(b.display, it->second);
        b.colormaps.erase(it);
    }
    trap.check(fmt::format("destroy window {}", w));
}

}  // namespace ovr::platform
