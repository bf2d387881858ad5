// X11 backend internals shared by the files of host/x11: the one struct of backend state, the
// error trap, and a few property helpers. Nothing outside host/x11 includes this.
//
// The backend keeps its own display connection, apart from GLFW's. X resources are server-wide, so
// windows GLFW made can be styled, moved and measured from here; every request that must be in
// effect before GLFW's next request is flushed.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/platform.h"

namespace ovr::platform::x11 {

struct Atoms {
    Atom NET_WM_PID, NET_WM_STATE, NET_WM_STATE_SKIP_TASKBAR, NET_WM_STATE_SKIP_PAGER,
        NET_WM_WINDOW_TYPE, NET_WM_WINDOW_TYPE_UTILITY, NET_WM_USER_TIME, NET_WM_NAME, NET_WM_CM_Sn,
        MOTIF_WM_HINTS, WM_STATE, UTF8_STRING;
};

struct Backend {
    Display* display = nullptr;
    int screen = 0;
    Window root = 0;
    Atoms atoms{};

    // Capability flags, probed once at start-up.
    bool has_xfixes = false;  // XFixes >= 2 and SHAPE: empty input shapes (click-through)
    bool has_xres = false;    // X-Resource >= 1.2: client pid of a window without _NET_WM_PID
    bool has_shm = false;     // MIT-SHM: the layered surface's fast path
    int shm_event_base = 0;
    std::optional<XVisualInfo> argb_visual;  // a 32-bit TrueColor visual, when the server has one

    // Colormaps made for the layered windows, freed with them.
    std::map<Window, Colormap> colormaps;

    // The last X error recorded by the trap, for last_error_text() and messages.
    std::string last_error;
};

// The backend, opening the display on first use. Throws ovr::Error ("X11: Failed to open display
// :92") when the server cannot be reached.
Backend& backend();

// Catches X errors of the backend's display while it lives.
//
// NOTE: Xlib has one process-wide error handler and GLFW resets it to Xlib's default (which exits
// the process) after each of its own traps, so ours cannot simply be installed once at start-up:
// every backend operation installs it for its own duration and puts the previous one back.
class ErrorTrap {
  public:
    explicit ErrorTrap(Backend& b);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server to process every request so far; true when one of them failed.
    bool sync_failed();
    // sync_failed(), and then throws ovr::Error("X11: Failed to {action}: {error text}").
    void check(std::string_view action);
    // Throws for `action` with the recorded error text (or `reason` when none was recorded).
    [[noreturn]] void fail(std::string_view action, std::string_view reason = {});

  private:
    Backend& b_;
    int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

// 32-bit format properties (CARDINAL, ATOM, WINDOW). Empty when absent or of another format.
std::optional<std::vector<unsigned long>> get_long_property(Backend& b, Window w, Atom property,
                                                            Atom type);
void set_long_property(Backend& b, Window w, Atom property, Atom type,
                       const std::vector<unsigned long>& values);

// Click-through, no taskbar or pager entry, utility type, never focused: shared by the context
// window's styling and the layered output window.
void apply_overlay_styles(Backend& b, Window w, ErrorTrap& trap);

}  // namespace ovr::platform::x11
