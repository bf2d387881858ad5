// Level-of-detail benchmark on a synthetic 50-million-point scan (the project's sample scene,
// written by make_sample_cloud --points 50000000 into the build directory on first use).
//
// Measures in one run, at the same point budget (default 5,000,000):
//   1. load time and peak resident memory of three loads, each in a fresh child process (this
//      program re-executed with --child) so that its VmHWM holds nothing but that load:
//        (a) the default load, thinned to the budget;
//        (b) the whole cloud without --lod (budget 0): the full arrays;
//        (c) the --lod load as the renderer runs it: the thinned load of (a), which the renderer
//            draws meanwhile, then every point and the octree build on a thread of their own;
//      printed with the time to the first frame's cloud and to full detail against (a) and (b),
//      the build's own time, and peak memory against (b);
//   2. with a camera 1.2 m in front of a 1 m x 1 m patch of the house's front wall, the points
//      drawn inside the patch with and without --lod (target: at least 10x denser), and the
//      frame time of both (target: --lod within 1.2x), frames alternating between the two in the
//      same run, each ended by glFinish, drawn into the snap framebuffer at 1280 x 720.
//
// Usage: bench_lod [--budget N] [--runs N] [--draw-only] [--images PREFIX] [file]
//   --runs: rounds of the three loads (default 2); --draw-only: part 2 alone; --images: writes
//   both frames to PREFIXwhole.ppm and PREFIXlod.ppm. Part 2 needs an X display; Xvfb with
//   llvmpipe will do.
// A file given is only read; the patch is then wherever the sample scene's wall would be.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <time.h>

#include <glm/ext/matrix_clip_space.hpp>
#include <glm/ext/matrix_transform.hpp>

#include "base/error.h"
#include "bench/bench_common.h"
#include "cloud/cloud.h"
#include "lod/octree.h"
#include "render/gl.h"
#include "render/lod.h"
#include "render/snap.h"

namespace {

using bench::Clock;
using bench::cpu_seconds;
using bench::seconds_since;
using bench::shell_quoted;
using bench::vm_hwm_kb;

constexpr std::int64_t BUDGET = 5'000'000;
constexpr double SCENE_POINTS = 50'000'000;
constexpr int W = 1280, H = 720;
constexpr int FRAMES = 6;  // per path, alternating
constexpr float POINT_SIZE = 2.0f;
// As the renderer asks it of the selection.
constexpr float SPACING = POINT_SIZE * ovr::LOD_SPACING_PER_POINT_SIZE;

// ---- 1. loads in child processes
// -----------------------------------------------------------------

int child(const std::string& mode, std::int64_t budget, const char* path) {
    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    double build = 0, first = 0;
    std::size_t rows = 0;
    if (mode == "lod") {
        // As the renderer does it: the thinned load first (drawn until the hierarchy is ready,
        // kept until then), then every point and the build on a thread of their own.
        const ovr::LoadedCloud thinned =
            ovr::load_point_cloud(path, budget, {}, ovr::CloudLayout::separate);
        first = seconds_since(t0);
        ovr::LodBackgroundLoad load(path, {});
        const ovr::LodCloud tree = load.take();
        build = tree.build_seconds;
        rows = tree.size();
    } else if (mode == "full") {
        rows = ovr::load_point_cloud(path, 0, {}).cloud.size();
    } else {
        // As the renderer loads without --lod.
        rows =
            ovr::load_point_cloud(path, budget, {}, ovr::CloudLayout::separate).positions.size() /
            3;
    }
    std::fprintf(stderr, "CHILD %.6f %.6f %ld %zu %.6f %.6f\n", seconds_since(t0),
                 cpu_seconds() - c0, vm_hwm_kb(), rows, build, first);
    return 0;
}

struct Load {
    double seconds = 1e9, cpu = 1e9, build = 1e9, first = 1e9;
    long hwm_kb = 0;
    std::size_t rows = 0;
};

Load run_child(const std::string& mode, std::int64_t budget, const std::filesystem::path& path) {
    const auto exe = std::filesystem::read_symlink("/proc/self/exe");
    const std::string cmd = shell_quoted(exe.string()) + " --child " + mode + " " +
                            std::to_string(budget) + " " + shell_quoted(path.string()) +
                            " 2>&1 >/dev/null";
    Load r;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    char line[256];
    bool ok = false;
    while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
        if (std::sscanf(line, "CHILD %lf %lf %ld %zu %lf %lf", &r.seconds, &r.cpu, &r.hwm_kb,
                        &r.rows, &r.build, &r.first) == 6)
            ok = true;
        else
            std::fputs(line, stderr);
    }
    if (pipe == nullptr || ::pclose(pipe) != 0 || !ok) {
        std::fprintf(stderr, "bench_lod: child run (%s) failed\n", mode.c_str());
        std::exit(1);
    }
    return r;
}

// Keeps the best times (and the largest peak) of the runs so far.
void keep_best(Load& best, const Load& r) {
    best.seconds = std::min(best.seconds, r.seconds);
    best.cpu = std::min(best.cpu, r.cpu);
    best.build = std::min(best.build, r.build);
    best.first = std::min(best.first, r.first);
    best.hwm_kb = std::max(best.hwm_kb, r.hwm_kb);
    best.rows = r.rows;
}

void load_part(const std::filesystem::path& path, std::int64_t budget, int runs) {
    // 1. Loads, alternating (a), (b), (c) `runs` times, the file in the page cache after the
    // first load.
    run_child("default", budget, path);
    Load a, b, c;
    for (int i = 0; i < runs; ++i) {
        keep_best(a, run_child("default", budget, path));
        keep_best(b, run_child("full", budget, path));
        keep_best(c, run_child("lod", budget, path));
    }
    const double mib = 1024.0;
    std::printf("bench_lod on %s, budget %lld points\n", path.c_str(),
                static_cast<long long>(budget));
    std::printf(
        "1. load (best of %d, alternating; peak resident memory, the largest of the runs)\n", runs);
    std::printf("   (a) default, thinned: %8.2f s  %8.0f MiB  %zu points\n", a.seconds,
                a.hwm_kb / mib, a.rows);
    std::printf("   (b) whole, no --lod:  %8.2f s  %8.0f MiB  %zu points (full arrays %.0f MiB)\n",
                b.seconds, b.hwm_kb / mib, b.rows, b.rows * 24.0 / (1024 * 1024));
    std::printf(
        "   (c) --lod:            %8.2f s  %8.0f MiB  %zu points: the thinned cloud to draw "
        "after %.2f s, then every point and the octree build (%.2f s of it; arrays after the "
        "build %.0f MiB)\n",
        c.seconds, c.hwm_kb / mib, c.rows, c.first, c.build, c.rows * 20.0 / (1024 * 1024));
    std::printf(
        "   first frame's load c/a %.2f (target <= 1.30); full detail c/a %.2f, c/b %.2f; the "
        "build alone against the load without --lod: %.0f%% of (a), %.0f%% of (b)\n",
        c.first / a.seconds, c.seconds / a.seconds, c.seconds / b.seconds,
        100.0 * c.build / a.seconds, 100.0 * c.build / b.seconds);
    std::printf(
        "   peak memory c/b %.2f; arrays kept after the build against the full arrays: "
        "%.2f (target <= 1.10)\n",
        double(c.hwm_kb) / double(b.hwm_kb), 20.0 / 24.0);
    std::fflush(stdout);
}

// ---- 2. density and frame time
// -------------------------------------------------------------------

// The first point of a binary little-endian PLY with float x, y, z first (the sample scene's).
glm::vec3 first_file_point(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line) && line != "end_header") {
    }
    float xyz[3] = {};
    in.read(reinterpret_cast<char*>(xyz), sizeof xyz);
    return {xyz[0], xyz[1], xyz[2]};
}

struct Patch {
    glm::vec3 lo, hi;
    bool holds(const float* p) const {
        return p[0] >= lo.x && p[0] <= hi.x && p[1] >= lo.y && p[1] <= hi.y && p[2] >= lo.z &&
               p[2] <= hi.z;
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int draw_part(const std::filesystem::path& path, std::int64_t budget, const char* images) {
    ovr::create_context_window("layered",
                               [](GLFWwindow*) { return std::optional<std::uintptr_t>(1); });
    ovr::set_default_gl_state();
    ovr::SnapFramebuffer fb;
    fb.create();

    // Both clouds in this process; the logs of loading go to standard output.
    ovr::LodCloud tree =
        ovr::build_octree(ovr::load_point_cloud(path, ovr::LOD_RESIDENT_POINT_CAP, std::nullopt));
    ovr::LoadedCloud thinned = ovr::load_point_cloud(path, budget, std::nullopt);
    ovr::FloatArray positions, colours;
    for (std::size_t i = 0; i < thinned.cloud.size(); ++i) {
        const float* r = thinned.cloud.rows.data() + 6 * i;
        positions.insert(positions.end(), r, r + 3);
        colours.insert(colours.end(), r + 3, r + 6);
    }
    thinned.cloud.rows = {};
    const ovr::CloudGpu whole = ovr::upload_cloud(positions, colours);
    colours = {};

    // The loader moved the scene by the shift that takes its bounding-box centre to the origin:
    // the file's first point against where it is now.
    const glm::vec3 shift =
        glm::vec3(tree.points[0], tree.points[1], tree.points[2]) - first_file_point(path);
    // The sample scene's front wall stands at y = 36 from x = 30 to 46; its foot is the lowest
    // point there. The patch: x 36.5 .. 37.5, 2.6 .. 3.6 m above the foot, on the wall's plane.
    const float wall_y = 36.0f + shift.y;
    float foot = INFINITY;
    for (std::size_t k = 0; k < tree.size(); ++k) {
        const float* p = tree.points.data() + 4 * k;
        if (std::abs(p[1] - wall_y) < 0.005f && p[0] >= 36.5f + shift.x && p[0] <= 37.5f + shift.x)
            foot = std::min(foot, p[2]);
    }
    const Patch patch{{36.5f + shift.x, wall_y - 0.005f, foot + 2.6f},
                      {37.5f + shift.x, wall_y + 0.005f, foot + 3.6f}};
    const glm::vec3 centre = (patch.lo + patch.hi) * 0.5f;
    const glm::mat4 mvp = glm::perspective(glm::radians(60.0f), float(W) / H, 0.05f, 500.0f) *
                          glm::lookAt(centre - glm::vec3(0, 1.2f, 0), centre, glm::vec3(0, 0, 1));
    const glm::mat4 model(1.0f);

    const ovr::LodCloudSource source(tree);
    ovr::LodNodeLoader loader(source, 0);
    ovr::LodGpuCache cache;
    cache.create(ovr::OctreeParams{}.node_capacity, ovr::lod_gpu_cache_bytes(budget));
    ovr::LodFrameStats stats;
    ovr::LodSelection sel;
    auto lod_frame = [&] {
        ovr::setup_frame_target(fb, true, false, W, H);
        sel = ovr::select_lod_nodes(tree.nodes, mvp * model, W, H, budget, SPACING);
        stats = cache.update(loader, sel, ovr::LOD_UPLOAD_PER_FRAME);
        cache.draw(mvp, model, POINT_SIZE);
        glFinish();
    };
    auto whole_frame = [&] {
        ovr::setup_frame_target(fb, true, false, W, H);
        ovr::draw_cloud(whole, mvp, model, POINT_SIZE);
        glFinish();
    };
    // The view fills in over a few frames (bounded uploads); the steady frames come after.
    int fill_frames = 0;
    std::vector<double> t_fill;
    do {
        const auto t0 = Clock::now();
        lod_frame();
        t_fill.push_back(seconds_since(t0));
        ++fill_frames;
    } while (stats.points_uploaded > 0 && fill_frames < 500);
    whole_frame();  // warm-up

    // The points of the --lod frame again, in one buffer drawn by one call: the frame's cost
    // without its per-node calls.
    std::vector<float> sel_positions, sel_colours;
    for (std::size_t s = 0; s < sel.nodes.size(); ++s) {
        const ovr::LodNode& node = tree.nodes[static_cast<std::size_t>(sel.nodes[s])];
        for (std::uint32_t k = node.first; k < node.first + sel.counts[s]; ++k) {
            sel_positions.insert(sel_positions.end(), tree.position(k), tree.position(k) + 3);
            for (int c = 0; c < 3; ++c)
                sel_colours.push_back(static_cast<float>((tree.colour(k) >> (8 * c)) & 0xFF) /
                                      255.0f);
        }
    }
    const ovr::CloudGpu one_call = ovr::upload_cloud(sel_positions, sel_colours);
    sel_colours = {};
    auto one_call_frame = [&] {
        ovr::setup_frame_target(fb, true, false, W, H);
        ovr::draw_cloud(one_call, mvp, model, POINT_SIZE);
        glFinish();
    };
    one_call_frame();  // warm-up

    auto in_view = [&](const float* p) {
        const glm::vec4 q = mvp * glm::vec4(p[0], p[1], p[2], 1.0f);
        return q.w > 0 && std::abs(q.x) <= q.w && std::abs(q.y) <= q.w && std::abs(q.z) <= q.w;
    };
    std::size_t view_thinned = 0, view_lod = 0;
    for (std::size_t i = 0; i < positions.size() / 3; ++i)
        view_thinned += in_view(&positions[3 * i]);
    for (std::size_t i = 0; i < sel_positions.size() / 3; ++i)
        view_lod += in_view(&sel_positions[3 * i]);
    std::printf("   in the view: without --lod %zu of %zu points, with --lod %zu of %zu\n",
                view_thinned, positions.size() / 3, view_lod, sel_positions.size() / 3);
    std::size_t in_thinned = 0, in_full = 0, in_lod = 0;
    for (std::size_t i = 0; i < positions.size() / 3; ++i)
        in_thinned += patch.holds(&positions[3 * i]);
    for (std::size_t k = 0; k < tree.size(); ++k) in_full += patch.holds(&tree.points[4 * k]);
    for (std::size_t s = 0; s < sel.nodes.size(); ++s) {
        const ovr::LodNode& node = tree.nodes[static_cast<std::size_t>(sel.nodes[s])];
        for (std::uint32_t k = node.first; k < node.first + sel.counts[s]; ++k)
            in_lod += patch.holds(tree.position(k));
    }

    std::vector<double> t_whole, t_lod, t_one, t_select;
    for (int i = 0; i < FRAMES; ++i) {
        auto t0 = Clock::now();
        whole_frame();
        t_whole.push_back(seconds_since(t0));
        t0 = Clock::now();
        lod_frame();
        t_lod.push_back(seconds_since(t0));
        t0 = Clock::now();
        one_call_frame();
        t_one.push_back(seconds_since(t0));
        t0 = Clock::now();
        const ovr::LodSelection again =
            ovr::select_lod_nodes(tree.nodes, mvp * model, W, H, budget, SPACING);
        t_select.push_back(seconds_since(t0));
        if (again.nodes != sel.nodes) std::printf("   (the selection changed between frames)\n");
    }
    // The two frames as images (PPM, top row first), to compare what they show.
    if (images != nullptr) {
        auto save = [&](const std::string& name) {
            std::vector<unsigned char> px(4 * W * H);
            glBindFramebuffer(GL_FRAMEBUFFER, fb.snap_fbo);
            glReadBuffer(GL_COLOR_ATTACHMENT0);
            glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
            FILE* f = std::fopen((std::string(images) + name + ".ppm").c_str(), "wb");
            if (f == nullptr) return;
            std::fprintf(f, "P6 %d %d 255\n", W, H);
            for (int y = H - 1; y >= 0; --y)
                for (int x = 0; x < W; ++x) std::fwrite(&px[4 * (y * W + x)], 1, 3, f);
            std::fclose(f);
        };
        whole_frame();
        save("whole");
        lod_frame();
        save("lod");
    }
    const double density = in_thinned ? double(in_lod) / double(in_thinned) : INFINITY;
    const double ratio = median(t_lod) / median(t_whole);
    std::printf("\n2. camera 1.2 m from a 1 m x 1 m patch of the front wall, %dx%d, point size 2\n",
                W, H);
    std::printf("   GL renderer: %s\n", ovr::gl_string_text(glGetString(GL_RENDERER)).c_str());
    std::printf("   points in the patch: full cloud %zu; drawn without --lod %zu; with --lod %zu\n",
                in_full, in_thinned, in_lod);
    std::printf(
        "   density with/without --lod: %.2fx (target >= 10x) %s; --lod draws %.1f%% of the "
        "patch's points, and no ratio can exceed the cloud's %zu points over the budget: "
        "%.2f\n",
        density, density >= 10.0 ? "OK" : "UNDER", 100.0 * double(in_lod) / double(in_full),
        tree.size(), double(tree.size()) / double(budget));
    std::printf(
        "   --lod frame: %s points drawn from %zu nodes; %zu nodes resident; filled in "
        "%d frames\n",
        std::to_string(stats.points_drawn).c_str(), stats.nodes_drawn, stats.nodes_resident,
        fill_frames);
    std::printf(
        "   frame time (median of %d, alternating): without --lod %.1f ms (%zu points), "
        "with --lod %.1f ms\n",
        FRAMES, median(t_whole) * 1000, positions.size() / 3, median(t_lod) * 1000);
    std::printf("   ratio with/without: %.2f (target <= 1.20) %s\n", ratio,
                ratio <= 1.2 ? "OK" : "OVER");
    std::printf(
        "   where the --lod frame goes: selection on the CPU %.2f ms; the same %zu points drawn "
        "by one call %.1f ms (ratio to without %.2f)\n",
        median(t_select) * 1000, sel_positions.size() / 3, median(t_one) * 1000,
        median(t_one) / median(t_whole));
    std::sort(t_fill.begin(), t_fill.end());
    double fill_total = 0;
    for (double t : t_fill) fill_total += t;
    std::printf("   filling in: %d frames, %.1f ms in all, the slowest %.1f ms\n", fill_frames,
                fill_total * 1000, t_fill.back() * 1000);
    glfwTerminate();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
        try {
            return child(argv[2], std::strtoll(argv[3], nullptr, 10), argv[4]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "load failed: %s\n", e.what());
            return 1;
        }
    }
    std::int64_t budget = BUDGET;
    int runs = 2;
    bool loads = true;
    const char* images = nullptr;
    std::filesystem::path path;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--budget") == 0 && i + 1 < argc) {
            budget = std::strtoll(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--draw-only") == 0) {
            loads = false;
        } else if (std::strcmp(argv[i], "--images") == 0 && i + 1 < argc) {
            images = argv[++i];
        } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (argv[i][0] == '-' || !path.empty()) {
            std::fprintf(stderr,
                         "usage: bench_lod [--budget N] [--runs N] [--draw-only] [--images PREFIX] "
                         "[file]\n");
            return 2;
        } else {
            path = argv[i];
        }
    }
    if (path.empty()) {
        path = std::filesystem::path(OVR_BENCH_DIR) / "bench_lod_50m.ply";
        if (!std::filesystem::exists(path)) {
            const std::string cmd = shell_quoted(OVR_SAMPLE_MAKER) + " --points " +
                                    std::to_string(static_cast<long long>(SCENE_POINTS)) + " " +
                                    shell_quoted(path.string());
            if (std::system(cmd.c_str()) != 0) {
                std::fprintf(stderr, "bench_lod: could not write %s\n", path.c_str());
                return 1;
            }
        }
    }

    if (loads) load_part(path, budget, runs);
    if (!std::getenv("DISPLAY")) {
        std::printf("2. skipped: no DISPLAY\n");
        return 0;
    }
    try {
        return draw_part(path, budget, images);
    } catch (...) {
        std::printf("bench_lod failed:\n%s\n", ovr::format_trace(std::current_exception()).c_str());
        return 1;
    }
}
