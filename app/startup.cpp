#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/cli.h"
#include "app/overlay_renderer.h"
#include "base/error.h"
#include "base/log.h"
#include "host/platform.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace ovr {
namespace {

std::string _executable_path(const char* argv0) {
    std::error_code ec;
#ifndef _WIN32
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return p.string();
#endif
    return argv0 ? argv0 : "unknown";
}

std::string _runtime_version() {
    std::string compiler;
#if defined(__clang__)
    compiler = "clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__);
#elif defined(__GNUC__)
    compiler = "GCC " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__);
#elif defined(_MSC_VER)
    compiler = "MSVC " + std::to_string(_MSC_VER);
#endif
    return "Runtime: C++ " + std::to_string(__cplusplus) + " built with " + compiler;
}

std::string _working_directory() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::string("unknown (") + ec.message() + ")" : p.string();
}

void _log_dpi_awareness() {
    switch (platform::enable_dpi_awareness()) {
        case platform::DpiResult::PerMonitorV2:
            log("Per-monitor DPI awareness V2 enabled");
            break;
        case platform::DpiResult::Legacy:
            log("Legacy DPI awareness enabled");
            break;
        case platform::DpiResult::Unavailable:
            log("DPI awareness setup unavailable");
            break;
        case platform::DpiResult::NotNeeded:
            log("DPI awareness not needed: X11 window geometry is already in physical pixels");
            break;
    }
}

}  // namespace

int run_overlay_renderer(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    // The lenient boot parse comes first because it fixes the log path, for the life of the
    // process, before the first line is written.
    auto boot = parse_boot_args(args);
    if (boot.exit) {
        write_standard(stderr, boot.exit->err);
        return boot.exit->exit_code;
    }
    set_log_path(resolve_log_path(boot.value->log));

    // The start-up lines, before anything that can fail, so a failure is always logged in context.
    log("overlay_renderer " OVR_BUILD_TAG " entered its entry module (pid " +
#ifdef _WIN32
        std::to_string(static_cast<long long>(_getpid())) +
#else
        std::to_string(static_cast<long long>(getpid())) +
#endif
        ")");
    log("Executable: " + _executable_path(argc > 0 ? argv[0] : nullptr));
    log(_runtime_version());
    log("Working directory: " + _working_directory());
    log("Log path: " + log_path().string());

    // The libraries are checked before the self-test, which reports that they load.
    try {
        log(ready_libraries());
    } catch (...) {
        log("DEPENDENCY IMPORT FAILURE");
        const std::string trace = format_trace(std::current_exception());
        log(trace);
        write_standard(stderr, trace + "\n");
        return 1;
    }

    // The self-test ends here, before DPI awareness changes anything about the process.
    if (boot.value->self_test) {
        log("SELF_TEST_OK");
        std::fputs("SELF_TEST_OK\n", stdout);
        std::fflush(stdout);
        return 0;
    }

    // DPI awareness before the first window exists (it cannot change for windows already made),
    // then the renderer inside the top-level handler.
    try {
        try {
            _log_dpi_awareness();
        } catch (...) {
            log("DPI awareness setup unavailable");
        }
        renderer_main(args);
        return 0;
    } catch (const ExitRequest& e) {
        return e.code;
    } catch (...) {
        const std::string trace = format_trace(std::current_exception());
        log("FATAL ERROR");
        log(trace);
        write_standard(stderr, trace + "\n");
        return 1;
    }
}

}  // namespace ovr
