// Win32 backend: start-up probing of the optional entry points, error texts and DPI awareness.
#include "host/win32/win32_backend.h"

#include <fmt/format.h>

#include <memory>

#include "base/error.h"
#include "base/os_error.h"

namespace ovr::platform::win32 {
namespace {

std::unique_ptr<Backend> g_backend;

// GetProcAddress hands back a generic function pointer; the real signature is the caller's
// promise, checked by nothing. Going through void* keeps -Wcast-function-type quiet about it.
template <class Fn>
Fn _proc(HMODULE module, const char* name) {
    if (!module) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

void _probe(Backend& b) {
    // user32 is always loaded in a process that links it; no reference to take.
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    b.set_process_dpi_awareness_context =
        _proc<SetProcessDpiAwarenessContextFn>(user32, "SetProcessDpiAwarenessContext");

    // Loaded rather than linked: a system without dwmapi.dll (a stripped-down or emulated one)
    // then still starts, and alpha mode reports the missing calls in its transparency line.
    b.dwmapi = LoadLibraryW(L"dwmapi.dll");
    if (!b.dwmapi) {
        b.dwm_error = GetLastError();
        return;
    }
    b.dwm_is_composition_enabled =
        _proc<DwmIsCompositionEnabledFn>(b.dwmapi, "DwmIsCompositionEnabled");
    b.dwm_enable_blur_behind_window =
        _proc<DwmEnableBlurBehindWindowFn>(b.dwmapi, "DwmEnableBlurBehindWindow");
    b.dwm_extend_frame_into_client_area =
        _proc<DwmExtendFrameIntoClientAreaFn>(b.dwmapi, "DwmExtendFrameIntoClientArea");
}

}  // namespace

Backend& backend() {
    if (!g_backend) {
        auto b = std::make_unique<Backend>();
        _probe(*b);
        g_backend = std::move(b);
    }
    return *g_backend;
}

void fail(std::string_view action, DWORD code, SourceLocation where) {
    throw_os_error(fmt::format("Win32: Failed to {}", action), code, where);
}

}  // namespace ovr::platform::win32

namespace ovr::platform {

void init() {
    (void)win32::backend();
    // Without an interactive desktop (a service session) there is nothing to overlay.
    if (!GetDesktopWindow()) win32::fail("reach the desktop", GetLastError());
}

void shutdown() {
    auto& b = win32::g_backend;
    if (!b) return;
    if (b->dwmapi) FreeLibrary(b->dwmapi);
    b.reset();
}

std::string last_error_text() {
    return os_error_text(GetLastError());
}

DpiResult enable_dpi_awareness() {
    win32::Backend& b = win32::backend();
    if (b.set_process_dpi_awareness_context) {
        // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 is the pseudo-handle -4. Its result is not
        // examined: it fails when a manifest or an earlier call already set the awareness, which
        // leaves the process aware all the same.
        b.set_process_dpi_awareness_context(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)));
        return DpiResult::PerMonitorV2;
    }
    // Windows Vista and later: system DPI aware, which is enough on a single-monitor desktop.
    if (SetProcessDPIAware()) return DpiResult::Legacy;
    return DpiResult::Unavailable;
}

}  // namespace ovr::platform
