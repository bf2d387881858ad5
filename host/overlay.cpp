/*
 * Sets up the window that shows the overlay, works out where it belongs over the host, and moves
 * it there. attach_overlay settles which window handle is the overlay for the mode,
 * desired_overlay_rect computes a rectangle without moving anything, and place applies one.
 * Failures while attaching or applying native transparency end as log lines, whereas those in the
 * rectangle and placement steps reach the caller as exceptions.
 */
#include "host/overlay.h"

// No GL header: this file makes no GL call, and GLFW must not pull in the system's.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <exception>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"

namespace ovr::host {
namespace {

// Narrows a 64-bit sum back to int, throwing instead of wrapping: a client x of 2147483647 plus a
// left margin of 1 is refused. The name is used only in the error text.
int _checked(std::int64_t v, std::string_view what) {
    if (v < INT_MIN || v > INT_MAX)
        throw Error(fmt::format("overlay {} out of range: {}", what, v));
    return static_cast<int>(v);
}

}  // namespace

void style_context_window(WindowHandle hwnd, TransparencyMode mode) {
#ifdef GLFW_MOUSE_PASSTHROUGH
    constexpr bool library_click_through = true;  // GLFW 3.4's hint, given at creation
#else
    constexpr bool library_click_through = false;
#endif
    // The last argument is true only in alpha mode built against GLFW headers without the
    // passthrough macro. Layered mode passes false there with either GLFW.
    platform::style_context_window(hwnd, mode == TransparencyMode::layered,
                                   mode == TransparencyMode::alpha && !library_click_through);
}

std::string native_transparency_line(std::string_view stage,
                                     const platform::TransparencyReport& report) {
    return fmt::format(
        "Native transparency {}: DWM={} hr_comp=0x{:08X} hr_blur=0x{:08X} "
        "hr_frame=0x{:08X}",
        stage, format_bool(report.composition), report.hr_comp, report.hr_blur, report.hr_frame);
}

bool apply_native_transparency(WindowHandle hwnd, std::string_view stage) {
    try {
        auto report = platform::apply_native_transparency(hwnd);
        log(native_transparency_line(stage, report));
        // Only the blur result counts besides composition; a failing hr_comp or hr_frame shows in
        // the log line but does not change the return value.
        return report.composition && report.hr_blur == 0;
    } catch (...) {
        log(fmt::format("Native transparency {} warning: {}", stage,
                        error_message(std::current_exception())));
        return false;
    }
}

WindowHandle create_pure_layered_window(WindowHandle owner) {
    WindowHandle hwnd = platform::create_layered_window(owner);
    log(fmt::format("Pure Win32 layered output HWND={} owner={}", hwnd, owner));
    return hwnd;
}

WindowHandle attach_overlay(TransparencyMode mode, WindowHandle context_hwnd,
                            WindowHandle host_main) {
    // Replaced only once a layered window has been created, so an exception leaves the context
    // window as the result.
    WindowHandle hwnd = context_hwnd;
    try {
        if (mode == TransparencyMode::layered) {
            hwnd = create_pure_layered_window(host_main);
            log("Overlay attached to SketchUp; pure layered output active");
        } else {
            platform::set_owner(context_hwnd, host_main);
            style_context_window(context_hwnd, TransparencyMode::alpha);
            // The result is ignored: a failure here is logged by the callee, and the attached line
            // still follows.
            apply_native_transparency(context_hwnd, "after-owner");
            log("Overlay attached to SketchUp; alpha GLFW output active");
        }
    } catch (...) {
        log("Owner window setup warning: " + error_message(std::current_exception()));
    }
    return hwnd;
}

OverlayRect desired_overlay_rect(const Rect& client, const Margins& margins,
                                 const ViewportSize& viewport,
                                 const ViewportFinder& find_viewport) {
    // Checked before the search, so a bad viewport size throws even if a window could have
    // matched.
    if (!viewport.problem.empty()) throw Error(viewport.problem);
    const int vpw = viewport.w;
    const int vph = viewport.h;
    // An empty finder is allowed and leads straight to the margins; calling it would throw.
    if (vpw > 64 && vph > 64 && find_viewport) {
        if (auto match = find_viewport(vpw, vph)) {
            const Rect& r = match->rect;
            return {r.x, r.y, std::max(r.w, 64), std::max(r.h, 64), match->handle};
        }
    }
    // The margins are read only now: a bad record does not matter while a viewport matches.
    if (!margins.problem.empty()) throw Error(margins.problem);
    const Margins& m = margins;
    const std::int64_t x = std::int64_t{client.x} + m.left;
    const std::int64_t y = std::int64_t{client.y} + m.top;
    // Each axis decides for itself. With a 1200 x 900 client at (100, 50), margins left 40, right
    // 10, top 90, bottom 30 and no viewport size, the result is 1150 x 780 at (140, 140). An
    // unmatched 800 x 600 viewport keeps that corner but takes its own size, leaving the right and
    // bottom margins unused.
    const std::int64_t w = vpw > 64 ? vpw : std::int64_t{client.w} - m.left - m.right;
    const std::int64_t h = vph > 64 ? vph : std::int64_t{client.h} - m.top - m.bottom;
    // The minimum of 64 is applied before the range check, so margins wider than the client give a
    // 64-pixel overlay, not an error. The empty last field tells the caller that no viewport
    // window matched.
    return {_checked(x, "x"), _checked(y, "y"), _checked(std::max<std::int64_t>(w, 64), "width"),
            _checked(std::max<std::int64_t>(h, 64), "height"), std::nullopt};
}

OverlayRect desired_overlay_rect(WindowHandle host_main, const Margins& margins,
                                 const ViewportSize& viewport) {
    // An unreadable host window arrives as an all-zero rectangle, so without a viewport size, left
    // 40 and top 90 would place a 64 x 64 overlay at (40, 90).
    const Rect client = client_rect_screen(host_main);
    return desired_overlay_rect(client, margins, viewport, [host_main](int tw, int th) {
        return find_viewport_child(host_main, tw, th);
    });
}

OverlayRect place(const OverlayRect& rect, const OverlayWindows& windows,
                  const std::function<void()>& clear_recenter) {
    const Rect r{rect.x, rect.y, rect.w, rect.h};
    if (windows.mode == TransparencyMode::alpha) {
        if (windows.context) {
            // GLFW reports failures through its error callback, not by throwing, so these two
            // calls do not stop the placement below.
            glfwSetWindowPos(windows.context, r.x, r.y);
            glfwSetWindowSize(windows.context, r.w, r.h);
        }
        platform::set_window_pos(windows.hwnd, r, true);
    } else {
        platform::set_window_pos(windows.hwnd, r, false);
    }
    // Comes last so that a throw from the move leaves the recentre request pending; an empty
    // callback is skipped.
    if (clear_recenter) clear_recenter();
    return rect;
}

}  // namespace ovr::host
