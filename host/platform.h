// The narrow OS interface: everything the renderer asks of the desktop, as neutral C++.
//
// Exactly one backend is compiled: host/x11 on Linux, host/win32 on Windows. No OS header is
// included here. Window handles are plain integers (an HWND on Windows, an X11 Window id on
// Linux); rectangles are in physical screen pixels. Failures come back as empty optionals or
// `false`, or as ovr::Error with the OS reason appended, as each call says.
//
// Threads: every call here is made from the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/geometry.h"

struct GLFWwindow;

namespace ovr::platform {

// The plain geometry values (base/geometry.h) under the names the platform layer uses.
using ovr::Point;
using ovr::Rect;
using ovr::WindowHandle;  // HWND / X11 Window; 0 means none

// Backend start-up and shut-down (the X11 backend opens its own display connection on first use,
// so `init` only makes a failure show early). `init` throws ovr::Error when the desktop cannot be
// reached. Destroy every LayeredSurface before `shutdown`.
void init();
void shutdown();

// ---- Desktop queries
// -------------------------------------------------------------------------------------------------
std::vector<WindowHandle> top_level_windows();
// Every descendant at any depth, in enumeration order (parents before their children).
std::vector<WindowHandle> descendant_windows(WindowHandle parent);
bool window_is_visible(WindowHandle w);  // mapped and viewable / IsWindowVisible
// Owning process id, or empty when it cannot be told.
std::optional<std::uint32_t> window_process_id(WindowHandle w);
// Outer rectangle (frame included) in screen coordinates, or empty when it cannot be read.
std::optional<Rect> window_rect(WindowHandle w);
// Client area with its top-left corner in screen coordinates, or empty when it cannot be read.
std::optional<Rect> client_rect_screen(WindowHandle w);
// The system cursor in screen coordinates, or empty when it cannot be read.
std::optional<Point> cursor_pos();

// ---- Process watch
// -------------------------------------------------------------------------------------------------
using ProcessHandle = std::intptr_t;  // HANDLE / pidfd; 0 means null
// Opens the process for waiting (first with query rights too, then with the wait right alone).
// Returns 0 on failure.
ProcessHandle open_process_watch(std::uint32_t pid);
// False for a null handle; otherwise true exactly while a zero-timeout wait times out.
bool process_is_alive(ProcessHandle h);
void close_process(ProcessHandle h);

// ---- DPI
// -------------------------------------------------------------------------------------------------
enum class DpiResult { PerMonitorV2, Legacy, Unavailable, NotNeeded };
// Makes the process DPI aware; NotNeeded where the desktop is always in physical pixels.
DpiResult enable_dpi_awareness();

// ---- Overlay windows
// -------------------------------------------------------------------------------------------------
// The native handle of the window that carries the GL context, or empty when the windowing library
// offers none.
std::optional<WindowHandle> native_handle(GLFWwindow* window);
// Click-through, no taskbar button, never activated; `layered` adds the layered style (Windows).
// `layered_click_through` (Windows) is for a visible window whose click-through the windowing
// library does not set up itself: Windows passes clicks through a top-level window only when it
// has WS_EX_TRANSPARENT and WS_EX_LAYERED together, so the window is made layered too, with a
// constant alpha of 255 so that it still shows its own pixels.
void style_context_window(WindowHandle w, bool layered, bool layered_click_through = false);
// Makes `owner` the owner of `w` (GWLP_HWNDPARENT / WM_TRANSIENT_FOR).
void set_owner(WindowHandle w, WindowHandle owner);

struct TransparencyReport {
    bool composition = false;
    std::uint32_t hr_comp = 0, hr_blur = 0, hr_frame = 0;
};
// Desktop-composition transparency for the alpha mode (DWM blur-behind on Windows). Throws
// ovr::Error on failure.
TransparencyReport apply_native_transparency(WindowHandle w);

// The separate layered output window owned by `owner`: popup, click-through, no taskbar button,
// never activated, 64 x 64 at (0, 0), not shown. Throws ovr::Error
// ("CreateWindowExW layered output failed err={code}" on Windows).
WindowHandle create_layered_window(WindowHandle owner);
// Moves, sizes and raises to the top without activation; `show` also shows it.
// Throws ovr::Error with the OS reason.
void set_window_pos(WindowHandle w, const Rect& r, bool show);
void destroy_window(WindowHandle w);

// ---- Layered surface
// -------------------------------------------------------------------------------------------------
// A 32-bit BGRA pixel buffer of w x h with bottom-up rows, put on screen with per-pixel alpha.
// update() also moves and sizes the window to (x, y, width(), height()). The window need not have
// been made by create_layered_window: the context window serves as well (on X11 its alpha is then
// only kept if its visual has an alpha channel).
class LayeredSurface {
  public:
    // Throws ovr::Error ("CreateCompatibleDC failed" on Windows).
    explicit LayeredSurface(WindowHandle window);
    ~LayeredSurface();
    LayeredSurface(const LayeredSurface&) = delete;
    LayeredSurface& operator=(const LayeredSurface&) = delete;

    // Reallocates the pixel buffer; throws ovr::Error ("CreateDIBSection failed").
    void resize(int w, int h);
    void release_buffer();   // frees the pixel buffer; pixels() is null afterwards
    std::uint8_t* pixels();  // w * h * 4 bytes, or null
    int width() const;
    int height() const;
    // Shows the buffer at (x, y) with per-pixel alpha; throws ovr::Error
    // ("UpdateLayeredWindow failed err={code}"). Shows the window without activation the first
    // time.
    void update(int x, int y);
    bool shown() const;
    // How update() reaches the screen, for diagnostics: "UpdateLayeredWindow", "XShmPutImage" or
    // "XPutImage" (X11 falls back to the plain request without MIT-SHM or when attaching fails).
    const char* method() const;

  private:
    struct Impl;
    Impl* impl_;
};

// The text of the OS reason for the last failure of the calling thread (errno, GetLastError).
std::string last_error_text();

}  // namespace ovr::platform
