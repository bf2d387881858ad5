// Pieces the files of the E57 reader share. Internal to cloud/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "cloud/e57.h"

namespace ovr {

// The unsigned little-endian integer in the n bytes at p (n <= 8).
inline std::uint64_t _e57_le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// CRC-32C from tables, eight bytes per step: the fallback of `e57_crc32c` on processors without
// SSE4.2 (tests compare the two).
std::uint32_t _e57_crc32c_portable(std::span<const std::uint8_t> bytes);

// The attributes one attempt of `_e57_read_best` asks for, as its failure line names them:
// "[cartesianX, cartesianY, cartesianZ, colorRed, colorGreen, colorBlue, intensity]" and shorter.
std::string _e57_attempt_name(bool colours, bool intensity);

// Reads scan `scan_index` with the richest attribute set its prototype announces, falling back
// to poorer sets when a read fails (each failure logged); fails with the last error.
E57ScanData _e57_read_best(E57File& e57_file, std::size_t scan_index);

}  // namespace ovr
