// COPC benchmark: a COPC file against the same points as plain LAZ, and the COPC file with --lod.
//
// Measures in one run, at the same point budget (default 5,000,000), each load in a fresh child
// process (this program re-executed with --child) so that its peak resident memory is its own,
// the loads alternating, the files in the page cache after a first untimed load of each:
//   1. (a) the default (thinned) load of the COPC file, which decodes only the nodes the budget
//          keeps;
//      (b) the default load of the plain LAZ twin, which decodes every point;
//      their wall and CPU times, the points each decoded, peak memory, and a/b;
//   2. (c) with --lod, as the renderer runs it (needs an X display): the file's hierarchy opened
//          as the level-of-detail source and placed from its header and root node (no load),
//          then frames at the bench view (straight down onto the cloud's centre from a tenth of
//          its width above its top, 1280 x 720, point size 2) until every node the view selects
//          is drawn; the time to the first frame drawn from the hierarchy (target: under 0.5 s
//          for a 100M-point file) and to full detail, the frames it took, and peak memory.
//
// Usage: bench_copc [--budget N] [--runs N] [--no-lod] FILE.copc.laz FILE.laz
//   A COPC twin of any scan is made by bench/copc/make-copc (a COPC writer from outside the
//   project). Both files are only read.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <glm/ext/matrix_clip_space.hpp>
#include <glm/ext/matrix_transform.hpp>

#include "base/error.h"
#include "bench/bench_common.h"
#include "cloud/cloud.h"
#include "lod/copc_source.h"
#include "lod/lod_cache.h"
#include "lod/octree.h"
#include "render/gl.h"
#include "render/lod.h"
#include "render/lod_loader.h"
#include "render/snap.h"

namespace {

using bench::Clock;
using bench::cpu_seconds;
using bench::seconds_since;
using bench::shell_quoted;
using bench::vm_hwm_kb;

constexpr int W = 1280, H = 720;
constexpr float POINT_SIZE = 2.0f;

int child(std::int64_t budget, const char* path) {
    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    // As the renderer loads without --lod. `finite` counts the rows the load decoded.
    const ovr::LoadedCloud cloud =
        ovr::load_point_cloud(path, budget, {}, ovr::CloudLayout::separate);
    std::fprintf(stderr, "CHILD %.6f %.6f %ld %zu %zu\n", seconds_since(t0), cpu_seconds() - c0,
                 vm_hwm_kb(), cloud.finite, cloud.positions.size() / 3);
    return 0;
}

// The bench view over the cloud whose placed bounds are `b`: straight down onto the centre of its
// bounding box from a tenth of its width above its top.
glm::mat4 bench_view(const ovr::CopcPlacement& b) {
    const glm::vec3 lo(b.lo[0], b.lo[1], b.lo[2]), hi(b.hi[0], b.hi[1], b.hi[2]);
    const glm::vec3 c = (lo + hi) * 0.5f;
    const float width = std::max(hi.x - lo.x, hi.y - lo.y);
    const glm::vec3 eye(c.x, c.y, hi.z + width / 10);
    return glm::perspective(glm::radians(60.0f), float(W) / H, width / 1000, width * 2) *
           glm::lookAt(eye, glm::vec3(c.x, c.y, lo.z), glm::vec3(0, 1, 0));
}

// (c): the --lod path of the renderer on a COPC file, up to full detail at the bench view.
int lod_child(std::int64_t budget, const char* path) {
    ovr::create_context_window("layered",
                               [](GLFWwindow*) { return std::optional<std::uintptr_t>(1); });
    ovr::set_default_gl_state();
    ovr::SnapFramebuffer fb;
    fb.create();
    ovr::LodGpuCache cache;
    cache.create(ovr::OctreeParams{}.node_capacity, ovr::lod_gpu_cache_bytes(budget));
    {
        // One frame of a tiny hierarchy first: the GL driver's first draw (shader compilation)
        // is not the file's cost.
        ovr::LoadedCloud tiny;
        tiny.cloud.rows = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
        const ovr::LodCloudSource warm(ovr::build_octree(std::move(tiny)));
        ovr::LodNodeLoader warm_loader(warm, 1 << 20);
        const glm::mat4 m = glm::perspective(1.0f, 1.0f, 0.1f, 10.0f) *
                            glm::lookAt(glm::vec3(0, 0, 3), glm::vec3(0), glm::vec3(0, 1, 0));
        ovr::setup_frame_target(fb, true, false, W, H);
        cache.update(warm_loader, ovr::select_lod_nodes(warm.nodes(), m, W, H, 0),
                     ovr::LodUploadBudget::points(1000));
        cache.draw(m, glm::mat4(1.0f), POINT_SIZE);
        glFinish();
        cache.forget();
    }

    const auto t0 = Clock::now();
    ovr::CopcPlacement placed;
    const auto source =
        ovr::open_copc_lod_source(path, std::nullopt, ovr::OctreeParams{}.node_capacity, placed);
    if (!source) throw ovr::Error(std::string(path) + " is not a usable COPC file");
    const double opened = seconds_since(t0);
    // As the renderer: half of the default --lod-memory for the loader.
    ovr::LodNodeLoader loader(*source, ovr::LOD_MEMORY_DEFAULT_MIB << 19);
    loader.read_now(0);
    const glm::mat4 view = bench_view(placed);
    const glm::mat4 model(1.0f);
    ovr::LodFrameStats stats;
    std::size_t wanted = 0;  // the selected nodes that have points to draw
    auto frame = [&] {
        ovr::setup_frame_target(fb, true, false, W, H);
        const ovr::LodSelection sel =
            ovr::select_lod_nodes(source->nodes(), view * model, W, H, budget,
                                  POINT_SIZE * ovr::LOD_SPACING_PER_POINT_SIZE);
        stats = cache.update(loader, sel, ovr::LOD_UPLOAD_PER_FRAME);
        cache.draw(view, model, POINT_SIZE);
        glFinish();
        wanted = 0;
        for (std::size_t k = 0; k < sel.nodes.size(); ++k) wanted += sel.counts[k] > 0;
    };
    frame();
    const double first = seconds_since(t0);
    int frames = 1;
    while (stats.nodes_drawn < wanted && frames < 100000) {
        frame();
        ++frames;
    }
    const double full = seconds_since(t0);
    std::fprintf(stderr, "LODCHILD %.6f %.6f %.6f %d %zu %llu %ld\n", opened, first, full, frames,
                 stats.nodes_drawn, static_cast<unsigned long long>(stats.points_drawn),
                 vm_hwm_kb());
    return 0;
}

struct Load {
    double seconds = 1e9, cpu = 1e9;
    long hwm_kb = 0;
    std::size_t decoded = 0, kept = 0;
};

// This program again with `mode budget path`; returns the line of its standard error that starts
// with `tag` (the others are passed on), or ends this one when the child fails.
std::string child_line(const char* mode, const char* tag, std::int64_t budget,
                       const std::filesystem::path& path) {
    const auto exe = std::filesystem::read_symlink("/proc/self/exe");
    const std::string cmd = shell_quoted(exe.string()) + " " + mode + " " + std::to_string(budget) +
                            " " + shell_quoted(path.string()) + " 2>&1 >/dev/null";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    char line[512];
    std::string found;
    while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
        if (std::strncmp(line, tag, std::strlen(tag)) == 0)
            found = line;
        else
            std::fputs(line, stderr);
    }
    if (pipe == nullptr || ::pclose(pipe) != 0 || found.empty()) {
        std::fprintf(stderr, "bench_copc: %s run on %s failed\n", mode, path.c_str());
        std::exit(1);
    }
    return found;
}

Load run_child(std::int64_t budget, const std::filesystem::path& path) {
    Load r;
    std::sscanf(child_line("--child", "CHILD ", budget, path).c_str(), "CHILD %lf %lf %ld %zu %zu",
                &r.seconds, &r.cpu, &r.hwm_kb, &r.decoded, &r.kept);
    return r;
}

void keep_best(Load& best, const Load& r) {
    best.seconds = std::min(best.seconds, r.seconds);
    best.cpu = std::min(best.cpu, r.cpu);
    best.hwm_kb = std::max(best.hwm_kb, r.hwm_kb);
    best.decoded = r.decoded;
    best.kept = r.kept;
}

void print(const char* label, const Load& l) {
    std::printf("   %s %7.3f s wall  %7.3f s CPU  %7.0f MiB  decoded %zu points, kept %zu\n", label,
                l.seconds, l.cpu, l.hwm_kb / 1024.0, l.decoded, l.kept);
}

}  // namespace

struct LodRun {
    double opened = 1e9, first = 1e9, full = 1e9;
    int frames = 0;
    std::size_t nodes = 0;
    unsigned long long points = 0;
    long hwm_kb = 0;
};

LodRun run_lod_child(std::int64_t budget, const std::filesystem::path& path) {
    LodRun r;
    std::sscanf(child_line("--lod-child", "LODCHILD ", budget, path).c_str(),
                "LODCHILD %lf %lf %lf %d %zu %llu %ld", &r.opened, &r.first, &r.full, &r.frames,
                &r.nodes, &r.points, &r.hwm_kb);
    return r;
}

int main(int argc, char** argv) try {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0)
        return child(std::strtoll(argv[2], nullptr, 10), argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "--lod-child") == 0)
        return lod_child(std::strtoll(argv[2], nullptr, 10), argv[3]);
    std::int64_t budget = 5'000'000;
    int runs = 5;
    bool lod = true;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--budget" && i + 1 < argc)
            budget = std::strtoll(argv[++i], nullptr, 10);
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--no-lod")
            lod = false;
        else
            files.push_back(a);
    }
    if (files.size() != 2) {
        std::fprintf(
            stderr,
            "usage: bench_copc [--budget N] [--runs N] [--no-lod] FILE.copc.laz FILE.laz\n");
        return 2;
    }
    run_child(budget, files[0]);
    run_child(budget, files[1]);
    Load a, b;
    LodRun c;
    for (int i = 0; i < runs; ++i) {
        keep_best(a, run_child(budget, files[0]));
        keep_best(b, run_child(budget, files[1]));
        if (!lod) continue;
        const LodRun r = run_lod_child(budget, files[0]);
        if (r.full < c.full) c = r;
        c.hwm_kb = std::max(c.hwm_kb, r.hwm_kb);
    }
    std::printf("bench_copc, budget %lld points, best of %d alternating runs (peak: largest)\n",
                static_cast<long long>(budget), runs);
    std::printf("1. default load\n");
    print("(a) COPC, thinned: ", a);
    print("(b) plain LAZ:     ", b);
    std::printf("   a/b: wall %.3f, CPU %.3f, points decoded %.4f, peak memory %.2f\n",
                a.seconds / b.seconds, a.cpu / b.cpu, double(a.decoded) / double(b.decoded),
                double(a.hwm_kb) / double(b.hwm_kb));
    if (lod) {
        std::printf(
            "2. --lod on the COPC file, bench view %dx%d, point size %.0f (the run with the "
            "earliest full detail)\n",
            W, H, double(POINT_SIZE));
        std::printf(
            "   (c) hierarchy opened and placed %.3f s; first frame from the hierarchy %.3f s "
            "(target < 0.5 s); full detail %.3f s after %d frames (%zu nodes, %llu points "
            "drawn); peak %.0f MiB\n",
            c.opened, c.first, c.full, c.frames, c.nodes, c.points, c.hwm_kb / 1024.0);
        std::printf("   first frame c/a %.2f, c/b %.3f; full detail c/b %.3f\n",
                    c.first / a.seconds, c.first / b.seconds, c.full / b.seconds);
    }
    return 0;
} catch (const ovr::Error& e) {
    std::fprintf(stderr, "bench_copc: %s\n", e.what());
    return 1;
}
