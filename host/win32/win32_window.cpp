// Win32 backend: styling, owning, creating and placing the overlay windows, and DWM transparency.
#include "host/win32/win32_backend.h"

#include <fmt/format.h>

#include "base/error.h"

namespace ovr::platform {
namespace {

using win32::fail;
using win32::from_hwnd;
using win32::to_hwnd;

// Click-through (mouse input goes to the windows below), no taskbar button, never activated.
constexpr LONG OVERLAY_EX_STYLE = WS_EX_TRANSPARENT | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;

// HRESULT for a DWM call that could not be made at all; the code says why.
std::uint32_t _missing(DWORD error) {
    return static_cast<std::uint32_t>(
        HRESULT_FROM_WIN32(error == 0 ? ERROR_PROC_NOT_FOUND : error));
}

}  // namespace

void style_context_window(WindowHandle w, bool layered, bool layered_click_through) {
    HWND hwnd = to_hwnd(w);
    // GetWindowLongW and SetWindowLongW return 0 both for failure and for a style of 0: only a
    // last error set since it was cleared tells the two apart.
    SetLastError(0);
    LONG ex = GetWindowLongW(hwnd, GWL_EXSTYLE);
    if (ex == 0 && GetLastError() != 0)
        fail(fmt::format("read the style of window {}", w), GetLastError());
    ex |= OVERLAY_EX_STYLE;
    ex &= ~static_cast<LONG>(WS_EX_APPWINDOW);  // it would force a taskbar button back
    // NOTE: WS_EX_TRANSPARENT alone does not let clicks through a top-level window; it takes
    // WS_EX_LAYERED as well.
    if (layered || layered_click_through) ex |= WS_EX_LAYERED;
    SetLastError(0);
    if (SetWindowLongW(hwnd, GWL_EXSTYLE, ex) == 0 && GetLastError() != 0) {
        fail(fmt::format("style window {}", w), GetLastError());
    }
    // A layered window shows nothing until it is given its layered attributes (or an
    // UpdateLayeredWindow, which the layered mode's presenter makes). Constant alpha 255 and no
    // colour key: the window shows its pixels as a plain one would, per-pixel alpha included.
    if (layered_click_through && !layered && !SetLayeredWindowAttributes(hwnd, 0, 255, LWA_ALPHA)) {
        fail(fmt::format("set the layered attributes of window {}", w), GetLastError());
    }
    // Cached frame data only follows a new extended style after a frame-changed SetWindowPos.
    if (!SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                      SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED)) {
        fail(fmt::format("apply the style of window {}", w), GetLastError());
    }
}

// GWLP_HWNDPARENT sets the owner of a top-level window, not its parent (the name is historical).
// An owned window stays above its owner and is hidden when the owner is minimised.
void set_owner(WindowHandle w, WindowHandle owner) {
    SetLastError(0);
    if (SetWindowLongPtrW(to_hwnd(w), GWLP_HWNDPARENT, static_cast<LONG_PTR>(owner)) == 0 &&
        GetLastError() != 0) {
        fail(fmt::format("make window {} owned by {}", w, owner), GetLastError());
    }
}

// Blur-behind with an empty region: DWM then composes the window with its per-pixel alpha and blurs
// nothing. Result codes are reported, not judged; a missing dwmapi.dll or entry point shows as
// HRESULT_FROM_WIN32 of the lookup failure (0x8007007E module, 0x8007007F procedure).
TransparencyReport apply_native_transparency(WindowHandle w) {
    win32::Backend& b = win32::backend();
    HWND hwnd = to_hwnd(w);
    TransparencyReport report;

    if (b.dwm_is_composition_enabled) {
        BOOL enabled = FALSE;
        HRESULT hr = b.dwm_is_composition_enabled(&enabled);
        report.hr_comp = static_cast<std::uint32_t>(hr);
        report.composition = SUCCEEDED(hr) && enabled;
    } else {
        report.hr_comp = _missing(b.dwm_error);
    }

    // Pixels DWM shows before the first frame, or where the framebuffer has no alpha, are black.
    if (HGDIOBJ black = GetStockObject(BLACK_BRUSH)) {
        SetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(black));
    }

    // (0, 0, -1, -1) is an empty region. Without a region DWM_BB_BLURREGION would blur the whole
    // window, so a failed region is an error rather than a null passed on.
    HRGN region = CreateRectRgn(0, 0, -1, -1);
    if (!region) fail(fmt::format("create the blur region of window {}", w), GetLastError());
    if (b.dwm_enable_blur_behind_window) {
        DWM_BLURBEHIND blur{};
        blur.dwFlags = DWM_BB_ENABLE | DWM_BB_BLURREGION;
        blur.fEnable = TRUE;
        blur.hRgnBlur = region;
        blur.fTransitionOnMaximized = FALSE;
        report.hr_blur = static_cast<std::uint32_t>(b.dwm_enable_blur_behind_window(hwnd, &blur));
    } else {
        report.hr_blur = _missing(b.dwm_error);
    }
    DeleteObject(region);  // DWM keeps its own copy

    if (b.dwm_extend_frame_into_client_area) {
        // Negative margins: the "sheet of glass" over the whole client area.
        MARGINS margins{-1, -1, -1, -1};
        report.hr_frame =
            static_cast<std::uint32_t>(b.dwm_extend_frame_into_client_area(hwnd, &margins));
    } else {
        report.hr_frame = _missing(b.dwm_error);
    }
    return report;
}

WindowHandle create_layered_window(WindowHandle owner) {
    // "STATIC" is a system class: no class to register and no window procedure of ours, which
    // is all a window whose pixels only ever come from UpdateLayeredWindow needs.
    SetLastError(0);
    HWND hwnd = CreateWindowExW(WS_EX_LAYERED | OVERLAY_EX_STYLE, L"STATIC", L"", WS_POPUP, 0, 0,
                                64, 64, to_hwnd(owner), nullptr, nullptr, nullptr);
    if (!hwnd) {
        throw Error(fmt::format("CreateWindowExW layered output failed err={}", GetLastError()));
    }
    return from_hwnd(hwnd);
}

void set_window_pos(WindowHandle w, const Rect& r, bool show) {
    UINT flags = SWP_NOACTIVATE;
    if (show) flags |= SWP_SHOWWINDOW;
    // HWND_TOP raises the window within its band: an owned window never goes below its owner.
    if (!SetWindowPos(to_hwnd(w), HWND_TOP, r.x, r.y, r.w, r.h, flags)) {
        fail(fmt::format("move window {} to ({}, {}, {}, {})", w, r.x, r.y, r.w, r.h),
             GetLastError());
    }
}

// Only the thread that created a window may destroy it: the main thread, as for every call here.
void destroy_window(WindowHandle w) {
    if (!DestroyWindow(to_hwnd(w))) fail(fmt::format("destroy window {}", w), GetLastError());
}

}  // namespace ovr::platform
