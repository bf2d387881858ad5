// LAS/LAZ on arbitrary bytes: the loader's own entry (header, VLRs, chunk table, and for LAZ the
// chunk-by-chunk load into the finalisation, or the whole read for an implausible count), then the
// whole-file decode on two threads with every row's position and colour read back. The budget
// comes from the input. Any failure must be an ovr::Error; sanitizers catch the rest. Seed it with
// the LAS/LAZ samples. Run with -close_fd_mask=1: the finalisation logs to standard output.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "cloud/las.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        const std::int64_t budget = size > 0 ? static_cast<std::int8_t>(data[size - 1]) : 0;
        ovr::load_las_bytes(bytes, "fuzz.las", budget, std::nullopt);
    } catch (const ovr::Error&) {
    }
    try {
        // Two decoding threads, as on the target machines, so chunk hand-out is exercised too.
        auto records = ovr::read_las_records(bytes, "fuzz.las", 2);
        const auto raw = ovr::las_cloud(std::move(records));
        std::vector<float> xyz(3 * 256), rgb(3 * 256);
        for (std::size_t first = 0; first < raw->size(); first += 256) {
            const std::size_t n = std::min<std::size_t>(256, raw->size() - first);
            raw->read(first, n, xyz.data(), rgb.data());
        }
    } catch (const ovr::Error&) {
    }
    return 0;
}
