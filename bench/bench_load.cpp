// Load benchmark: any point-cloud file, or by default a synthetic 10-million-point binary PLY
// (float x, y, z; uchar red, green, blue).
//
// Measures in one run, with the file in the page cache:
//   (a) baseline: reading the file's bytes into a fresh buffer;
//   (b) load_point_cloud with the budget (default 5,000,000 points),
// and prints both times, the ratio b/a (target <= 2.0), and the peak resident memory of (b)
// against file size + 1.5 x the final arrays. Each run of (b) happens in a fresh child process
// (this program re-executed with --child), so that its VmHWM holds nothing but the load.
//
// Usage: bench_load [--budget N] [file]
// A file given is only read, never written. Without one, the synthetic cloud is written into the
// build directory on first use (and again if that file of ours is not the expected size).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "base/error.h"
#include "bench/bench_common.h"
#include "cloud/cloud.h"

namespace {

constexpr std::uint64_t CLOUD_POINTS = 10'000'000;
constexpr std::int64_t BUDGET = 5'000'000;
constexpr std::size_t ROW = 15;

using bench::Clock;
using bench::cpu_seconds;
using bench::load_average;
using bench::seconds_since;
using bench::shell_quoted;
using bench::vm_hwm_kb;

struct Timing {
    double wall = 0;
    double cpu = 0;
};

std::string header() {
    return "ply\nformat binary_little_endian 1.0\ncomment bench_load synthetic cloud\n"
           "element vertex " +
           std::to_string(CLOUD_POINTS) +
           "\nproperty float x\nproperty float y\nproperty float z\n"
           "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
}

// A deterministic scatter in a 200 m x 200 m x 40 m box with smoothly varying colours.
void write_cloud(const std::filesystem::path& path) {
    std::printf("writing %s ...\n", path.string().c_str());
    std::fflush(stdout);
    const auto tmp = path.string() + ".tmp";
    std::ofstream out(tmp, std::ios::binary);
    const std::string h = header();
    out.write(h.data(), static_cast<std::streamsize>(h.size()));
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<float>(state >> 40) / static_cast<float>(1u << 24);
    };
    std::vector<unsigned char> buf;
    buf.reserve(ROW * 65536);
    for (std::uint64_t i = 0; i < CLOUD_POINTS; ++i) {
        const float xyz[3] = {1000.0f + 200.0f * next(), 2000.0f + 200.0f * next(), 40.0f * next()};
        const unsigned char rgb[3] = {static_cast<unsigned char>(xyz[0] * 0.6f),
                                      static_cast<unsigned char>(xyz[1] * 0.6f),
                                      static_cast<unsigned char>(xyz[2] * 6.0f)};
        const auto* p = reinterpret_cast<const unsigned char*>(xyz);
        buf.insert(buf.end(), p, p + 12);
        buf.insert(buf.end(), rgb, rgb + 3);
        if (buf.size() >= ROW * 65536) {
            out.write(reinterpret_cast<const char*>(buf.data()),
                      static_cast<std::streamsize>(buf.size()));
            buf.clear();
        }
    }
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    out.close();
    std::filesystem::rename(tmp, path);
}

// Reads the whole file into a fresh, uninitialised buffer: the baseline (a). Windows reads in
// pieces of at most 64 MiB (one ReadFile takes at most 4 GiB).
Timing read_file(const std::filesystem::path& path, std::size_t size) {
    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    auto buf = std::make_unique_for_overwrite<char[]>(size);
    std::size_t got = 0;
#ifdef _WIN32
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    while (f != INVALID_HANDLE_VALUE && got < size) {
        DWORD n = 0;
        const std::size_t want = std::min<std::size_t>(size - got, std::size_t{64} << 20);
        if (!ReadFile(f, buf.get() + got, static_cast<DWORD>(want), &n, nullptr) || n == 0) break;
        got += n;
    }
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
#else
    const int fd = ::open(path.c_str(), O_RDONLY);
    while (got < size) {
        const ssize_t n = ::read(fd, buf.get() + got, size - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
#endif
    const Timing t{seconds_since(t0), cpu_seconds() - c0};
    if (got != size) {
        std::fprintf(stderr, "short read\n");
        std::exit(1);
    }
    return t;
}

int child(const char* path, std::int64_t budget) {
    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    const auto loaded = ovr::load_point_cloud(path, budget, std::nullopt);
    const double s = seconds_since(t0), c = cpu_seconds() - c0;
    std::fprintf(stderr, "CHILD %.6f %.6f %ld %zu\n", s, c, vm_hwm_kb(), loaded.cloud.size());
    return 0;
}

struct ChildResult {
    double seconds = 0;
    double cpu = 0;
    long hwm_kb = 0;
    std::size_t rows = 0;
};

ChildResult run_child(const std::filesystem::path& path, std::int64_t budget) {
    // The child's log lines go to nothing; its result line comes back on stderr.
    const std::string cmd = shell_quoted(bench::self_path().string()) + " --child " +
                            std::to_string(budget) + " " + shell_quoted(path.string()) +
                            bench::ERRORS_ONLY;
    FILE* pipe = bench::open_command(cmd);
    ChildResult r;
    char line[256];
    bool ok = false;
    while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
        if (std::sscanf(line, "CHILD %lf %lf %ld %zu", &r.seconds, &r.cpu, &r.hwm_kb, &r.rows) == 4)
            ok = true;
        else
            std::fputs(line, stderr);
    }
    if (pipe == nullptr || bench::close_command(pipe) != 0 || !ok) {
        std::fprintf(stderr, "child run failed\n");
        std::exit(1);
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
        try {
            return child(argv[3], std::strtoll(argv[2], nullptr, 10));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "load failed: %s\n", e.what());
            return 1;
        }
    }
    std::int64_t budget = BUDGET;
    std::filesystem::path path;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--budget") == 0 && i + 1 < argc) {
            budget = std::strtoll(argv[++i], nullptr, 10);
        } else if (argv[i][0] == '-' || !path.empty()) {
            std::fprintf(stderr, "usage: bench_load [--budget N] [file]\n");
            return 2;
        } else {
            path = argv[i];
        }
    }
    if (path.empty()) {
        // Our own synthetic cloud, in a place this program owns.
        path = std::filesystem::path(OVR_BENCH_DIR) / "bench_load_10m.ply";
        const std::uint64_t expected = header().size() + CLOUD_POINTS * ROW;
        std::error_code ec;
        if (std::filesystem::file_size(path, ec) != expected || ec) write_cloud(path);
    }
    std::error_code ec;
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(path, ec));
    if (ec) {
        std::fprintf(stderr, "bench_load: %s: %s\n", path.string().c_str(), ec.message().c_str());
        return 1;
    }

    read_file(path, size);  // brings the file into the page cache
    Timing a{1e9, 1e9};
    for (int i = 0; i < 5; ++i) {
        const Timing t = read_file(path, size);
        a.wall = std::min(a.wall, t.wall);
        a.cpu = std::min(a.cpu, t.cpu);
    }

    ChildResult b{1e9, 1e9, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const ChildResult r = run_child(path, budget);
        b.seconds = std::min(b.seconds, r.seconds);
        b.cpu = std::min(b.cpu, r.cpu);
        b.hwm_kb = std::max(b.hwm_kb, r.hwm_kb);
        b.rows = r.rows;
    }

    const double mib = 1024.0 * 1024.0;
    const double file_mib = static_cast<double>(size) / mib;
    const double arrays_mib = static_cast<double>(b.rows) * 6 * sizeof(float) / mib;
    const double hwm_mib = static_cast<double>(b.hwm_kb) / 1024.0;
    const double mem_limit = file_mib + 1.5 * arrays_mib;
    const double ratio = b.seconds / a.wall;
    std::printf("file: %s (%.1f MiB)\n", path.string().c_str(), file_mib);
    std::printf("(a) read file into memory:       %8.1f ms wall, %8.1f ms CPU (best of 5)\n",
                a.wall * 1e3, a.cpu * 1e3);
    std::printf(
        "(b) load_point_cloud, budget %lld: %8.1f ms wall, %8.1f ms CPU (best of 3 fresh "
        "processes), %zu rows\n",
        static_cast<long long>(budget), b.seconds * 1e3, b.cpu * 1e3, b.rows);
    std::printf("ratio b/a (wall): %.2f (target <= 2.00) %s\n", ratio,
                ratio <= 2.0 ? "OK" : "OVER");
    // (b) spreads its passes over the cores; on a machine busy with other work its wall time
    // suffers more than the single-threaded read, so the CPU figures are printed as well.
    std::printf("ratio b/a (CPU):  %.2f; load average now: %s\n", b.cpu / a.cpu,
                load_average().c_str());
    std::printf(
        "peak resident memory of (b): %.1f MiB; file + 1.5 x arrays = %.1f + 1.5 x %.1f = "
        "%.1f MiB %s\n",
        hwm_mib, file_mib, arrays_mib, mem_limit, hwm_mib <= mem_limit ? "OK" : "OVER");
    return 0;
}
