// Presentation benchmark at 1280 x 720: a cloud-like frame (random opaque points on a transparent
// background) is drawn into the snap framebuffer and put on a layered window, once per frame.
//
// Measures in one run, on the same window and the same frames:
//   (a) baseline: a synchronous glReadPixels into client memory, a memcpy into the surface's
//       pixels and the surface update;
//   (b) LayeredPresenter::present: the readback queued into one pixel-pack buffer while the other
//       is mapped and copied, then the surface update;
// and prints per frame the readback-and-copy time of each path, the presenter's map-and-copy and
// update averages, both frame rates (drawing included), and the ratios b/a.
//
// Two settings: "overlapped" reads right after drawing, as the main loop does (a synchronous read
// then also waits for the drawing to finish; the queued read need not); "drawn first" waits for
// the drawing (glFinish) before the timed part, which leaves the pure readback and copy cost. The
// paths alternate over three rounds and the best round of each is kept, to damp the noise of a
// shared machine.
//
// Usage: bench_present [frames] [points]   (defaults 100 and 50000; needs DISPLAY)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include "base/error.h"
#include "host/platform.h"
#include "present/layered_presenter.h"
#include "render/gl.h"
#include "render/snap.h"

namespace {

constexpr int W = 1280, H = 720;
constexpr int WARMUP = 5;
constexpr int ROUNDS = 3;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A blob of points in clip space with depth and colour variation: about a third of the frame is
// covered, the rest stays transparent, as with a typical cloud in front of a host model.
ovr::CloudGpu make_cloud(int points) {
    std::mt19937 rng(12345);
    std::normal_distribution<float> spread(0.0f, 0.35f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> pos, col;
    pos.reserve(static_cast<std::size_t>(points) * 3);
    col.reserve(static_cast<std::size_t>(points) * 3);
    for (int i = 0; i < points; ++i) {
        pos.insert(pos.end(), {spread(rng), spread(rng), unit(rng) * 1.8f - 0.9f});
        col.insert(col.end(), {unit(rng), unit(rng), unit(rng)});
    }
    return ovr::upload_cloud(pos, col);
}

// One frame as the main loop draws it in layered mode, left bound for reading.
void draw_frame(ovr::SnapFramebuffer& fb, const ovr::CloudGpu& cloud, bool finish) {
    ovr::setup_frame_target(fb, true, false, W, H);
    const glm::mat4 identity(1.0f);
    ovr::draw_cloud(cloud, identity, identity, 2.0f);
    if (finish) glFinish();
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fb.snap_fbo);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
}

struct Result {
    double readback_ms = 0;  // per frame: readback and copy into the surface's pixels
    double update_ms = 0;    // per frame: the surface update
    double fps = 0;          // frames per second, drawing included
};

Result run_baseline(ovr::SnapFramebuffer& fb, const ovr::CloudGpu& cloud,
                    ovr::platform::LayeredSurface& surface, int frames, bool finish) {
    std::vector<std::uint8_t> client(static_cast<std::size_t>(W) * H * 4);
    surface.resize(W, H);
    Result r;
    Clock::time_point start{};
    for (int i = -WARMUP; i < frames; ++i) {
        if (i == 0) r = {}, start = Clock::now();
        draw_frame(fb, cloud, finish);
        auto t0 = Clock::now();
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        glReadPixels(0, 0, W, H, GL_BGRA, GL_UNSIGNED_BYTE, client.data());
        std::memcpy(surface.pixels(), client.data(), client.size());
        r.readback_ms += ms_since(t0);
        t0 = Clock::now();
        surface.update(0, 0);
        r.update_ms += ms_since(t0);
    }
    r.fps = frames / (ms_since(start) / 1000.0);
    r.readback_ms /= frames;
    r.update_ms /= frames;
    return r;
}

Result run_presenter(ovr::SnapFramebuffer& fb, const ovr::CloudGpu& cloud,
                     ovr::LayeredPresenter& presenter, int frames, bool finish,
                     double& mapcopy_ms) {
    Result r;
    Clock::time_point start{};
    double mapcopy0 = 0, update0 = 0;
    for (int i = -WARMUP; i < frames; ++i) {
        if (i == 0) {
            r = {};
            start = Clock::now();
            mapcopy0 = presenter.total_mapcopy_ms;
            update0 = presenter.total_present_ms;
        }
        draw_frame(fb, cloud, finish);
        const auto t0 = Clock::now();
        const double u0 = presenter.total_present_ms;
        presenter.present(0, 0, W, H);
        // The whole present less its update: queueing the readback plus map-and-copy.
        r.readback_ms += ms_since(t0) - (presenter.total_present_ms - u0);
    }
    r.fps = frames / (ms_since(start) / 1000.0);
    r.readback_ms /= frames;
    r.update_ms = (presenter.total_present_ms - update0) / frames;
    mapcopy_ms = (presenter.total_mapcopy_ms - mapcopy0) / frames;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 100;
    const int points = argc > 2 ? std::atoi(argv[2]) : 50000;
    if (frames < 1 || points < 1) {
        std::fprintf(stderr, "usage: bench_present [frames] [points]\n");
        return 2;
    }
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        std::fprintf(stderr, "bench_present needs an X display (set DISPLAY)\n");
        return 2;
    }
    try {
        namespace pf = ovr::platform;
        pf::init();
        ovr::ContextWindow ctx = ovr::create_context_window("layered", pf::native_handle);
        ovr::set_default_gl_state();
        ovr::SnapFramebuffer fb;
        fb.create();
        const ovr::CloudGpu cloud = make_cloud(points);
        const pf::WindowHandle window = pf::create_layered_window(ctx.handle);

        ovr::LayeredPresenter presenter(window);
        std::printf("bench_present: %dx%d, %d frames x %d rounds, %d points, update via %s\n", W, H,
                    frames, ROUNDS, points, presenter.surface->method());
        for (bool finish : {false, true}) {
            Result base, pres;
            double mapcopy_ms = 0;
            for (int round = 0; round < ROUNDS; ++round) {
                Result b;
                {
                    pf::LayeredSurface surface(window);
                    b = run_baseline(fb, cloud, surface, frames, finish);
                }
                double mc = 0;
                const Result p = run_presenter(fb, cloud, presenter, frames, finish, mc);
                if (round == 0 || b.readback_ms < base.readback_ms) base = b;
                if (round == 0 || p.readback_ms < pres.readback_ms) pres = p, mapcopy_ms = mc;
            }
            std::printf("%s (best of %d rounds):\n",
                        finish ? "drawn first (glFinish before the timed part)"
                               : "overlapped (read right after drawing)",
                        ROUNDS);
            std::printf(
                "  baseline  sync glReadPixels + memcpy: %8.3f ms/frame; update %7.3f ms; "
                "%6.1f fps\n",
                base.readback_ms, base.update_ms, base.fps);
            std::printf(
                "  presenter queue + map-and-copy:       %8.3f ms/frame (avg_mapcopy "
                "%.3f ms); update %7.3f ms; %6.1f fps\n",
                pres.readback_ms, mapcopy_ms, pres.update_ms, pres.fps);
            std::printf("  ratio presenter/baseline: readback %.3f; frame rate %.3f\n",
                        pres.readback_ms / base.readback_ms, pres.fps / base.fps);
        }
        presenter.close();
        pf::destroy_window(window);
        glfwDestroyWindow(ctx.window);
        glfwTerminate();
    } catch (...) {
        std::fprintf(stderr, "%s\n", ovr::format_trace(std::current_exception()).c_str());
        return 1;
    }
    return 0;
}
