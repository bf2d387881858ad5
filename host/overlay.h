// Overlay windows, transparency and placement: styles the GL context window, creates the separate
// layered output window of the default mode, gives alpha mode its desktop-composition transparency,
// and computes and applies the overlay rectangle over the host viewport (or, when no viewport
// window matches, at the margins' corner of the host client area).
//
// `desired_overlay_rect` over plain values is the decision; the other overload reads the live
// window geometry. Margins and the viewport size come in as the plain values the control channel
// decoded. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/camera.h"
#include "base/geometry.h"
#include "host/host.h"
#include "host/platform.h"

struct GLFWwindow;

namespace ovr::host {

enum class TransparencyMode { layered, alpha };

using ovr::OverlayRect;  // base/geometry.h

// Click-through, no taskbar button, never activated; the layered style too in layered mode.
// Throws ovr::Error with the OS reason.
void style_context_window(WindowHandle hwnd, TransparencyMode mode);

// "Native transparency {stage}: DWM={True|False} hr_comp=0x{8 hex} hr_blur=0x... hr_frame=0x..."
std::string native_transparency_line(std::string_view stage,
                                     const platform::TransparencyReport& report);
// Alpha mode: applies desktop-composition transparency and logs the line above; true when
// composition is on and blur-behind succeeded. An error is logged as
// "Native transparency {stage} warning: {error}" and gives false. Never throws.
bool apply_native_transparency(WindowHandle hwnd, std::string_view stage);

// The layered output window owned by the host main window (not shown yet). Logs
// "Pure Win32 layered output HWND={handle} owner={owner}". Throws ovr::Error.
WindowHandle create_pure_layered_window(WindowHandle owner);

// Set-up step "attach": in layered mode the overlay becomes a new layered output window; in alpha
// mode the context window gets the host main window as owner, its styles again and native
// transparency ("after-owner"). Logs the attached line, or "Owner window setup warning: {error}".
// Returns the overlay window handle: the context window's when the layered window could not be
// made. Never throws.
WindowHandle attach_overlay(TransparencyMode mode, WindowHandle context_hwnd,
                            WindowHandle host_main);

// ---- Desired rectangle
// -------------------------------------------------------------------------------------------------
// Looks for the viewport window of the given size (tw, th > 64).
using ViewportFinder = std::function<std::optional<ViewportMatch>(int tw, int th)>;

// The rectangle from the host client rectangle, the margins and the host viewport size of the
// camera record (0 x 0 without one). A viewport of more than 64 x 64 pixels is looked for with
// `find_viewport`; the margins are used only when no viewport window matched. Throws ovr::Error
// with the viewport size's `problem` when it has one, with the margins' `problem` when they are
// used and have one, or when the result leaves the int range.
OverlayRect desired_overlay_rect(const Rect& client, const Margins& margins,
                                 const ViewportSize& viewport, const ViewportFinder& find_viewport);
// The same for the live host main window and its viewport children.
OverlayRect desired_overlay_rect(WindowHandle host_main, const Margins& margins,
                                 const ViewportSize& viewport);

// ---- Placement
// -------------------------------------------------------------------------------------------------
struct OverlayWindows {
    TransparencyMode mode = TransparencyMode::layered;
    WindowHandle hwnd = 0;          // the overlay window
    GLFWwindow* context = nullptr;  // the GL context window (moved by GLFW in alpha mode)
};

// Moves the overlay to `rect` (alpha mode: through GLFW, then raise and show; layered mode: move,
// size and raise without showing), then calls `clear_recenter`. Returns `rect`. Throws
// ovr::Error when the move fails; `clear_recenter` is then not called.
OverlayRect place(const OverlayRect& rect, const OverlayWindows& windows,
                  const std::function<void()>& clear_recenter);

}  // namespace ovr::host
