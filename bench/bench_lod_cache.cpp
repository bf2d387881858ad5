// The hierarchy's cache file, per input file:
//   1. the build as the user runs it: `overlay_renderer --cloud FILE --lod-cache-only` into an
//      emptied folder, a child process whose RssAnon is sampled every 20 ms: wall time, points a
//      second, peak anonymous memory against --lod-memory, cache bytes a point; against reading
//      the file's bytes once in the same run (the baseline);
//   2. the reopen, in this process: the cache opened, its top node read and the first frame
//      drawn (what the renderer does before its first frame), and the process start of
//      `overlay_renderer --self-test` beside it; then every node read once on one thread (the
//      file in the page cache) against copying what the reads give;
//   3. at a fixed close-up view (the cube of the leaf that holds the most points, seen from 1.5
//      of its size), the time from the camera stopping there (GPU cache empty, loader idle) to
//      full detail: every selected node drawn;
//   4. the steady frame time there against the hierarchy built in memory (in-memory --lod) at
//      the same view and budget, frames alternating, each ended by glFinish, 1280 x 720 (files up
//      to 250M points; skipped above).
//
// Usage: bench_lod_cache [--memory MIB] [--budget N] [--frames N] [--keep DIR [--reuse]]
//                        [--trace] FILE...
//   --keep: build into DIR and keep it (default: a folder under the system's temp, removed).
//   --reuse: with --keep, when DIR already holds the file's valid cache, part 1 is skipped.
//   --trace: part 3 prints each frame (its time, points uploaded and drawn, nodes loading).
// The first frame and parts 3-4 need an X display (Xvfb with llvmpipe will do).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <glm/ext/matrix_clip_space.hpp>
#include <glm/ext/matrix_transform.hpp>

#include "base/error.h"
#include "base/lod_source.h"
#include "bench/bench_common.h"
#include "lod/lod_cache.h"
#include "lod/octree.h"
#include "render/gl.h"
#include "render/lod.h"
#include "render/lod_loader.h"
#include "render/snap.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;

constexpr int W = 1280, H = 720;
constexpr float POINT_SIZE = 2.0f;

struct Child {
    int status = -1;
    double seconds = 0;
    long peak_anon_kb = 0;
    std::string output;
};

long rss_anon_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
    return 0;
}

// Runs argv with its output in a file, sampling its RssAnon.
Child run(const std::vector<std::string>& argv, const fs::path& out) {
    Child c;
    std::fflush(stdout);  // or the child's copy of the buffer is printed again
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::FILE* f = std::freopen(out.c_str(), "w", stdout);
        if (f == nullptr || dup2(fileno(stdout), 2) < 0) _exit(127);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        c.peak_anon_kb = std::max(c.peak_anon_kb, rss_anon_kb(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    c.seconds = seconds_since(t0);
    std::ifstream in(out);
    c.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return c;
}

long long field(const std::string& text, const std::string& key) {
    const auto at = text.find("\n" + key + ": ");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size() + 3);
}

double read_bytes_seconds(const fs::path& file) {
    const auto t0 = Clock::now();
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return 0;
    std::vector<char> buffer(1 << 22);
    while (std::fread(buffer.data(), 1, buffer.size(), f) == buffer.size()) {
    }
    std::fclose(f);
    return seconds_since(t0);
}

// The close-up view: 1.5 cube sizes in front of the leaf holding the most points.
glm::mat4 close_up(const std::vector<ovr::LodNode>& nodes) {
    std::size_t best = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        bool leaf = true;
        for (std::int32_t c : nodes[i].children) leaf = leaf && c < 0;
        if (leaf && nodes[i].count > nodes[best].count) best = i;
    }
    const ovr::LodNode& n = nodes[best];
    const glm::vec3 centre(n.lo[0] + n.size / 2, n.lo[1] + n.size / 2, n.lo[2] + n.size / 2);
    const glm::vec3 eye = centre - glm::vec3(0.0f, 1.5f * n.size, -0.5f * n.size);
    return glm::perspective(glm::radians(60.0f), float(W) / H, 0.01f * n.size, 1000.0f * n.size) *
           glm::lookAt(eye, centre, glm::vec3(0, 0, 1));
}

struct Drawer {
    ovr::LodNodeLoader& loader;
    ovr::LodGpuCache cache;
    ovr::LodFrameStats stats;
    std::uint64_t selected = 0;
    void frame(const glm::mat4& mvp, ovr::SnapFramebuffer& fb, std::int64_t budget) {
        ovr::setup_frame_target(fb, true, false, W, H);
        const ovr::LodSelection sel =
            ovr::select_lod_nodes(loader.source().nodes(), mvp, W, H, budget,
                                  POINT_SIZE * ovr::LOD_SPACING_PER_POINT_SIZE);
        stats = cache.update(loader, sel, ovr::LOD_UPLOAD_PER_FRAME);
        selected = sel.points;
        cache.draw(mvp, glm::mat4(1.0f), POINT_SIZE);
        glFinish();
    }
    bool full() const { return stats.points_drawn == selected; }
};

// Every node read once on one thread, the cache file's bytes in the page cache (read once before,
// at most the first 20M points' nodes), against copying the records, indices and intensities the
// reads give out: what a loader thread spends on a node beyond the copy.
void bench_node_reads(const ovr::LodCacheSource& cache) {
    const auto& nodes = cache.nodes();
    std::size_t last = 0;
    std::uint64_t points = 0;
    while (last < nodes.size() && points < 20'000'000) points += nodes[last++].count;
    std::vector<float> records, copy;
    std::vector<std::uint32_t> index, index_copy;
    std::vector<std::uint16_t> intensity, intensity_copy;
    double read_s = 0, copy_s = 0;
    for (int round = 0; round < 2; ++round) {
        read_s = copy_s = 0;
        for (std::size_t i = 0; i < last; ++i) {
            const std::size_t n = nodes[i].count;
            records.resize(4 * n), copy.resize(4 * n);
            index.resize(n), index_copy.resize(n);
            intensity.resize(n), intensity_copy.resize(n);
            auto t = Clock::now();
            cache.read_node(static_cast<std::int32_t>(i), records.data(), index.data(),
                            intensity.data());
            read_s += seconds_since(t);
            t = Clock::now();
            std::memcpy(copy.data(), records.data(), 16 * n);
            std::memcpy(index_copy.data(), index.data(), 4 * n);
            std::memcpy(intensity_copy.data(), intensity.data(), 2 * n);
            copy_s += seconds_since(t);
        }
    }
    const double p = double(std::max<std::uint64_t>(points, 1));
    std::printf(
        "node reads: %.2f ns a point (%.1f M points/s on one thread, %zu nodes, %llu points), "
        "copying what they give %.2f ns a point\n",
        read_s / p * 1e9, p / read_s / 1e6, last, static_cast<unsigned long long>(points),
        copy_s / p * 1e9);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Settings {
    std::size_t memory_mib = ovr::LOD_MEMORY_DEFAULT_MIB;
    std::int64_t budget = 5'000'000;
    int frames = 15;
    bool reuse = false;
    bool trace = false;
};

// 1. The build, whole process, into an emptied folder; the file's bytes read once beside it.
// Returns the cache's points, or -1 when the build failed.
long long bench_build(const fs::path& file, const fs::path& folder, std::size_t memory_mib,
                      const fs::path& renderer) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const double read_s = read_bytes_seconds(file);
    const Child build = run({renderer.string(), "--cloud", file.string(), "--lod-cache-only",
                             "--lod-cache", folder.string(), "--lod-memory",
                             std::to_string(memory_mib), "--log", (folder / "build.log").string()},
                            folder / "build.out");
    if (build.status != 0) {
        std::printf("build failed (status %d):\n%s\n", build.status, build.output.c_str());
        return -1;
    }
    const long long points = field(build.output, "points"), bytes = field(build.output, "bytes");
    std::printf(
        "build: %.2f s wall (%.2f M points/s), %.2fx reading the file's bytes (%.2f s); "
        "peak RssAnon %.0f MiB = %.2fx --lod-memory %zu; cache %.2f bytes a point\n",
        build.seconds, double(points) / build.seconds / 1e6, build.seconds / read_s, read_s,
        double(build.peak_anon_kb) / 1024, double(build.peak_anon_kb) / 1024 / double(memory_mib),
        memory_mib, double(bytes) / double(points));
    return points;
}

void bench_file(const fs::path& file, const fs::path& folder, const Settings& set,
                const fs::path& renderer) {
    std::printf("== %s\n", file.c_str());
    const std::size_t memory_mib = set.memory_mib;
    const std::int64_t budget = set.budget;
    ovr::LodCacheOptions options;
    options.folder = folder;
    options.memory_bytes = memory_mib << 20;
    long long points = -1;
    if (set.reuse && fs::exists(folder)) {
        if (const std::unique_ptr<ovr::LodCacheSource> kept = ovr::open_lod_cache(file, options)) {
            points = static_cast<long long>(kept->points());
            std::printf("build: skipped, reusing %s (%lld points)\n", kept->path().c_str(), points);
        }
    }
    if (points < 0) points = bench_build(file, folder, memory_mib, renderer);
    if (points < 0) return;
    const Child start = run({renderer.string(), "--self-test"}, folder / "self.out");

    // 2. The reopen: what precedes the renderer's first frame.
    const auto t0 = Clock::now();
    std::unique_ptr<ovr::LodCacheSource> cache = ovr::open_lod_cache(file, options);
    if (!cache) {
        std::printf("the cache did not open\n");
        return;
    }
    const double opened = seconds_since(t0);
    bench_node_reads(*cache);
    if (std::getenv("DISPLAY") == nullptr) {
        std::printf("no DISPLAY: reopen and frames skipped\n");
        return;
    }
    const auto t0_frame = Clock::now();
    ovr::LodNodeLoader loader(*cache, options.memory_bytes / 2);
    loader.read_now(0);
    ovr::SnapFramebuffer fb;
    fb.create();
    Drawer from_cache{loader, {}, {}, 0};
    from_cache.cache.create(ovr::OctreeParams{}.node_capacity, ovr::lod_gpu_cache_bytes(budget));
    const glm::mat4 overview = glm::perspective(glm::radians(60.0f), float(W) / H, 0.1f, 1e5f) *
                               glm::lookAt(glm::vec3(0, -3 * cache->radius(), cache->radius()),
                                           glm::vec3(0), glm::vec3(0, 0, 1));
    from_cache.frame(overview, fb, budget);
    const double reopen = opened + seconds_since(t0_frame);
    std::printf(
        "reopen: %.3f s to the first frame (%zu nodes in the table) + %.3f s process start "
        "(--self-test)\n",
        reopen, cache->nodes().size(), start.seconds);

    // 3. Full detail at the close-up view after the camera stops there.
    const glm::mat4 view = close_up(cache->nodes());
    from_cache.cache.forget();
    const auto t1 = Clock::now();
    int fill = 0;
    do {
        const auto tf = Clock::now();
        from_cache.frame(view, fb, budget);
        ++fill;
        if (set.trace)
            std::printf(
                "  frame %d at %.3f s: %.1f ms, %llu points uploaded in %.1f ms, %llu of "
                "%llu drawn, %zu nodes loading\n",
                fill, seconds_since(t1), seconds_since(tf) * 1e3,
                static_cast<unsigned long long>(from_cache.stats.points_uploaded),
                from_cache.stats.upload_seconds * 1e3,
                static_cast<unsigned long long>(from_cache.stats.points_drawn),
                static_cast<unsigned long long>(from_cache.selected), loader.pending());
        if (!from_cache.full()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (!from_cache.full() && seconds_since(t1) < 30);
    std::printf("full detail: %.3f s after the camera stopped (%d frames, %s points drawn)\n",
                seconds_since(t1), fill, std::to_string(from_cache.stats.points_drawn).c_str());

    // 4. Steady frames against the hierarchy in memory.
    if (points > ovr::LOD_RESIDENT_POINT_CAP) {
        std::printf(
            "frame time: %.2f ms from the cache; in-memory --lod skipped above %lld points\n", 0.0,
            static_cast<long long>(ovr::LOD_RESIDENT_POINT_CAP));
        return;
    }
    const ovr::LodCloudSource memory(ovr::load_lod_cloud(file, std::nullopt));
    ovr::LodNodeLoader memory_loader(memory, 0);
    Drawer in_memory{memory_loader, {}, {}, 0};
    in_memory.cache.create(ovr::OctreeParams{}.node_capacity, ovr::lod_gpu_cache_bytes(budget));
    for (int i = 0; i < 64 && (i == 0 || !in_memory.full()); ++i) in_memory.frame(view, fb, budget);
    std::vector<double> a, b;
    for (int i = 0; i < set.frames; ++i) {
        auto t = Clock::now();
        from_cache.frame(view, fb, budget);
        a.push_back(seconds_since(t));
        t = Clock::now();
        in_memory.frame(view, fb, budget);
        b.push_back(seconds_since(t));
    }
    std::printf(
        "frame time: %.2f ms from the cache, %.2f ms in memory: %.3fx (median of %d alternating; "
        "%llu and %llu points drawn)\n",
        median(a) * 1e3, median(b) * 1e3, median(a) / median(b), set.frames,
        static_cast<unsigned long long>(from_cache.stats.points_drawn),
        static_cast<unsigned long long>(in_memory.stats.points_drawn));
}

}  // namespace

int main(int argc, char** argv) {
    Settings set;
    fs::path keep;
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--memory" && i + 1 < argc)
            set.memory_mib = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--budget" && i + 1 < argc)
            set.budget = std::strtoll(argv[++i], nullptr, 10);
        else if (a == "--frames" && i + 1 < argc)
            set.frames = std::atoi(argv[++i]);
        else if (a == "--keep" && i + 1 < argc)
            keep = argv[++i];
        else if (a == "--reuse")
            set.reuse = true;
        else if (a == "--trace")
            set.trace = true;
        else
            files.emplace_back(a);
    }
    if (files.empty()) {
        std::fprintf(stderr,
                     "usage: bench_lod_cache [--memory MIB] [--budget N] [--frames N] "
                     "[--keep DIR [--reuse]] [--trace] FILE...\n");
        return 2;
    }
    const fs::path renderer = fs::path(OVR_RENDERER);
    try {
        if (std::getenv("DISPLAY") != nullptr) {
            ovr::create_context_window(
                "layered", [](GLFWwindow*) { return std::optional<std::uintptr_t>(1); });
            ovr::set_default_gl_state();
        }
        for (const fs::path& f : files) {
            const fs::path folder =
                keep.empty()
                    ? fs::temp_directory_path() / ("bench_lod_cache_" + std::to_string(getpid()))
                    : keep;
            bench_file(f, folder, set, renderer);
            if (keep.empty()) fs::remove_all(folder);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
