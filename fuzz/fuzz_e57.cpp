// E57 reader on arbitrary bytes: open, read every scan with each attribute set, and load the whole
// file with a budget taken from the input. Any failure must be an ovr::Error; sanitizers catch the
// rest. Run with -close_fd_mask=1: loading logs to standard output.
//
// Nearly every mutation breaks a page checksum, which would stop the reader at its first check.
// So each input is read twice: as it is, and with the checksum of every whole 1024-byte page
// rewritten to match, which lets mutations reach the XML and the packets.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "cloud/cloud.h"
#include "cloud/e57.h"

namespace {

void read_all(std::span<const std::uint8_t> bytes) {
    try {
        ovr::E57File file(bytes, "fuzz.e57");
        for (std::size_t i = 0; i < file.scans().size(); ++i) {
            for (const bool colours : {true, false}) {
                try {
                    file.read_scan(i, colours, !colours);
                } catch (const ovr::Error&) {
                }
            }
        }
    } catch (const ovr::Error&) {
    }
    try {
        const std::int64_t budget =
            bytes.empty() ? 0 : static_cast<std::int8_t>(bytes[bytes.size() - 1]);
        ovr::load_e57_bytes(bytes, "fuzz.e57", budget, std::nullopt);
    } catch (const ovr::Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    read_all({data, size});
    std::vector<std::uint8_t> fixed(data, data + size);
    for (std::size_t page = 0; page + 1024 <= size; page += 1024) {
        const std::uint32_t crc = ovr::e57_crc32c({fixed.data() + page, 1020});
        for (int i = 0; i < 4; ++i)
            fixed[page + 1020 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    }
    read_all(fixed);
    return 0;
}
