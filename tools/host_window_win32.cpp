// host_simulator's window on Windows: a top-level window holding a "viewport" child, both of
// classes of our own so that both receive mouse clicks. Standard input is read by a thread of its
// own (a console or pipe handle cannot be waited on together with window messages); the main
// thread waits for window messages, that thread's input and the reply socket in one call.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "tools/host_window.h"

namespace ovr::tools {
namespace {

constexpr const wchar_t* MAIN_CLASS = L"OvrHostSimulator";
constexpr const wchar_t* VIEWPORT_CLASS = L"OvrHostSimulatorViewport";

std::wstring _widen(const std::string& text) {
    if (text.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::runtime_error _os_error(const std::string& action) {
    return std::runtime_error(action + " failed: error " + std::to_string(GetLastError()));
}

// Standard input, read on a thread of its own; `event` is set whenever there is news.
struct InputReader {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::mutex lock;
    std::string data;
    bool closed = false;

    void start() {
        // Detached: it may sit in a blocking read when the process ends, which is fine.
        std::thread([this] {
            HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
            char buf[4096];
            for (;;) {
                DWORD got = 0;
                const BOOL ok = ReadFile(in, buf, sizeof buf, &got, nullptr);
                std::lock_guard<std::mutex> g(lock);
                if (!ok || got == 0) {
                    closed = true;
                    SetEvent(event);
                    return;
                }
                data.append(buf, got);
                SetEvent(event);
            }
        }).detach();
    }
};

class Win32HostWindow final : public HostWindow {
  public:
    Win32HostWindow(const HostWindowOptions& o, HostWindowEvents events);

    void move(int x, int y) override {
        SetWindowPos(main_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    void resize(int w, int h) override {
        SetWindowPos(main_, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    void set_viewport(int x, int y, int w, int h) override {
        MoveWindow(viewport_, x, y, w, h, TRUE);
    }
    void set_visible(bool visible) override {
        ShowWindow(main_, visible ? SW_SHOWNOACTIVATE : SW_HIDE);
    }
    void viewport_size(int& w, int& h) override {
        RECT r{};
        GetClientRect(viewport_, &r);
        w = r.right - r.left;
        h = r.bottom - r.top;
    }
    // Window calls are carried out before they return; only the messages they sent are left.
    void sync() override { _pump(); }
    WaitResult wait(int timeout_ms, std::uintptr_t reply_socket, bool read_input) override;

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

  private:
    void _pump();

    HostWindowEvents events_;
    HWND main_ = nullptr, viewport_ = nullptr;
    HANDLE socket_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::uintptr_t selected_socket_ = 0;
    InputReader input_;
    bool input_started_ = false;
};

LRESULT CALLBACK Win32HostWindow::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN:
        case WM_MBUTTONDOWN: {
            // A click the host received: tests check that clicks pass through the overlay.
            HWND top = GetAncestor(hwnd, GA_ROOT);
            auto* self = reinterpret_cast<Win32HostWindow*>(GetWindowLongPtrW(top, GWLP_USERDATA));
            POINT p{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
            ClientToScreen(hwnd, &p);
            if (self) self->events_.click(reinterpret_cast<std::uintptr_t>(hwnd), p.x, p.y);
            return 0;
        }
        case WM_CLOSE:
            // Closing the host ends it, as closing a real host application would.
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

Win32HostWindow::Win32HostWindow(const HostWindowOptions& o, HostWindowEvents events)
    : events_(std::move(events)) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW cls{};
    cls.lpfnWndProc = window_proc;
    cls.hInstance = instance;
    cls.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    cls.lpszClassName = MAIN_CLASS;
    cls.hbrBackground = CreateSolidBrush(RGB(0x5a, 0x6e, 0x8c));  // grey-blue host chrome
    if (!RegisterClassW(&cls)) throw _os_error("RegisterClassW");
    cls.lpszClassName = VIEWPORT_CLASS;
    cls.hbrBackground = CreateSolidBrush(RGB(0x2b, 0x34, 0x42));  // darker viewport
    if (!RegisterClassW(&cls)) throw _os_error("RegisterClassW");

    const Geometry& g = o.main;
    main_ = CreateWindowExW(0, MAIN_CLASS, _widen(o.title).c_str(),
                            WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, g.x, g.y, g.w, g.h, nullptr,
                            nullptr, instance, nullptr);
    if (!main_) throw _os_error("CreateWindowExW (main window)");
    SetWindowLongPtrW(main_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    const Geometry& v = o.viewport;
    viewport_ = CreateWindowExW(0, VIEWPORT_CLASS, L"viewport", WS_CHILD | WS_VISIBLE, v.x, v.y,
                                v.w, v.h, main_, nullptr, instance, nullptr);
    if (!viewport_) throw _os_error("CreateWindowExW (viewport)");
    ShowWindow(main_, SW_SHOW);
    UpdateWindow(main_);
    SetForegroundWindow(main_);
    _pump();
    events_.ready(GetCurrentProcessId(), reinterpret_cast<std::uintptr_t>(main_),
                  reinterpret_cast<std::uintptr_t>(viewport_));
}

void Win32HostWindow::_pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (m.message == WM_QUIT) std::exit(0);
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

WaitResult Win32HostWindow::wait(int timeout_ms, std::uintptr_t reply_socket, bool read_input) {
    _pump();
    if (reply_socket != selected_socket_) {
        // Makes the socket non-blocking, which the simulator's receive loop expects anyway.
        WSAEventSelect(static_cast<SOCKET>(reply_socket), socket_event_, FD_READ);
        selected_socket_ = reply_socket;
    }
    if (read_input && !input_started_) {
        input_.start();
        input_started_ = true;
    }
    HANDLE handles[2] = {socket_event_, input_.event};
    MsgWaitForMultipleObjects(read_input ? 2 : 1, handles, FALSE,
                              static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms), QS_ALLINPUT);
    _pump();
    WaitResult r;
    // FD_READ is re-armed by every receive, so polling the socket after the wait is enough.
    r.reply_readable = true;
    if (read_input) {
        std::lock_guard<std::mutex> g(input_.lock);
        r.input.swap(input_.data);
        r.input_closed = input_.closed && r.input.empty();
        if (!input_.closed) ResetEvent(input_.event);
    }
    return r;
}

}  // namespace

std::unique_ptr<HostWindow> open_host_window(const HostWindowOptions& options,
                                             HostWindowEvents events) {
    return std::make_unique<Win32HostWindow>(options, std::move(events));
}

}  // namespace ovr::tools
