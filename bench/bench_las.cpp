// LAS/LAZ benchmark: any LAS or LAZ file, against reading its bytes.
//
// Measures in one run, with the file in the page cache:
//   (a) baseline: reading the file's bytes into a fresh buffer;
//   (b) for LAZ, read_las_records on those bytes (the decompression) with one thread, and with
//       one thread per core; an uncompressed LAS has no decompression (its records are read in
//       place), and says so;
//   (c) the positions and colours of every point taken from the records, as the loader does;
//   (d) for LAZ, every chunk decoded as a load decodes it, on one thread per core: positions and
//       colours only, and with the intensity and the class besides (the layered form of point
//       formats 6-10 decodes those layers only then; the point-wise form decodes every field);
//   (e) for a layered LAZ file, the intensity and class a load leaves out, read afterwards as the
//       renderer reads them when first asked for (load_point_attributes, with the budget
//       5,000,000), against the load itself (load_point_cloud, the same budget);
// and prints the times, the points per second, and the ratios against (a).
//
// Usage: bench_las [file.las|file.laz]   (default: the 110,000-point sample among the test data)
// The file is only read.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "cloud/las.h"
#include "cloud/laz.h"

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

// Decodes every point's position and colour in blocks, as the finalisation's first pass does;
// returns a value that depends on all of them.
float decode_all(const ovr::RawCloud& raw) {
    constexpr std::size_t BLOCK = 1024;
    std::vector<float> xyz(3 * BLOCK), rgb(3 * BLOCK);
    const bool colours = raw.colour_rows() == raw.size();
    float sum = 0.0f;
    for (std::size_t first = 0; first < raw.size(); first += BLOCK) {
        const std::size_t n = std::min(BLOCK, raw.size() - first);
        raw.read(first, n, xyz.data(), colours ? rgb.data() : nullptr);
        sum += xyz[0] + rgb[0];
    }
    return sum;
}

void print_line(const char* what, double s, std::size_t points, double read_s) {
    std::printf("%-28s %.4f s  (%.1f M points/s)  ratio %.2f\n", what, s,
                static_cast<double>(points) / s * 1e-6, s / read_s);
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
        const ovr::LasHeader header = ovr::parse_las_header(bytes, path);
        const std::size_t points = header.point_count;
        std::printf("file: %s (%zu bytes, %zu points, point format %d, %s)\n", path.c_str(),
                    bytes.size(), points, header.point_format,
                    header.compressed ? "LAZ" : "uncompressed LAS");
        std::printf("%-28s %.4f s\n", "(a) baseline read:", read_s);
        if (points == 0) {
            std::printf("no points: nothing to decode\n");
            return sink == 0 ? 1 : 0;
        }
        if (header.compressed) {
            const double one_s =
                best_of(5, [&] { sink += ovr::read_las_records(bytes, path, 1).count(); });
            const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
            const double all_s =
                best_of(5, [&] { sink += ovr::read_las_records(bytes, path, cores).count(); });
            print_line("(b) decompress, 1 thread:", one_s, points, read_s);
            const std::string label = "(b) decompress, " + std::to_string(cores) + " threads:";
            print_line(label.c_str(), all_s, points, read_s);
        } else {
            std::printf("(b) decompress: does not apply (records are read in place)\n");
        }
        if (header.compressed) {
            const ovr::LazInfo info = ovr::parse_laszip_vlr(bytes, path, header);
            const auto chunks = ovr::laz_chunks(bytes, path, header, info);
            const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
            const auto decode = [&](ovr::LazFields fields) {
                std::atomic<std::size_t> decoded{0};
                ovr::run_parts(chunks.size(), cores, [&](std::size_t c) {
                    std::vector<std::uint8_t> records(chunks[c].points * header.record_length);
                    ovr::laz::RecordOut out{records.data(), chunks[c].points, {}};
                    ovr::decode_laz_chunk(bytes, path, header, info, chunks[c], c, out, fields);
                    decoded += records[0];
                });
                sink += decoded;
            };
            const double plain_s = best_of(5, [&] { decode(ovr::LazFields::position_colour); });
            const double fields_s =
                best_of(5, [&] { decode(ovr::LazFields::position_colour_attributes); });
            print_line("(d) positions, colours:", plain_s, points, read_s);
            print_line("(d) with intensity, class:", fields_s, points, read_s);
            std::printf("%-28s %.3f\n", "(d) ratio with/without:", fields_s / plain_s);
            if (header.point_format >= 6) {
                constexpr std::int64_t BUDGET = 5'000'000;
                const double load_s = best_of(
                    3, [&] { sink += ovr::load_point_cloud(path, BUDGET, std::nullopt).finite; });
                const double later_s = best_of(
                    3, [&] { sink += ovr::load_point_attributes(path, BUDGET).intensity.size(); });
                print_line("(e) load:", load_s, points, read_s);
                print_line("(e) intensity, class after:", later_s, points, read_s);
                std::printf("%-28s %.3f\n", "(e) ratio after/load:", later_s / load_s);
            }
        }
        const auto raw = ovr::read_las(bytes, path);
        float values = 0.0f;
        const double take_s = best_of(5, [&] { values += decode_all(*raw); });
        print_line("(c) positions and colours:", take_s, points, read_s);
        return sink == 0 || values != values ? 1 : 0;
    } catch (const ovr::Error& e) {
        std::fprintf(stderr, "bench_las: %s\n", e.what());
        return 1;
    }
}
