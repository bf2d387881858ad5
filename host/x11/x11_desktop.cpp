// X11 backend: desktop queries, the process watch and DPI.
// Xlib first: the extension headers use its types without including it.
#include "host/x11/x11_backend.h"

#include <X11/extensions/XRes.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace ovr::platform {
namespace {

using x11::Backend;
using x11::ErrorTrap;

// Children of `w`, topmost first (XQueryTree lists them bottom to top; the desktop enumeration we
// mirror visits the top of the stacking order first). Empty when `w` cannot be queried.
std::vector<Window> _children(Backend& b, Window w) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(b.display, w, &root, &parent, &children, &count)) return {};
    std::unique_ptr<Window, int (*)(void*)> owned(children, XFree);
    std::vector<Window> out(children, children + count);
    return {out.rbegin(), out.rend()};
}

std::optional<Window> _parent(Backend& b, Window w) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(b.display, w, &root, &parent, &children, &count)) return std::nullopt;
    if (children) XFree(children);
    return parent;
}

bool _has_wm_state(Backend& b, Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    int status = XGetWindowProperty(b.display, w, b.atoms.WM_STATE, 0, 0, False, AnyPropertyType,
                                    &type, &format, &count, &remaining, &data);
    if (data) XFree(data);
    return status == Success && type != None;
}

// The application's own window for a child of the root: itself when no window manager has
// reparented it (it has WM_STATE, or nothing below it has), else its child that carries WM_STATE.
Window _client_of(Backend& b, Window top) {
    if (_has_wm_state(b, top)) return top;
    for (Window child : _children(b, top)) {
        if (_has_wm_state(b, child)) return child;
    }
    return top;
}

// Rectangle of `w` with its border, in root coordinates.
std::optional<Rect> _outer_rect(Backend& b, Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(b.display, w, &a)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(b.display, w, b.root, -a.border_width, -a.border_width, &x, &y,
                               &child)) {
        return std::nullopt;
    }
    return Rect{x, y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
}

}  // namespace

std::vector<WindowHandle> top_level_windows() {
    Backend& b = x11::backend();
    ErrorTrap trap(b);
    std::vector<WindowHandle> out;
    for (Window top : _children(b, b.root)) out.push_back(_client_of(b, top));
    return out;
}

std::vector<WindowHandle> descendant_windows(WindowHandle parent) {
    Backend& b = x11::backend();
    ErrorTrap trap(b);
    std::vector<WindowHandle> out;
    // Depth first, parents before their children.
    std::vector<Window> stack;
    auto push_children = [&](Window w) {
        auto children = _children(b, w);
        stack.insert(stack.end(), children.rbegin(), children.rend());
    };
    push_children(static_cast<Window>(parent));
    while (!stack.empty()) {
        Window w = stack.back();
        stack.pop_back();
        out.push_back(w);
        push_children(w);
    }
    return out;
}

bool window_is_visible(WindowHandle w) {
    Backend& b = x11::backend();
    ErrorTrap trap(b);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(b.display, static_cast<Window>(w), &a)) return false;
    return a.map_state == IsViewable;
}

std::optional<std::uint32_t> window_process_id(WindowHandle w) {
    Backend& b = x11::backend();
    ErrorTrap trap(b);
    auto pid = x11::get_long_property(b, static_cast<Window>(w), b.atoms.NET_WM_PID, XA_CARDINAL);
    if (pid && !pid->empty()) return static_cast<std::uint32_t>((*pid)[0]);
    if (!b.has_xres) return std::nullopt;

    // No _NET_WM_PID: ask the server which local client made the window.
    XResClientIdSpec spec{static_cast<XID>(w), XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(b.display, 1, &spec, &count, &ids) != Success) return std::nullopt;
    std::optional<std::uint32_t> out;
    for (long i = 0; i < count; ++i) {
        if (XResGetClientIdType(&ids[i]) != XRES_CLIENT_ID_PID) continue;
        pid_t client_pid = XResGetClientPid(&ids[i]);
        if (client_pid > 0) out = static_cast<std::uint32_t>(client_pid);
    }
    XResClientIdsDestroy(count, ids);
    return out;
}

std::optional<Rect> window_rect(WindowHandle w) {
    Backend& b = x11::backend();
    ErrorTrap trap(b);
    auto window = static_cast<Window>(w);
    // A managed window that a window manager reparented: its outer rectangle is the frame's, the
    // ancestor that is a child of the root.
    if (_has_wm_state(b, window)) {
        Window frame = window;
        for (int depth = 0; depth < 8; ++depth) {
            auto parent = _parent(b, frame);
            if (!parent || *parent == 0) return std::nullopt;
            if (*parent == b.root) break;
            frame = *parent;
        }
        window = frame;
    }
    auto rect = _outer_rect(b, window);
    if (trap.sync_failed()) return std::nullopt;
    return rect;
}

std::optional<Rect> client_rect_screen(WindowHandle w) {
    Backend& b = x11::backend();
    ErrorTrap trap(b);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(b.display, static_cast<Window>(w), &a)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(b.display, static_cast<Window>(w), b.root, 0, 0, &x, &y, &child)) {
        return std::nullopt;
    }
    if (trap.sync_failed()) return std::nullopt;
    return Rect{x, y, a.width, a.height};
}

std::optional<Point> cursor_pos() {
    Backend& b = x11::backend();
    ErrorTrap trap(b);
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    // False when the pointer is on another screen of the display.
    if (!XQueryPointer(b.display, b.root, &root, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
        return std::nullopt;
    }
    return Point{root_x, root_y};
}

// ---- Process watch ------------------------------------------------------------------------------
// A pidfd (Linux 5.3) becomes readable when the process ends, reaped or not. There are no access
// rights to fall back between: one attempt is all there is.
ProcessHandle open_process_watch(std::uint32_t pid) {
    if (pid == 0) {
        errno = ESRCH;
        return 0;
    }
    long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) return 0;
    // fd 0 is a valid descriptor but our null handle; it only comes up when stdin was closed.
    if (fd == 0) {
        long moved = fcntl(0, F_DUPFD_CLOEXEC, 1);
        close(0);
        if (moved < 0) return 0;
        fd = moved;
    }
    return static_cast<ProcessHandle>(fd);
}

bool process_is_alive(ProcessHandle h) {
    if (h == 0) return false;
    pollfd p{static_cast<int>(h), POLLIN, 0};
    int n = 0;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0;
}

void close_process(ProcessHandle h) {
    if (h != 0) close(static_cast<int>(h));
}

DpiResult enable_dpi_awareness() {
    return DpiResult::NotNeeded;
}

}  // namespace ovr::platform
