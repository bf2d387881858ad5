#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#endif

namespace ovr {
namespace {

std::mutex g_log_mutex;
std::filesystem::path g_log_path;
bool g_log_path_fixed = false;

void _append_to_file(const std::filesystem::path& path, std::string_view entry) {
    if (path.empty()) return;
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    // Text mode: the platform's line ends in the file (CR LF on Windows).
    std::FILE* f = std::fopen(path.string().c_str(), "a");
    if (!f) return;
    std::fwrite(entry.data(), 1, entry.size(), f);
    std::fclose(f);
}

}  // namespace

void write_standard(std::FILE* stream, std::string_view text) {
#ifdef _WIN32
    // The C runtime leaves a standard stream unbuffered when it takes it for a character device
    // (a console, or NUL, which it counts as one) and then writes its bytes one call each: about
    // 2 ms a line under Wine. One low-level write of the text makes the same text-mode line ends
    // (CR LF) in one call.
    std::fflush(stream);
    if (_write(_fileno(stream), text.data(), static_cast<unsigned>(text.size())) >= 0) return;
#endif
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::filesystem::path resolve_log_path(std::string_view log_option) {
    if (!log_option.empty()) return std::filesystem::path(std::string(log_option));
    const char* temp = std::getenv("TEMP");
    std::filesystem::path dir = (temp != nullptr) ? std::filesystem::path(temp) : ".";
    return dir / std::string(DEFAULT_LOG_NAME);
}

void set_log_path(const std::filesystem::path& path) {
    std::lock_guard lock(g_log_mutex);
    if (g_log_path_fixed) return;
    g_log_path = path;
    g_log_path_fixed = true;
}

std::filesystem::path log_path() {
    std::lock_guard lock(g_log_mutex);
    return g_log_path;
}

void log(std::string_view message) {
    std::string entry;
    entry.reserve(LOG_TAG.size() + message.size() + 1);
    entry.append(LOG_TAG).append(message).push_back('\n');
    std::lock_guard lock(g_log_mutex);
    write_standard(stdout, entry);
    try {
        _append_to_file(g_log_path, entry);
    } catch (...) {
        // The file part never disturbs the caller.
    }
}

}  // namespace ovr
