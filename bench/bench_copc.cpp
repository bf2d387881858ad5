// COPC benchmark: a COPC file against the same points as plain LAZ.
//
// Measures in one run, at the same point budget (default 5,000,000), each load in a fresh child
// process (this program re-executed with --child) so that its peak resident memory is its own,
// the two loads alternating, the files in the page cache after a first untimed load of each:
//   (a) the default (thinned) load of the COPC file, which decodes only the nodes the budget keeps;
//   (b) the default load of the plain LAZ twin, which decodes every point;
// and prints their wall and CPU times, the points each decoded and its peak memory, and a/b.
//
// Usage: bench_copc [--budget N] [--runs N] FILE.copc.laz FILE.laz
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

#include "base/error.h"
#include "bench/bench_common.h"
#include "cloud/cloud.h"

namespace {

using bench::Clock;
using bench::cpu_seconds;
using bench::seconds_since;
using bench::shell_quoted;
using bench::vm_hwm_kb;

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

struct Load {
    double seconds = 1e9, cpu = 1e9;
    long hwm_kb = 0;
    std::size_t decoded = 0, kept = 0;
};

Load run_child(std::int64_t budget, const std::filesystem::path& path) {
    const auto exe = std::filesystem::read_symlink("/proc/self/exe");
    const std::string cmd = shell_quoted(exe.string()) + " --child " + std::to_string(budget) +
                            " " + shell_quoted(path.string()) + " 2>&1 >/dev/null";
    Load r;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    char line[512];
    bool ok = false;
    while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
        if (std::sscanf(line, "CHILD %lf %lf %ld %zu %zu", &r.seconds, &r.cpu, &r.hwm_kb,
                        &r.decoded, &r.kept) == 5)
            ok = true;
        else
            std::fputs(line, stderr);
    }
    if (pipe == nullptr || ::pclose(pipe) != 0 || !ok) {
        std::fprintf(stderr, "bench_copc: child run on %s failed\n", path.c_str());
        std::exit(1);
    }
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

int main(int argc, char** argv) try {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0)
        return child(std::strtoll(argv[2], nullptr, 10), argv[3]);
    std::int64_t budget = 5'000'000;
    int runs = 5;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--budget" && i + 1 < argc)
            budget = std::strtoll(argv[++i], nullptr, 10);
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            files.push_back(a);
    }
    if (files.size() != 2) {
        std::fprintf(stderr, "usage: bench_copc [--budget N] [--runs N] FILE.copc.laz FILE.laz\n");
        return 2;
    }
    run_child(budget, files[0]);
    run_child(budget, files[1]);
    Load a, b;
    for (int i = 0; i < runs; ++i) {
        keep_best(a, run_child(budget, files[0]));
        keep_best(b, run_child(budget, files[1]));
    }
    std::printf("bench_copc, budget %lld points, best of %d alternating runs (peak: largest)\n",
                static_cast<long long>(budget), runs);
    print("(a) COPC, thinned: ", a);
    print("(b) plain LAZ:     ", b);
    std::printf("   a/b: wall %.3f, CPU %.3f, points decoded %.4f, peak memory %.2f\n",
                a.seconds / b.seconds, a.cpu / b.cpu, double(a.decoded) / double(b.decoded),
                double(a.hwm_kb) / double(b.hwm_kb));
    return 0;
} catch (const ovr::Error& e) {
    std::fprintf(stderr, "bench_copc: %s\n", e.what());
    return 1;
}
