// Cloud draw rate: frames per second for 100 000 and 1 000 000 points at 1280 x 720, drawn into
// the snap framebuffer the way a layered-mode frame is (clear, cloud, glFinish). The 100k cloud is
// the baseline measured in the same run; the ratio says how the frame rate scales with the point
// count on this GL implementation.
//
// Needs an X display (Xvfb with Mesa's llvmpipe is what the numbers in the notes were taken on).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/error.h"
#include "render/gl.h"
#include "render/snap.h"
#include "render/transforms.h"

namespace {

constexpr int W = 1280, H = 720;
constexpr double kMinSeconds = 3.0;
constexpr int kMinFrames = 5;

struct Cloud {
    std::vector<float> positions, colours;
};

// Points spread through a ball of radius 1, so the fallback camera for radius 1 frames them all.
Cloud make_cloud(size_t n) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Cloud c;
    c.positions.reserve(n * 3);
    c.colours.reserve(n * 3);
    while (c.positions.size() < n * 3) {
        const float x = u(rng), y = u(rng), z = u(rng);
        if (x * x + y * y + z * z > 1.0f) continue;
        c.positions.insert(c.positions.end(), {x, y, z});
        c.colours.insert(c.colours.end(), {(x + 1) / 2, (y + 1) / 2, (z + 1) / 2});
    }
    return c;
}

double frames_per_second(const ovr::CloudGpu& cloud, ovr::SnapFramebuffer& fb) {
    const ovr::FrameMatrices m =
        ovr::derive_frame_matrices(std::nullopt, 1.0, W, H, ovr::ModelTransform{});
    auto frame = [&] {
        ovr::setup_frame_target(fb, true, false, W, H);
        ovr::draw_cloud(cloud, m.mvp, m.model, 2.0f);
        glFinish();
    };
    for (int i = 0; i < 2; ++i) frame();  // warm-up: shader variants, first-touch of buffers
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    int frames = 0;
    double elapsed = 0;
    do {
        frame();
        ++frames;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < kMinSeconds || frames < kMinFrames);
    return frames / elapsed;
}

}  // namespace

int main() {
    if (!std::getenv("DISPLAY")) {
        std::printf("bench_draw: no DISPLAY; start an X server (e.g. Xvfb) and set DISPLAY\n");
        return 1;
    }
    try {
        // The benchmark never uses the native handle; any non-empty value lets set-up go on.
        ovr::create_context_window("layered",
                                   [](GLFWwindow*) { return std::optional<std::uintptr_t>(1); });
        ovr::set_default_gl_state();
        ovr::SnapFramebuffer fb;
        fb.create();

        const Cloud small = make_cloud(100'000);
        const Cloud large = make_cloud(1'000'000);
        const ovr::CloudGpu small_gpu = ovr::upload_cloud(small.positions, small.colours);
        const ovr::CloudGpu large_gpu = ovr::upload_cloud(large.positions, large.colours);

        const double fps_small = frames_per_second(small_gpu, fb);
        const double fps_large = frames_per_second(large_gpu, fb);
        std::printf(
            "bench_draw %dx%d, point size 2, layered frame into the snap framebuffer, "
            "glFinish per frame\n",
            W, H);
        std::printf("  GL renderer: %s\n", ovr::gl_string_text(glGetString(GL_RENDERER)).c_str());
        std::printf("  100,000 points:   %8.2f frames/s (%.2f ms/frame)\n", fps_small,
                    1000.0 / fps_small);
        std::printf("  1,000,000 points: %8.2f frames/s (%.2f ms/frame)\n", fps_large,
                    1000.0 / fps_large);
        std::printf("  ratio 100k/1M frame rate: %.2f (10.0 would be linear in the point count)\n",
                    fps_small / fps_large);
        glfwTerminate();
        return 0;
    } catch (...) {
        std::printf("bench_draw failed:\n%s\n",
                    ovr::format_trace(std::current_exception()).c_str());
        return 1;
    }
}
