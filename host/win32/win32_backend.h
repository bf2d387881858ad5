// Win32 backend internals shared by the files of host/win32: the one struct of backend state and
// the error helpers. Nothing outside host/win32 includes this.
//
// Calls that only newer systems have (per-monitor DPI awareness) or that live in a DLL a stripped
// system may lack (dwmapi) are looked up at run time, so that the renderer still starts where they
// are missing and reports what it could not do instead of failing to load.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// dwmapi.h only for its types (DWM_BLURBEHIND, MARGINS); its functions are never called directly.
#include <dwmapi.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/platform.h"

namespace ovr::platform::win32 {

using DwmIsCompositionEnabledFn = HRESULT(WINAPI*)(BOOL*);
using DwmEnableBlurBehindWindowFn = HRESULT(WINAPI*)(HWND, const DWM_BLURBEHIND*);
using DwmExtendFrameIntoClientAreaFn = HRESULT(WINAPI*)(HWND, const MARGINS*);
using SetProcessDpiAwarenessContextFn = BOOL(WINAPI*)(HANDLE);

struct Backend {
    // dwmapi.dll, loaded once; null when it cannot be loaded (dwm_error then says why).
    HMODULE dwmapi = nullptr;
    DWORD dwm_error = 0;
    DwmIsCompositionEnabledFn dwm_is_composition_enabled = nullptr;
    DwmEnableBlurBehindWindowFn dwm_enable_blur_behind_window = nullptr;
    DwmExtendFrameIntoClientAreaFn dwm_extend_frame_into_client_area = nullptr;

    // user32's SetProcessDpiAwarenessContext (Windows 10 version 1703 and later); null before.
    SetProcessDpiAwarenessContextFn set_process_dpi_awareness_context = nullptr;
};

// The backend, probing the optional entry points on first use.
Backend& backend();

// Throws ovr::Error("Win32: Failed to {action}: {text of code}") through the OS error funnel
// (base/os_error.h). Read the code right after the failing call: almost any later call may
// overwrite the thread's last error.
[[noreturn]] void fail(std::string_view action, DWORD code,
                       SourceLocation where = SourceLocation::current());

inline HWND to_hwnd(WindowHandle w) {
    return reinterpret_cast<HWND>(w);
}
inline WindowHandle from_hwnd(HWND w) {
    return reinterpret_cast<WindowHandle>(w);
}

}  // namespace ovr::platform::win32
