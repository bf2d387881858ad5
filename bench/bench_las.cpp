// LAZ decode benchmark: decompressing a LAZ file's point records against reading its bytes.
//
// Measures in one run, with the file in the page cache:
//   (a) baseline: reading the file's bytes into a fresh buffer;
//   (b) read_las_records on those bytes with one thread, and with one thread per core;
// and prints the times, the points per second, and the ratios b/a.
//
// Usage: bench_las [file.laz]   (default: the 110,000-point sample among the test data)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "cloud/las.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double best_of(int runs, F&& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path =
        argc > 1 ? argv[1] : std::string(OVR_DATA_DIR) + "/las/laz-perf/autzen_trim.laz";
    try {
        const auto bytes = read_bytes(path);
        if (bytes.empty()) {
            std::fprintf(stderr, "bench_las: cannot read %s\n", path.c_str());
            return 1;
        }
        std::size_t sink = 0;
        const double read_s = best_of(5, [&] { sink += read_bytes(path).size(); });
        std::size_t points = 0;
        const double one_s =
            best_of(5, [&] { points = ovr::read_las_records(bytes, path, 1).count(); });
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const double all_s =
            best_of(5, [&] { points = ovr::read_las_records(bytes, path, cores).count(); });
        std::printf("file: %s (%zu bytes, %zu points)\n", path.c_str(), bytes.size(), points);
        std::printf("baseline read:        %.4f s\n", read_s);
        std::printf("decode, 1 thread:     %.4f s  (%.1f M points/s)  ratio %.1f\n", one_s,
                    points / one_s * 1e-6, one_s / read_s);
        std::printf("decode, %u threads:    %.4f s  (%.1f M points/s)  ratio %.1f\n", cores, all_s,
                    points / all_s * 1e-6, all_s / read_s);
        return sink == 0 ? 1 : 0;
    } catch (const ovr::Error& e) {
        std::fprintf(stderr, "bench_las: %s\n", e.what());
        return 1;
    }
}
