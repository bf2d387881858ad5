// Win32 backend: desktop queries and the process watch.
#include "host/win32/win32_backend.h"

namespace ovr::platform {
namespace {

using win32::from_hwnd;
using win32::to_hwnd;

BOOL CALLBACK _collect(HWND w, LPARAM out) {
    reinterpret_cast<std::vector<WindowHandle>*>(out)->push_back(from_hwnd(w));
    return TRUE;
}

Rect _rect(const RECT& r) {
    return Rect{r.left, r.top, r.right - r.left, r.bottom - r.top};
}

}  // namespace

// EnumWindows visits the top of the Z order first. A FALSE result (the desktop went away midway)
// leaves what was visited, which is all the caller could use anyway.
std::vector<WindowHandle> top_level_windows() {
    std::vector<WindowHandle> out;
    EnumWindows(_collect, reinterpret_cast<LPARAM>(&out));
    return out;
}

// EnumChildWindows already descends into children of children, each parent before its own.
std::vector<WindowHandle> descendant_windows(WindowHandle parent) {
    std::vector<WindowHandle> out;
    // A null parent would stand for the desktop and enumerate every top-level window instead.
    if (parent == 0) return out;
    EnumChildWindows(to_hwnd(parent), _collect, reinterpret_cast<LPARAM>(&out));
    return out;
}

// Visible means the window and all its ancestors have WS_VISIBLE, not that it is unobscured.
bool window_is_visible(WindowHandle w) {
    return IsWindowVisible(to_hwnd(w)) != FALSE;
}

std::optional<std::uint32_t> window_process_id(WindowHandle w) {
    DWORD pid = 0;
    // The thread id is 0 for an invalid window; the process id is then left untouched.
    if (GetWindowThreadProcessId(to_hwnd(w), &pid) == 0) return std::nullopt;
    return static_cast<std::uint32_t>(pid);
}

std::optional<Rect> window_rect(WindowHandle w) {
    RECT r{};
    if (!GetWindowRect(to_hwnd(w), &r)) return std::nullopt;
    return _rect(r);
}

std::optional<Rect> client_rect_screen(WindowHandle w) {
    // The client rectangle is in client coordinates: its top-left corner is always (0, 0).
    RECT r{};
    if (!GetClientRect(to_hwnd(w), &r)) return std::nullopt;
    POINT origin{0, 0};
    if (!ClientToScreen(to_hwnd(w), &origin)) return std::nullopt;
    return Rect{origin.x, origin.y, r.right - r.left, r.bottom - r.top};
}

// Fails on a desktop that is not the input desktop (a locked workstation, a secure desktop).
std::optional<Point> cursor_pos() {
    POINT p{};
    if (!GetCursorPos(&p)) return std::nullopt;
    return Point{p.x, p.y};
}

// ---- Process watch ------------------------------------------------------------------------------
// PROCESS_QUERY_LIMITED_INFORMATION (Vista and later) is granted on more processes than the full
// query right, yet a process of another user or an elevated one can still refuse it; SYNCHRONIZE
// alone is all the wait needs, so it is the second attempt.
ProcessHandle open_process_watch(std::uint32_t pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    return reinterpret_cast<ProcessHandle>(h);
}

// A process object is signalled once the process has ended; WAIT_FAILED (a closed or foreign
// handle) counts as ended too.
bool process_is_alive(ProcessHandle h) {
    if (h == 0) return false;
    return WaitForSingleObject(reinterpret_cast<HANDLE>(h), 0) == WAIT_TIMEOUT;
}

void close_process(ProcessHandle h) {
    if (h != 0) CloseHandle(reinterpret_cast<HANDLE>(h));
}

}  // namespace ovr::platform
