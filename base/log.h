// The process log: one function that every thread calls.
//
// Each entry is written to standard output (flushed) and appended to the log file, whose path is
// fixed once at start-up. The file is opened and closed for every entry, and any failure of the
// file part is swallowed so the entry is then only on standard output. Entries from different
// threads are serialised, so lines never interleave. A multi-line entry is tagged once, on its
// first line.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace ovr {

// The build tag ("V3.15.9") as a string literal, for texts made at compile time, and the tag with
// the log's names. OVR_VERSION and OVR_VERSION_UNDERSCORED ("3.15.9", "3_15_9") come from the
// project's version in CMake.
#define OVR_BUILD_TAG "V" OVR_VERSION
inline constexpr std::string_view BUILD_TAG = OVR_BUILD_TAG;
inline constexpr std::string_view LOG_TAG = "[ZELVANE " OVR_BUILD_TAG "] ";
inline constexpr std::string_view DEFAULT_LOG_NAME =
    "zelvane_overlay_renderer_v" OVR_VERSION_UNDERSCORED ".log";

// The log path rule: `log_option` when not empty, else DEFAULT_LOG_NAME in the directory named by
// the TEMP environment variable, else in the working directory.
std::filesystem::path resolve_log_path(std::string_view log_option);

// Fixes LOG_PATH. Called once by start-up before the first entry; later calls are ignored.
void set_log_path(const std::filesystem::path& path);
// LOG_PATH, or an empty path before start-up has fixed it (entries then go to standard output
// only).
std::filesystem::path log_path();

// Thread-safe.
void log(std::string_view message);

// Writes `text` to standard output or standard error (`stream`) and flushes it, in one call
// where the C runtime would otherwise write an unbuffered stream a byte at a time.
void write_standard(std::FILE* stream, std::string_view text);

}  // namespace ovr
