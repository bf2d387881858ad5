// Helpers shared by the control tests: capturing the log and waiting for a condition.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "tests/wait.h"

namespace ovr::test {

// Sends the log to a file of this test process and reads back what was written after construction.
class LogCapture {
  public:
    LogCapture() {
        static const std::filesystem::path path =
            std::filesystem::path(OVR_BINARY_DIR) / "test-logs" /
            ("control-" + std::to_string(::getpid()) + ".log");
        set_log_path(path);  // fixed once per process; later calls are ignored
        path_ = log_path();
        std::error_code ec;
        start_ = std::filesystem::exists(path_, ec) ? std::filesystem::file_size(path_, ec) : 0;
    }
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string all = ss.str();
        std::string t = all.size() > start_ ? all.substr(start_) : std::string();
        // The file has the platform's line ends (CR LF on Windows); compare in LF.
        std::string lf;
        lf.reserve(t.size());
        for (std::size_t i = 0; i < t.size(); ++i)
            if (!(t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n')) lf.push_back(t[i]);
        return lf;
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

inline std::span<const std::byte> bytes_of(std::string_view s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

}  // namespace ovr::test
