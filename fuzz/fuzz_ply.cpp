// PLY loading on arbitrary bytes, through the loader's own entry: the header, the binary rows, and
// for ascii the parted load, its fallback to the whole read when rows do not take a line each, and
// the whole read in ranges. The input is loaded twice: with the loader's cuts (small inputs take
// one thread and one part), and cut into parts of a few rows and ranges on three threads, so that
// small inputs reach the paths a large file takes. The budget comes from the input. Any failure
// must be an ovr::Error; sanitizers catch the rest. Run with -close_fd_mask=1: the finalisation
// logs to standard output.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "cloud/ply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const std::int64_t budget = size > 0 ? static_cast<std::int8_t>(data[size - 1]) : 0;
    try {
        ovr::load_ply_bytes(bytes, "fuzz.ply", budget, std::nullopt);
    } catch (const ovr::Error&) {
    }
    const ovr::AsciiCuts cuts{0, size > 0 ? 1u + data[0] % 4u : 1u};
    try {
        ovr::load_ply_bytes(bytes, "fuzz.ply", budget, std::nullopt, ovr::CloudLayout::separate, 3,
                            cuts);
    } catch (const ovr::Error&) {
    }
    return 0;
}
