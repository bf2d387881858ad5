// PLY reader on arbitrary bytes: parse, decode every row (block-wise and gathered), and finalise
// with a budget taken from the input. Any failure must be an ovr::Error; sanitizers catch the rest.
// Run with -close_fd_mask=1: the finalisation logs to standard output.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "cloud/finalize.h"
#include "cloud/ply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto raw = ovr::read_ply(std::span<const std::uint8_t>(data, size), "fuzz.ply");
        const std::size_t n = raw->size();
        const bool colours = raw->colour_rows() == n;
        std::vector<float> xyz(3 * 64), rgb(3 * 64);
        for (std::size_t first = 0; first < n; first += 64) {
            const std::size_t m = std::min<std::size_t>(64, n - first);
            raw->read(first, m, xyz.data(), colours ? rgb.data() : nullptr);
            std::uint32_t offsets[2] = {0, static_cast<std::uint32_t>(m - 1)};
            raw->read_rows(first, offsets, 2, xyz.data(), colours ? rgb.data() : nullptr);
        }
        const std::int64_t budget = size > 0 ? static_cast<std::int8_t>(data[size - 1]) : 0;
        ovr::_finalize_cloud(*raw, budget, std::nullopt, "PLY");
    } catch (const ovr::Error&) {
    }
    return 0;
}
