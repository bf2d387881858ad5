// Small measuring helpers shared by the benchmarks that load clouds in child processes, on Linux
// and on Windows (bench_load and bench_las run under Wine too).
#pragma once

#ifdef _WIN32
#include <windows.h>
// After <windows.h>, which it needs.
#include <psapi.h>
#else
#include <time.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU time (user + system) of the whole process so far, all threads.
inline double cpu_seconds() {
#ifdef _WIN32
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0.0;
    auto ticks = [](const FILETIME& t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-7;  // 100 ns ticks
#else
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
#endif
}

// The process's peak resident size so far in kB (VmHWM on Linux, the peak working set on
// Windows), or -1 where it cannot be read.
inline long vm_hwm_kb() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
#else
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
#endif
}

// The text quoted as one argument for the command interpreter popen uses (sh; cmd.exe on
// Windows, where a file name holds no double quote).
inline std::string shell_quoted(const std::string& s) {
#ifdef _WIN32
    return "\"" + s + "\"";
#else
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
#endif
}

// This program's own file, for running it again as a child.
inline std::filesystem::path self_path() {
#ifdef _WIN32
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, sizeof buffer / sizeof buffer[0]);
    return std::filesystem::path(std::wstring(buffer, n));
#else
    return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

// Runs `command` through the command interpreter with its standard output read back.
inline std::FILE* open_command(const std::string& command) {
#ifdef _WIN32
    // cmd.exe /c drops the first and the last quote of a line that starts with one.
    return ::_popen(("\"" + command + "\"").c_str(), "r");
#else
    return ::popen(command.c_str(), "r");
#endif
}

inline int close_command(std::FILE* pipe) {
#ifdef _WIN32
    return ::_pclose(pipe);
#else
    return ::pclose(pipe);
#endif
}

// The redirection that sends a command's standard output to nothing and its errors to the pipe.
inline const char* ERRORS_ONLY =
#ifdef _WIN32
    " 2>&1 >NUL";
#else
    " 2>&1 >/dev/null";
#endif

// The 1-minute load average, or "unknown" where the system has none to read.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string first;
    if (!(in >> first)) return "unknown";
    return first;
}

}  // namespace bench
