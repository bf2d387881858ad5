// Layered surface update cost on X11: one update() of a full-HD BGRA frame (bottom-up rows flipped
// into the image, put with MIT-SHM or plain PutImage, then a round trip) against the baseline of
// copying the same bytes once with memcpy, measured in the same run. Prints both paths.
//
// Needs an X display (Xvfb is fine; the numbers then include no compositor).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "host/platform.h"

namespace {

constexpr int W = 1920, H = 1080;
constexpr double kMinSeconds = 2.0;

double ms_per_call(const std::function<void()>& fn) {
    for (int i = 0; i < 3; ++i) fn();  // warm-up: first touch of the pages
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    int calls = 0;
    double elapsed = 0;
    do {
        fn();
        ++calls;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < kMinSeconds || calls < 10);
    return elapsed * 1000.0 / calls;
}

double update_ms(const char* no_shm, const char** method) {
    setenv("OVR_X11_NO_SHM", no_shm, 1);
    namespace pf = ovr::platform;
    pf::WindowHandle owner = pf::top_level_windows().empty() ? 0 : pf::top_level_windows().front();
    pf::WindowHandle w = pf::create_layered_window(owner);
    double ms = 0;
    {
        pf::LayeredSurface surface(w);
        surface.resize(W, H);
        std::memset(surface.pixels(), 0x80, static_cast<std::size_t>(W) * H * 4);
        ms = ms_per_call([&] { surface.update(0, 0); });
        *method = surface.method();
    }
    pf::destroy_window(w);
    return ms;
}

}  // namespace

int main() {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "bench_layered_surface: needs an X display (DISPLAY unset)\n");
        return 1;
    }
    try {
        ovr::platform::init();
        std::vector<std::uint8_t> src(static_cast<std::size_t>(W) * H * 4, 0x80), dst(src.size());
        const double copy_ms = ms_per_call([&] {
            std::memcpy(dst.data(), src.data(), src.size());
            asm volatile("" : : "r"(dst.data()) : "memory");
        });
        std::printf("baseline memcpy %dx%d BGRA: %.3f ms\n", W, H, copy_ms);
        for (const char* no_shm : {"", "1"}) {
            const char* method = "";
            const double ms = update_ms(no_shm, &method);
            std::printf("update via %-12s: %.3f ms  ratio to memcpy %.2f\n", method, ms,
                        ms / copy_ms);
        }
        ovr::platform::shutdown();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_layered_surface: %s\n", e.what());
        return 1;
    }
}
