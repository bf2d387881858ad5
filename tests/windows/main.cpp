// The Windows test runner. With "--stand-in-host" it is instead a tiny host application for the
// process-watch and window-discovery tests: one visible top-level window with a child, alive until
// that window is closed. With "--transparency-report" it prints one window's transparency report.
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "host/platform.h"
#include "win32_test_support.h"

namespace {

LRESULT CALLBACK _stand_in_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

int _run_stand_in_host() {
    WNDCLASSW cls{};
    cls.lpfnWndProc = _stand_in_proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"OvrStandInHost";
    cls.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    if (!RegisterClassW(&cls)) return 3;
    HWND main = CreateWindowExW(0, cls.lpszClassName, L"stand-in host", WS_POPUP | WS_VISIBLE, 40,
                                40, ovr::test::STAND_IN_W, ovr::test::STAND_IN_H, nullptr, nullptr,
                                cls.hInstance, nullptr);
    if (!main) return 4;
    CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 10, 10, 200, 150, main, nullptr,
                    nullptr, nullptr);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return 0;
}

// Prints the transparency report of a fresh window: run by a test with dwmapi.dll made
// unavailable, to see the process start and report instead of failing to load.
int _print_transparency_report() {
    ovr::platform::init();
    HWND w = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                             nullptr);
    if (!w) return 4;
    auto report = ovr::platform::apply_native_transparency(reinterpret_cast<std::uintptr_t>(w));
    std::printf("composition=%d hr_comp=0x%08X hr_blur=0x%08X hr_frame=0x%08X\n",
                report.composition ? 1 : 0, report.hr_comp, report.hr_blur, report.hr_frame);
    std::fflush(stdout);
    DestroyWindow(w);
    ovr::platform::shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == ovr::test::STAND_IN_HOST_OPTION) {
        return _run_stand_in_host();
    }
    if (argc > 1 && std::string_view(argv[1]) == ovr::test::TRANSPARENCY_REPORT_OPTION) {
        return _print_transparency_report();
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
