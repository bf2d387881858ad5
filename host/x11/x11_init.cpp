// X11 backend: the display connection, capability probing, the error trap and property helpers.
// Xlib first: the extension headers use its types without including it.
#include "host/x11/x11_backend.h"

#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/error.h"
#include "base/os_error.h"

namespace ovr::platform::x11 {
namespace {

// The one backend instance; the error handler needs it to tell our display from GLFW's.
std::unique_ptr<Backend> g_backend;

int _record_error(Display* display, XErrorEvent* event) {
    if (!g_backend || display != g_backend->display) return 0;
    char text[256] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    g_backend->last_error = text;
    return 0;
}

void _intern_atoms(Backend& b) {
    std::string cm_selection = fmt::format("_NET_WM_CM_S{}", b.screen);
    const char* names[] = {"_NET_WM_PID",
                           "_NET_WM_STATE",
                           "_NET_WM_STATE_SKIP_TASKBAR",
                           "_NET_WM_STATE_SKIP_PAGER",
                           "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_TYPE_UTILITY",
                           "_NET_WM_USER_TIME",
                           "_NET_WM_NAME",
                           cm_selection.c_str(),
                           "_MOTIF_WM_HINTS",
                           "WM_STATE",
                           "UTF8_STRING"};
    constexpr int count = sizeof names / sizeof names[0];
    Atom atoms[count] = {};
    XInternAtoms(b.display, const_cast<char**>(names), count, False, atoms);
    Atom* out[count] = {&b.atoms.NET_WM_PID,
                        &b.atoms.NET_WM_STATE,
                        &b.atoms.NET_WM_STATE_SKIP_TASKBAR,
                        &b.atoms.NET_WM_STATE_SKIP_PAGER,
                        &b.atoms.NET_WM_WINDOW_TYPE,
                        &b.atoms.NET_WM_WINDOW_TYPE_UTILITY,
                        &b.atoms.NET_WM_USER_TIME,
                        &b.atoms.NET_WM_NAME,
                        &b.atoms.NET_WM_CM_Sn,
                        &b.atoms.MOTIF_WM_HINTS,
                        &b.atoms.WM_STATE,
                        &b.atoms.UTF8_STRING};
    for (int i = 0; i < count; ++i) *out[i] = atoms[i];
}

void _probe_capabilities(Backend& b) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // Empty input shapes need XFixes 2 for the region request and SHAPE on the server for the
    // input shape kind it sets.
    if (XFixesQueryExtension(b.display, &event_base, &error_base) &&
        XFixesQueryVersion(b.display, &major, &minor) && major >= 2 &&
        XShapeQueryExtension(b.display, &event_base, &error_base)) {
        b.has_xfixes = true;
    }
    major = minor = 0;
    if (XResQueryExtension(b.display, &event_base, &error_base) &&
        XResQueryVersion(b.display, &major, &minor) && (major > 1 || (major == 1 && minor >= 2))) {
        b.has_xres = true;
    }
    // Shared memory only works when the server runs on this machine; a remote display still
    // reports the extension, and attaching then fails (caught per surface).
    if (XShmQueryExtension(b.display)) {
        b.has_shm = true;
        b.shm_event_base = XShmGetEventBase(b.display);
    }
    XVisualInfo info{};
    if (XMatchVisualInfo(b.display, b.screen, 32, TrueColor, &info)) b.argb_visual = info;
}

}  // namespace

Backend& backend() {
    if (g_backend) return *g_backend;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        const char* name = XDisplayName(nullptr);
        throw Error(
            fmt::format("X11: Failed to open display {}", name && *name ? name : "(unset)"));
    }
    auto b = std::make_unique<Backend>();
    b->display = display;
    b->screen = DefaultScreen(display);
    b->root = RootWindow(display, b->screen);
    _intern_atoms(*b);
    _probe_capabilities(*b);
    g_backend = std::move(b);
    return *g_backend;
}

ErrorTrap::ErrorTrap(Backend& b) : b_(b) {
    b_.last_error.clear();
    previous_ = XSetErrorHandler(_record_error);
}

ErrorTrap::~ErrorTrap() {
    // Errors of requests still in flight must reach our handler, not the process-ending default.
    XSync(b_.display, False);
    XSetErrorHandler(previous_);
}

bool ErrorTrap::sync_failed() {
    XSync(b_.display, False);
    return !b_.last_error.empty();
}

void ErrorTrap::check(std::string_view action) {
    if (sync_failed()) fail(action);
}

void ErrorTrap::fail(std::string_view action, std::string_view reason) {
    std::string text = b_.last_error.empty() ? std::string(reason) : b_.last_error;
    if (text.empty()) text = "unknown error";
    throw Error(fmt::format("X11: Failed to {}: {}", action, text));
}

std::optional<std::vector<unsigned long>> get_long_property(Backend& b, Window w, Atom property,
                                                            Atom type) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    int status = XGetWindowProperty(b.display, w, property, 0, 1024, False, type, &actual_type,
                                    &actual_format, &count, &remaining, &data);
    std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
    if (status != Success || actual_type != type || actual_format != 32) return std::nullopt;
    // Format-32 data comes back as an array of C longs, whatever the size of long.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    return std::vector<unsigned long>(values, values + count);
}

void set_long_property(Backend& b, Window w, Atom property, Atom type,
                       const std::vector<unsigned long>& values) {
    XChangeProperty(b.display, w, property, type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()),
                    static_cast<int>(values.size()));
}

}  // namespace ovr::platform::x11

namespace ovr::platform {

void init() {
    (void)x11::backend();
}

void shutdown() {
    auto& b = x11::g_backend;
    if (!b) return;
    for (auto& [window, colormap] : b->colormaps) XFreeColormap(b->display, colormap);
    XCloseDisplay(b->display);
    b.reset();
}

std::string last_error_text() {
    if (x11::g_backend && !x11::g_backend->last_error.empty()) return x11::g_backend->last_error;
    return os_error_text(errno);
}

}  // namespace ovr::platform
