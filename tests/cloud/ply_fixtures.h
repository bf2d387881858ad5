// Small helpers for building PLY files in memory and reading what a reader returned.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "cloud/cloud.h"
#include "tests/support/bytes.h"
#include "tests/support/log_capture.h"

namespace ovr::test {

// The first n bytes of s in an allocation of exactly n bytes: a sanitizer sees a read past the
// end, which a substr or a view into a longer buffer would hide.
inline std::vector<std::uint8_t> prefix_of(const std::string& s, std::size_t n) {
    return std::vector<std::uint8_t>(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

// Appends v in the given byte order.
template <class T>
void put(std::string& out, T v, bool big_endian = false) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    if (big_endian != (std::endian::native == std::endian::big)) std::reverse(b, b + sizeof(T));
    out.append(b, sizeof(T));
}

// All rows' positions (3N) and, when the source has colours, colours (3N).
inline std::vector<float> all_xyz(const RawCloud& raw) {
    std::vector<float> xyz(3 * raw.size());
    if (!xyz.empty()) raw.read(0, raw.size(), xyz.data(), nullptr);
    return xyz;
}
inline std::vector<float> all_rgb(const RawCloud& raw) {
    std::vector<float> xyz(3 * raw.colour_rows()), rgb(3 * raw.colour_rows());
    if (!rgb.empty()) raw.read(0, raw.colour_rows(), xyz.data(), rgb.data());
    return rgb;
}

// A file under the system temp directory, removed again at scope exit.
class TempFile {
  public:
    TempFile(const std::string& name, const std::string& content) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("ovr_cloud_test_" + std::string(info != nullptr ? info->name() : "x") + "_" +
                std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(dir_);
        path_ = dir_ / name;
        std::filesystem::create_directories(path_.parent_path());
        std::ofstream(path_, std::ios::binary)
            .write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    ~TempFile() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path dir_, path_;
};

}  // namespace ovr::test
