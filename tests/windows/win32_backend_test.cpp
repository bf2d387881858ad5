// The Win32 backend against real windows and processes (under Wine on Linux, or on Windows).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "host/host.h"
#include "host/platform.h"
#include "tests/support/wait.h"
#include "win32_test_support.h"

namespace ovr::platform {
namespace {

using namespace std::chrono_literals;

HWND hwnd_of(WindowHandle w) {
    return reinterpret_cast<HWND>(w);
}
WindowHandle handle_of(HWND w) {
    return reinterpret_cast<WindowHandle>(w);
}

bool running_under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Lets the window manager side (Wine's X11 driver, or Windows' shell) catch up with our calls.
void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

// Whether `done` held within `timeout`, with messages pumped between the checks.
bool pumped_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    return test::wait_until(done, timeout, pump);
}

std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

LONG ex_style(WindowHandle w) {
    return GetWindowLongW(hwnd_of(w), GWL_EXSTYLE);
}

// Windows of a private class (white background), destroyed after each test.
class Win32Windows : public ::testing::Test {
  protected:
    static constexpr const wchar_t* CLASS = L"OvrBackendTest";

    static void SetUpTestSuite() {
        init();
        WNDCLASSW cls{};
        cls.lpfnWndProc = DefWindowProcW;
        cls.hInstance = GetModuleHandleW(nullptr);
        cls.lpszClassName = CLASS;
        cls.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
        RegisterClassW(&cls);
    }

    void TearDown() override {
        // Children go with their parents; owned windows with their owners.
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            if (IsWindow(*it)) DestroyWindow(*it);
        }
        pump();
    }

    WindowHandle make(DWORD style, int x, int y, int w, int h, WindowHandle parent = 0,
                      DWORD ex = 0) {
        HWND hwnd = CreateWindowExW(ex, CLASS, L"test", style, x, y, w, h, hwnd_of(parent), nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
        EXPECT_NE(hwnd, nullptr) << "CreateWindowExW err=" << GetLastError();
        made_.push_back(hwnd);
        pump();
        return handle_of(hwnd);
    }
    WindowHandle popup(int x, int y, int w, int h, bool visible = true) {
        return make(WS_POPUP | (visible ? WS_VISIBLE : 0), x, y, w, h);
    }
    WindowHandle child(WindowHandle parent, int x, int y, int w, int h, bool visible = true) {
        return make(WS_CHILD | (visible ? WS_VISIBLE : 0), x, y, w, h, parent);
    }
    void adopt(WindowHandle w) { made_.push_back(hwnd_of(w)); }

  private:
    std::vector<HWND> made_;
};

// ---- Desktop queries
// ------------------------------------------------------------------------------

TEST_F(Win32Windows, MainWindowOfThisProcessIsTheLargestVisibleOne) {
    const WindowHandle small = popup(10, 10, 100, 100);          // area 10000: never a candidate
    const WindowHandle hidden = popup(20, 20, 900, 700, false);  // larger, but not visible
    const WindowHandle main = popup(50, 60, 320, 240);
    const auto pid = static_cast<std::uint32_t>(GetCurrentProcessId());

    auto tops = top_level_windows();
    for (WindowHandle w : {small, hidden, main}) {
        EXPECT_NE(std::find(tops.begin(), tops.end(), w), tops.end()) << w;
    }
    EXPECT_TRUE(window_is_visible(main));
    EXPECT_FALSE(window_is_visible(hidden));
    EXPECT_EQ(window_process_id(main), pid);
    EXPECT_EQ(window_rect(main), (Rect{50, 60, 320, 240}));
    EXPECT_EQ(host::find_main_window(pid), main);
    // No window of ours is a window of another process id.
    EXPECT_EQ(host::find_main_window(pid + 4), std::nullopt);
}

TEST_F(Win32Windows, UnreadableWindowsGiveNothing) {
    const WindowHandle gone = popup(0, 0, 200, 200);
    DestroyWindow(hwnd_of(gone));
    EXPECT_FALSE(window_is_visible(gone));
    EXPECT_EQ(window_process_id(gone), std::nullopt);
    EXPECT_EQ(window_rect(gone), std::nullopt);
    EXPECT_EQ(client_rect_screen(gone), std::nullopt);
    EXPECT_TRUE(descendant_windows(gone).empty());
    // 0 is no window, not the desktop with every top-level window below it.
    EXPECT_TRUE(descendant_windows(0).empty());
}

TEST_F(Win32Windows, DescendantsAtAnyDepthWithClientRectsOnScreen) {
    const WindowHandle main = popup(100, 120, 600, 400);
    const WindowHandle a = child(main, 10, 20, 300, 200);
    const WindowHandle a1 = child(a, 5, 7, 120, 90);
    const WindowHandle b = child(main, 320, 20, 200, 150, /*visible=*/false);

    auto all = descendant_windows(main);
    ASSERT_EQ(all.size(), 3u);
    auto at = [&](WindowHandle w) { return std::find(all.begin(), all.end(), w) - all.begin(); };
    EXPECT_LT(at(a), at(a1));  // parents before their children
    EXPECT_LT(at(b), 3);
    EXPECT_FALSE(window_is_visible(b));

    // A popup without a frame: its client area is the whole window.
    EXPECT_EQ(client_rect_screen(main), (Rect{100, 120, 600, 400}));
    EXPECT_EQ(client_rect_screen(a), (Rect{110, 140, 300, 200}));
    EXPECT_EQ(client_rect_screen(a1), (Rect{115, 147, 120, 90}));

    // The viewport search over the real tree, at any depth; the hidden `b` is never a candidate.
    EXPECT_EQ(host::find_viewport_child(main, 300, 200),
              (host::ViewportMatch{a, Rect{110, 140, 300, 200}}));
    EXPECT_EQ(host::find_viewport_child(main, 120, 90),
              (host::ViewportMatch{a1, Rect{115, 147, 120, 90}}));
    EXPECT_EQ(host::find_viewport_child(main, 200, 150), std::nullopt);
}

TEST_F(Win32Windows, FramedWindowClientAreaLiesInsideItsFrame) {
    const WindowHandle w = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 200, 150, 500, 400);
    auto outer = window_rect(w);
    auto client = client_rect_screen(w);
    ASSERT_TRUE(outer && client);
    RECT r{};
    GetClientRect(hwnd_of(w), &r);
    EXPECT_EQ(client->w, r.right);
    EXPECT_EQ(client->h, r.bottom);
    EXPECT_GT(client->y, outer->y);  // below the caption
    EXPECT_GE(client->x, outer->x);
    EXPECT_LE(client->x + client->w, outer->x + outer->w);
    EXPECT_LE(client->y + client->h, outer->y + outer->h);
}

TEST_F(Win32Windows, CursorPositionInScreenCoordinates) {
    ASSERT_TRUE(SetCursorPos(321, 234));
    EXPECT_TRUE(pumped_until([] {
        auto p = cursor_pos();
        return p && p->x == 321 && p->y == 234;
    }));
}

// ---- Process watch
// --------------------------------------------------------------------------------

class StandInHost {
  public:
    StandInHost() {
        wchar_t exe[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, exe, MAX_PATH);
        std::wstring command = L"\"" + std::wstring(exe) + L"\" --stand-in-host";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        started_ = CreateProcessW(exe, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                  &si, &info_) != FALSE;
    }
    ~StandInHost() {
        if (!started_) return;
        if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(info_.hProcess, 1);
        }
        CloseHandle(info_.hThread);
        CloseHandle(info_.hProcess);
    }
    bool started() const { return started_; }
    std::uint32_t pid() const { return info_.dwProcessId; }
    HANDLE process() const { return info_.hProcess; }

  private:
    PROCESS_INFORMATION info_{};
    bool started_ = false;
};

TEST(Win32ProcessWatch, FindsAnotherProcessesWindowAndSeesItEnd) {
    StandInHost host;
    ASSERT_TRUE(host.started()) << "CreateProcessW err=" << GetLastError();

    // Found once the stand-in has made both its window and the child inside it.
    std::optional<WindowHandle> main;
    ASSERT_TRUE(pumped_until([&] {
        main = host::find_main_window(host.pid());
        return main && descendant_windows(*main).size() == 1;
    })) << "the stand-in host's windows never appeared";
    EXPECT_EQ(window_process_id(*main), host.pid());
    EXPECT_NE(window_process_id(*main), static_cast<std::uint32_t>(GetCurrentProcessId()));
    EXPECT_EQ(window_rect(*main), (Rect{40, 40, ovr::test::STAND_IN_W, ovr::test::STAND_IN_H}));

    const ProcessHandle watch = open_process_watch(host.pid());
    ASSERT_NE(watch, 0);
    EXPECT_TRUE(process_is_alive(watch));

    PostMessageW(hwnd_of(*main), WM_CLOSE, 0, 0);
    EXPECT_TRUE(pumped_until([&] { return !process_is_alive(watch); }));
    DWORD code = 99;
    GetExitCodeProcess(host.process(), &code);
    EXPECT_EQ(code, 0u);
    // The ended process keeps its object (and so its answer) while a handle is open.
    EXPECT_FALSE(process_is_alive(watch));
    close_process(watch);
}

TEST(Win32ProcessWatch, NullAndUnopenableHandles) {
    EXPECT_FALSE(process_is_alive(0));
    close_process(0);
    EXPECT_EQ(open_process_watch(0), 0);  // the idle process cannot be opened
    // Our own process is alive through a watch handle of its own.
    const ProcessHandle self =
        open_process_watch(static_cast<std::uint32_t>(GetCurrentProcessId()));
    ASSERT_NE(self, 0);
    EXPECT_TRUE(process_is_alive(self));
    close_process(self);
}

// ---- DPI
// ------------------------------------------------------------------------------------------

TEST(Win32Dpi, ProcessBecomesDpiAware) {
    const bool has_v2 =
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext") != nullptr;
    const DpiResult result = enable_dpi_awareness();
    EXPECT_EQ(result, has_v2 ? DpiResult::PerMonitorV2 : DpiResult::Legacy);
    EXPECT_TRUE(IsProcessDPIAware());
    // A second call finds the awareness already set; the answer does not change.
    EXPECT_EQ(enable_dpi_awareness(), result);
}

// ---- Overlay windows
// ------------------------------------------------------------------------------

TEST_F(Win32Windows, ContextWindowStyling) {
    constexpr LONG overlay = WS_EX_TRANSPARENT | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;
    struct Case {
        const char* name;
        bool layered, layered_click_through;
    };
    for (const Case& c :
         {Case{"alpha with the library's click-through", false, false},
          Case{"alpha, click-through of our own", false, true}, Case{"layered", true, false}}) {
        SCOPED_TRACE(c.name);
        const WindowHandle w =
            make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 30, 30, 300, 200, 0, WS_EX_APPWINDOW);
        ASSERT_NE(ex_style(w) & WS_EX_APPWINDOW, 0);
        style_context_window(w, c.layered, c.layered_click_through);
        const LONG ex = ex_style(w);
        EXPECT_EQ(ex & overlay, overlay);
        EXPECT_EQ(ex & WS_EX_APPWINDOW, 0);
        EXPECT_EQ((ex & WS_EX_LAYERED) != 0, c.layered || c.layered_click_through);
        if (c.layered_click_through) {
            // Visible as it is: constant alpha 255 and no colour key.
            BYTE alpha = 0;
            DWORD flags = 0;
            ASSERT_TRUE(GetLayeredWindowAttributes(hwnd_of(w), nullptr, &alpha, &flags));
            EXPECT_EQ(flags, static_cast<DWORD>(LWA_ALPHA));
            EXPECT_EQ(alpha, 255);
        }
        // Styling twice (alpha mode repeats it after setting the owner) changes nothing.
        style_context_window(w, c.layered, c.layered_click_through);
        EXPECT_EQ(ex_style(w), ex);
    }
}

TEST_F(Win32Windows, OwnerIsSetWithoutMakingAChild) {
    const WindowHandle host = popup(0, 0, 400, 300);
    const WindowHandle w = popup(50, 50, 100, 100);
    set_owner(w, host);
    EXPECT_EQ(handle_of(GetWindow(hwnd_of(w), GW_OWNER)), host);
    EXPECT_EQ(GetParent(hwnd_of(w)), hwnd_of(host));  // GetParent gives the owner of a popup
    EXPECT_EQ(GetAncestor(hwnd_of(w), GA_PARENT), GetDesktopWindow());  // still top-level
}

TEST_F(Win32Windows, LayeredOutputWindow) {
    const WindowHandle host = popup(100, 100, 500, 400);
    const WindowHandle w = create_layered_window(host);
    adopt(w);
    constexpr LONG want = WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;
    EXPECT_EQ(ex_style(w) & want, want);
    EXPECT_EQ(ex_style(w) & WS_EX_APPWINDOW, 0);
    EXPECT_NE(GetWindowLongW(hwnd_of(w), GWL_STYLE) & WS_POPUP, 0);
    EXPECT_EQ(handle_of(GetWindow(hwnd_of(w), GW_OWNER)), host);
    EXPECT_FALSE(window_is_visible(w));  // shown by the first surface update, not here
    EXPECT_EQ(window_rect(w), (Rect{0, 0, 64, 64}));
    wchar_t cls[32] = {};
    GetClassNameW(hwnd_of(w), cls, 32);
    EXPECT_EQ(lstrcmpiW(cls, L"STATIC"), 0);

    destroy_window(w);
    EXPECT_FALSE(IsWindow(hwnd_of(w)));
    EXPECT_NE(error_text([&] { destroy_window(w); }).find("Win32: Failed to destroy window"),
              std::string::npos);
}

TEST_F(Win32Windows, FailuresCarryTheOsReason) {
    const WindowHandle gone = popup(0, 0, 100, 100);
    DestroyWindow(hwnd_of(gone));
    EXPECT_EQ(
        error_text([&] { create_layered_window(gone); }),
        "CreateWindowExW layered output failed err=" + std::to_string(ERROR_INVALID_WINDOW_HANDLE));

    const std::string style = error_text([&] { style_context_window(gone, true); });
    EXPECT_EQ(
        style.rfind("Win32: Failed to read the style of window " + std::to_string(gone) + ": ", 0),
        0u)
        << style;
    EXPECT_NE(error_text([&] {
                  set_window_pos(gone, {0, 0, 64, 64}, false);
              }).find("Win32: Failed to move window"),
              std::string::npos);

    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    const std::string text = last_error_text();
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '.');
    SetLastError(0x2000FFFF);  // no system text for it
    EXPECT_EQ(last_error_text(), "error 536936447");
}

TEST_F(Win32Windows, PlacementMovesRaisesAndShowsWithoutActivating) {
    const WindowHandle active = popup(0, 0, 300, 300);
    SetForegroundWindow(hwnd_of(active));
    ASSERT_TRUE(pumped_until([&] { return GetForegroundWindow() == hwnd_of(active); }));

    const WindowHandle w = popup(10, 10, 64, 64, /*visible=*/false);
    set_window_pos(w, {40, 50, 200, 120}, false);
    EXPECT_EQ(window_rect(w), (Rect{40, 50, 200, 120}));
    EXPECT_FALSE(window_is_visible(w));
    set_window_pos(w, {60, 70, 210, 130}, true);
    EXPECT_EQ(window_rect(w), (Rect{60, 70, 210, 130}));
    EXPECT_TRUE(window_is_visible(w));
    pump();
    EXPECT_EQ(GetForegroundWindow(), hwnd_of(active));
    // Raised: it is now above the active window in the Z order.
    bool above = false;
    for (HWND h = GetWindow(hwnd_of(active), GW_HWNDPREV); h; h = GetWindow(h, GW_HWNDPREV)) {
        above = above || h == hwnd_of(w);
    }
    EXPECT_TRUE(above);
}

TEST_F(Win32Windows, NativeTransparencyReportsWhatDwmSaid) {
    const WindowHandle w = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 30, 30, 300, 200);
    const TransparencyReport report = apply_native_transparency(w);
    std::printf(
        "    transparency report: composition=%d hr_comp=0x%08X hr_blur=0x%08X "
        "hr_frame=0x%08X\n",
        report.composition, report.hr_comp, report.hr_blur, report.hr_frame);
    EXPECT_EQ(report.hr_comp, 0u);
    // Wine has no blur-behind and says so; Windows accepts it.
    EXPECT_EQ(report.hr_blur, running_under_wine() ? static_cast<std::uint32_t>(E_NOTIMPL) : 0u);
    EXPECT_EQ(GetClassLongPtrW(hwnd_of(w), GCLP_HBRBACKGROUND),
              reinterpret_cast<LONG_PTR>(GetStockObject(BLACK_BRUSH)));
}

// Runs `exe` with `option` and returns its exit code and standard output.
std::pair<DWORD, std::string> run(const std::wstring& exe, const char* option) {
    std::wstring command = L"\"" + exe + L"\" ";
    for (const char* c = option; *c; ++c) command += static_cast<wchar_t>(*c);

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return {~0u, "CreatePipe failed"};
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write_end;
    si.hStdError = write_end;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION info{};
    const BOOL ok = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   nullptr, &si, &info);
    CloseHandle(write_end);  // the child holds the only write end left: EOF when it ends
    std::string out;
    DWORD code = ~0u;
    if (ok) {
        char buf[256];
        DWORD n = 0;
        while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
        WaitForSingleObject(info.hProcess, 30000);
        GetExitCodeProcess(info.hProcess, &code);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    } else {
        out = "CreateProcessW err=" + std::to_string(GetLastError());
    }
    CloseHandle(read_end);
    return {code, out};
}

TEST(Win32Transparency, MissingDwmapiIsReportedNotALoadFailure) {
    if (!running_under_wine()) GTEST_SKIP() << "only Wine can take dwmapi.dll away from a process";
    // Wine's per-program DLL overrides go by executable name: a copy of this runner under a name
    // of its own gets dwmapi.dll disabled ("" in the registry) without touching this process.
    wchar_t self[MAX_PATH] = {}, temp[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    GetTempPathW(MAX_PATH, temp);
    const std::wstring name = L"ovr_no_dwmapi_" + std::to_wstring(GetCurrentProcessId()) + L".exe";
    const std::wstring copy = std::wstring(temp) + name;
    const std::wstring app_key = L"Software\\Wine\\AppDefaults\\" + name;
    ASSERT_TRUE(CopyFileW(self, copy.c_str(), FALSE)) << "CopyFileW err=" << GetLastError();
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, (app_key + L"\\DllOverrides").c_str(), L"dwmapi",
                              REG_SZ, L"", sizeof(wchar_t)),
              ERROR_SUCCESS);

    auto [code, out] = run(copy, ovr::test::TRANSPARENCY_REPORT_OPTION);
    RegDeleteTreeW(HKEY_CURRENT_USER, app_key.c_str());
    DeleteFileW(copy.c_str());

    EXPECT_EQ(code, 0u) << out;
    // HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) for each of the three calls.
    EXPECT_NE(out.find("composition=0 hr_comp=0x8007007E hr_blur=0x8007007E hr_frame=0x8007007E"),
              std::string::npos)
        << out;
}

// ---- Layered surface
// ------------------------------------------------------------------------------

void fill(LayeredSurface& s, const std::function<std::uint32_t(int x, int y_from_top)>& bgra) {
    std::uint8_t* p = s.pixels();
    ASSERT_NE(p, nullptr);
    for (int row = 0; row < s.height(); ++row) {
        // Bottom-up: buffer row 0 is the bottom row of the image.
        const int y = s.height() - 1 - row;
        for (int x = 0; x < s.width(); ++x) {
            const std::uint32_t v = bgra(x, y);
            std::memcpy(p + (static_cast<std::size_t>(row) * s.width() + x) * 4, &v, 4);
        }
    }
}

TEST_F(Win32Windows, LayeredSurfaceShowsPerPixelAlphaWithoutActivation) {
    const WindowHandle host = popup(200, 200, 300, 300);  // white
    SetForegroundWindow(hwnd_of(host));
    ASSERT_TRUE(pumped_until([&] { return GetForegroundWindow() == hwnd_of(host); }));
    const WindowHandle w = create_layered_window(host);
    adopt(w);

    LayeredSurface surface(w);
    EXPECT_STREQ(surface.method(), "UpdateLayeredWindow");
    surface.resize(64, 32);
    EXPECT_EQ(surface.width(), 64);
    EXPECT_EQ(surface.height(), 32);
    // Left half opaque: red in the top 16 rows, blue below; right half fully transparent.
    constexpr std::uint32_t RED = 0xFFFF0000, BLUE = 0xFF0000FF, CLEAR = 0;
    fill(surface, [](int x, int y) { return x >= 32 ? CLEAR : y < 16 ? RED : BLUE; });
    EXPECT_FALSE(surface.shown());
    surface.update(220, 230);
    EXPECT_TRUE(surface.shown());
    pump();
    EXPECT_TRUE(window_is_visible(w));
    EXPECT_EQ(window_rect(w), (Rect{220, 230, 64, 32}));
    EXPECT_EQ(GetForegroundWindow(), hwnd_of(host));

    // What the screen shows. Wine reads the X server's pixels back through the screen DC, which
    // proves the row order and the byte order. Its transparent part cannot be judged there: with
    // no compositor on the display, a 32-bit X window shows its raw pixels, so transparent black
    // reads as black rather than as the white host below. Windows is only reported. The X server
    // draws the window's pixels some time after the update returns (seconds on a busy machine),
    // so under Wine the readback is repeated until they show.
    COLORREF top = 0, bottom = 0, clear = 0;
    auto read_back = [&] {
        HDC screen = GetDC(nullptr);
        auto at = [&](int x, int y) { return GetPixel(screen, 220 + x, 230 + y); };
        top = at(5, 3), bottom = at(5, 28), clear = at(50, 10);
        ReleaseDC(nullptr, screen);
        return top == RGB(255, 0, 0) && bottom == RGB(0, 0, 255);
    };
    if (running_under_wine()) {
        pumped_until(read_back, 10s);
    } else {
        read_back();
    }
    std::printf("    screen readback: top-left 0x%06lX bottom-left 0x%06lX right 0x%06lX\n", top,
                bottom, clear);
    if (running_under_wine()) {
        EXPECT_EQ(top, RGB(255, 0, 0));
        EXPECT_EQ(bottom, RGB(0, 0, 255));
    }

    // A second update at a new place moves it and keeps it shown.
    surface.update(240, 250);
    EXPECT_EQ(window_rect(w), (Rect{240, 250, 64, 32}));
    EXPECT_EQ(GetForegroundWindow(), hwnd_of(host));
}

TEST_F(Win32Windows, LayeredSurfaceBufferErrors) {
    const WindowHandle w = create_layered_window(popup(0, 0, 200, 200));
    adopt(w);
    LayeredSurface surface(w);
    EXPECT_EQ(surface.pixels(), nullptr);
    EXPECT_NE(error_text([&] { surface.update(0, 0); }).find("no pixel buffer"), std::string::npos);

    // A byte count past 32 bits must not wrap into a small buffer that the caller then overruns.
    for (auto [width, height] : {std::pair{0, 10}, {10, -1}, {65536, 16384}, {70000, 70000}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        EXPECT_EQ(error_text([&] {
                      surface.resize(width, height);
                  }).rfind("CreateDIBSection failed: ", 0),
                  0u);
        EXPECT_EQ(surface.pixels(), nullptr);
        EXPECT_EQ(surface.width(), 0);
    }

    surface.resize(16, 8);
    ASSERT_NE(surface.pixels(), nullptr);
    surface.release_buffer();
    EXPECT_EQ(surface.pixels(), nullptr);
    surface.resize(8, 16);  // usable again after a release
    EXPECT_NE(surface.pixels(), nullptr);
    EXPECT_EQ(surface.width() * surface.height(), 128);
}

TEST_F(Win32Windows, UpdateOfAWindowWithoutTheLayeredStyleFails) {
    const WindowHandle w = popup(0, 0, 100, 100);
    LayeredSurface surface(w);
    surface.resize(8, 8);
    SetLastError(0);
    const std::string text = error_text([&] { surface.update(0, 0); });
    EXPECT_EQ(text.rfind("UpdateLayeredWindow failed err=", 0), 0u) << text;
    EXPECT_NE(text, "UpdateLayeredWindow failed err=0");
    EXPECT_FALSE(surface.shown());
}

}  // namespace
}  // namespace ovr::platform
