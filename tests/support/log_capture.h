// The log as a test reads it. The log writes every entry to standard output and to its file; a
// capture reads the file (one for each test process, under the build folder, removed when the
// process ends), so it can be read while other threads still log, and several may live at once.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace ovr::test {

// What the log wrote since the capture was made.
class LogCapture {
  public:
    LogCapture() {
        static const std::filesystem::path path = [] {
            const auto p = std::filesystem::path(OVR_BINARY_DIR) / "test-logs" /
                           ("test-" + std::to_string(::getpid()) + ".log");
            std::error_code ec;
            std::filesystem::remove(p, ec);  // a file of an earlier process with the same id
            return p;
        }();
        static const struct Remove {
            ~Remove() {
                std::error_code ec;
                std::filesystem::remove(path, ec);
            }
        } remove_at_exit;
        set_log_path(path);  // fixed once per process; later calls are ignored
        path_ = log_path();
        std::error_code ec;
        start_ = std::filesystem::exists(path_, ec) ? std::filesystem::file_size(path_, ec) : 0;
    }

    // In LF line ends (the file has the platform's: CR LF on Windows).
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(start_));
        std::stringstream ss;
        if (in) ss << in.rdbuf();
        const std::string t = ss.str();
        std::string lf;
        lf.reserve(t.size());
        for (std::size_t i = 0; i < t.size(); ++i)
            if (!(t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n')) lf.push_back(t[i]);
        return lf;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::size_t count(std::string_view needle) const {
        const std::string t = text();
        std::size_t n = 0;
        for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
        return n;
    }

  private:
    std::filesystem::path path_;
    std::uintmax_t start_ = 0;
};

// Runs fn and returns what it logged. Standard output is held back meanwhile so that a test's
// output shows gtest's lines, not the log's; what fn throws is rethrown.
inline std::string capture_log(const std::function<void()>& fn) {
    const LogCapture log;
    ::testing::internal::CaptureStdout();
    try {
        fn();
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        throw;
    }
    ::testing::internal::GetCapturedStdout();
    return log.text();
}

}  // namespace ovr::test
