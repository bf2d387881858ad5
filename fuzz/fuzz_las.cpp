// LAS/LAZ reader on arbitrary bytes: header, VLRs, chunk table and chunk decoding, then every
// row's position and colour. Any failure must be an ovr::Error; sanitizers catch the rest.
// Seed it with the LAS/LAZ samples. Run with -close_fd_mask=1 if a finalisation is added.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "cloud/las.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        // Two decoding threads, as on the target machines, so chunk hand-out is exercised too.
        auto records =
            ovr::read_las_records(std::span<const std::uint8_t>(data, size), "fuzz.las", 2);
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
