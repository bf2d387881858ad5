// The visual aids' cost per frame at 1280 x 720, each against the frame without it, in the same
// run (rounds alternate, so a machine that slows down slows both):
//  - eye-dome lighting at 1M and 5M points: clear, cloud, lighting pass, glFinish, against clear,
//    cloud, glFinish;
//  - a section box keeping a tenth of a 5M-point scene drawn from its level-of-detail hierarchy:
//    selection, cache update, draw and glFinish with the box against the same without it.
//
// Needs an X display (Xvfb with Mesa's llvmpipe is what the figures in the notes were taken on).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include <glm/ext/matrix_clip_space.hpp>
#include <glm/ext/matrix_transform.hpp>

#include "base/error.h"
#include "cloud/cloud.h"
#include "lod/octree.h"
#include "render/edl.h"
#include "render/gl.h"
#include "render/lod.h"
#include "render/snap.h"
#include "render/transforms.h"

namespace {

constexpr int W = 1280, H = 720;
constexpr double kRoundSeconds = 1.0;
constexpr int kRounds = 7;

// A rolling terrain of n points over 100 x 100 units (heights up to 4), with a few boxes on it:
// enough surfaces and depth steps for the lighting to have edges to find.
void make_scene(std::size_t n, std::vector<float>& pos, std::vector<float>& col) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> u(-50.0f, 50.0f);
    pos.resize(3 * n);
    col.resize(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const float x = u(rng), y = u(rng);
        float z = 2.0f + std::sin(x * 0.1f) * std::cos(y * 0.13f) * 2.0f;
        if (std::fmod(std::fabs(x), 20.0f) < 6 && std::fmod(std::fabs(y), 20.0f) < 6) z += 5.0f;
        pos[3 * i] = x, pos[3 * i + 1] = y, pos[3 * i + 2] = z;
        col[3 * i] = 0.3f + z * 0.05f, col[3 * i + 1] = 0.6f, col[3 * i + 2] = 0.3f;
    }
}

ovr::FrameMatrices view() {
    ovr::FrameMatrices m;
    m.view = glm::lookAt(glm::vec3(0, -90, 60), glm::vec3(0, 0, 0), glm::vec3(0, 0, 1));
    m.projection = glm::perspective(glm::radians(50.0f), float(W) / H, 0.5f, 1000.0f);
    m.mvp = m.projection * m.view;
    return m;
}

// Mean seconds per call of each of the two frames over alternating rounds, and the median of
// the rounds' ratios b / a (a round is one run of each, back to back).
struct Alternated {
    double a = 0, b = 0, ratio = 0;
};
Alternated alternate(const std::function<void()>& a, const std::function<void()>& b) {
    using clock = std::chrono::steady_clock;
    double t[2] = {0, 0};
    long n[2] = {0, 0};
    std::vector<double> ratios;
    for (int i = 0; i < 2; ++i) a(), b();  // warm-up
    for (int round = 0; round < kRounds; ++round) {
        double per_call[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            const auto start = clock::now();
            double elapsed = 0;
            long calls = 0;
            do {
                (k == 0 ? a : b)();
                ++calls;
                elapsed = std::chrono::duration<double>(clock::now() - start).count();
            } while (elapsed < kRoundSeconds);
            t[k] += elapsed;
            n[k] += calls;
            per_call[k] = elapsed / static_cast<double>(calls);
        }
        ratios.push_back(per_call[1] / per_call[0]);
    }
    std::sort(ratios.begin(), ratios.end());
    return {t[0] / static_cast<double>(n[0]), t[1] / static_cast<double>(n[1]),
            ratios[ratios.size() / 2]};
}

void edl_at(std::size_t n, ovr::SnapFramebuffer& fb, ovr::EdlPass& edl) {
    std::vector<float> pos, col;
    make_scene(n, pos, col);
    const ovr::CloudGpu cloud = ovr::upload_cloud(pos, col);
    const ovr::FrameMatrices m = view();
    const ovr::EdlSettings settings{true};
    ovr::CloudStyle lit;
    lit.depth_row = ovr::edl_depth_row(m.view);
    const auto plain = [&] {
        ovr::setup_frame_target(fb, true, false, W, H);
        ovr::set_cloud_style(cloud.program, {});
        ovr::draw_cloud(cloud, m.mvp, m.model, 2.0f);
        glFinish();
    };
    const auto shaded = [&] {
        ovr::setup_frame_target(fb, true, false, W, H);
        edl.begin(false, W, H);
        ovr::set_cloud_style(cloud.program, lit);
        ovr::draw_cloud(cloud, m.mvp, m.model, 2.0f);
        edl.finish(fb.snap_fbo, false, W, H, settings);
        glFinish();
    };
    const Alternated r = alternate(plain, shaded);
    std::printf(
        "  %zu points: without %.2f ms, with eye-dome lighting %.2f ms a frame: median ratio of "
        "%d rounds %.3f\n",
        n, r.a * 1e3, r.b * 1e3, kRounds, r.ratio);
    GLuint buffers[2] = {cloud.position_buffer, cloud.colour_buffer};
    glDeleteBuffers(2, buffers);
    glDeleteVertexArrays(1, &cloud.vao);
}

void clip_with_lod(std::size_t n, ovr::SnapFramebuffer& fb) {
    ovr::LoadedCloud loaded;
    std::vector<float> pos, col;
    make_scene(n, pos, col);
    loaded.cloud.rows.resize(6 * n);
    for (std::size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) {
            loaded.cloud.rows[6 * i + k] = pos[3 * i + k];
            loaded.cloud.rows[6 * i + 3 + k] = col[3 * i + k];
        }
    loaded.finite = n;
    pos = {};
    col = {};
    const ovr::LodCloud tree = ovr::build_octree(std::move(loaded));
    const ovr::LodCloudSource source(tree);
    ovr::LodNodeLoader loader(source, 0);
    ovr::LodGpuCache cache;
    const std::int64_t budget = 5'000'000;
    cache.create(ovr::OctreeParams{}.node_capacity, ovr::lod_gpu_cache_bytes(budget));
    const ovr::FrameMatrices m = view();
    // x from -50 to -40: a tenth of the scene's points.
    ovr::LodClip clip{ovr::ClipBox{}, m.model};
    clip.box.max[0] = -40.0;
    ovr::CloudStyle boxed;
    boxed.clip = clip.box;
    std::uint64_t drawn[2] = {0, 0};
    const auto frame = [&](bool with_box) {
        ovr::setup_frame_target(fb, true, false, W, H);
        const ovr::LodSelection sel = ovr::select_lod_nodes(
            tree.nodes, m.mvp * m.model, W, H, budget, 2.0f * ovr::LOD_SPACING_PER_POINT_SIZE,
            with_box ? &clip : nullptr);
        const ovr::LodFrameStats stats =
            cache.update(loader, sel, ovr::LodUploadBudget::points(~std::uint64_t{0}));
        ovr::set_cloud_style(cache.program(), with_box ? boxed : ovr::CloudStyle{});
        cache.draw(m.mvp, m.model, 2.0f);
        glFinish();
        drawn[with_box] = stats.points_drawn;
    };
    const Alternated r = alternate([&] { frame(false); }, [&] { frame(true); });
    std::printf(
        "  --lod, %zu points, budget %lld: whole scene %.2f ms (%llu points drawn), box keeping a "
        "tenth %.2f ms (%llu points drawn): median ratio of %d rounds %.3f\n",
        n, static_cast<long long>(budget), r.a * 1e3, static_cast<unsigned long long>(drawn[0]),
        r.b * 1e3, static_cast<unsigned long long>(drawn[1]), kRounds, r.ratio);
}

}  // namespace

int main() {
    if (!std::getenv("DISPLAY")) {
        std::printf("bench_aids: no DISPLAY; start an X server (e.g. Xvfb) and set DISPLAY\n");
        return 1;
    }
    try {
        ovr::create_context_window("layered",
                                   [](GLFWwindow*) { return std::optional<std::uintptr_t>(1); });
        ovr::set_default_gl_state();
        ovr::SnapFramebuffer fb;
        fb.create();
        ovr::EdlPass edl;
        edl.create();
        std::printf("bench_aids %dx%d, point size 2, layered frames, glFinish per frame\n", W, H);
        std::printf("  GL renderer: %s\n", ovr::gl_string_text(glGetString(GL_RENDERER)).c_str());
        edl_at(1'000'000, fb, edl);
        edl_at(5'000'000, fb, edl);
        clip_with_lod(5'000'000, fb);
        glfwTerminate();
        return 0;
    } catch (...) {
        std::printf("bench_aids failed:\n%s\n",
                    ovr::format_trace(std::current_exception()).c_str());
        return 1;
    }
}
