/*
 * Checks where the log goes and what each entry looks like on stdout and in the file. The tests
 * change process-wide state, the TEMP variable and the log path, so the order of their steps
 * matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"

namespace ovr {
namespace {

namespace fs = std::filesystem;

// Gives an empty string when the file cannot be opened, so a missing log shows up as a failed
// comparison.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(LogPath, OptionThenTempThenWorkingDirectory) {
    const char* old = std::getenv("TEMP");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    std::string saved = old ? old : "";
    setenv("TEMP", "/some/temp", 1);
    EXPECT_EQ(resolve_log_path("x/y.log"), fs::path("x/y.log"));
    EXPECT_EQ(resolve_log_path(""), fs::path("/some/temp/zelvane_overlay_renderer_v3_15_9.log"));
    unsetenv("TEMP");
    EXPECT_EQ(resolve_log_path(""), fs::path("./zelvane_overlay_renderer_v3_15_9.log"));
    if (old) setenv("TEMP", saved.c_str(), 1);
}

// One process-wide log path, fixed once: these checks share it.
TEST(Log, WritesTaggedEntriesCreatesDirectoriesAndTagsMultiLineEntriesOnce) {
    // The process id keeps test runs at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("ovr_log_test_" + std::to_string(getpid()));
    fs::remove_all(dir);
    const fs::path path = dir / "nested" / "deeper" / "r.log";
    set_log_path(path);
    set_log_path(dir / "ignored.log");  // the path is fixed once
    EXPECT_EQ(log_path(), path);

    testing::internal::CaptureStdout();
    log("hello");
    log("first line\n  second line");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string expected =
        "[ZELVANE V3.15.9] hello\n[ZELVANE V3.15.9] first line\n  second line\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(read_file(path), expected);

    // A file that cannot be written is skipped for that entry only.
    fs::remove_all(dir);
    fs::create_directories(dir / "nested");
    // With a regular file named "deeper", the log's parent directory cannot be created. Once it is
    // removed, the next entry has to create the directory again, so doing that only at the first
    // entry would fail here.
    std::ofstream(dir / "nested" / "deeper") << "a file where a directory should be";
    testing::internal::CaptureStdout();
    log("only on stdout");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ZELVANE V3.15.9] only on stdout\n");
    fs::remove(dir / "nested" / "deeper");
    log("back in the file");
    EXPECT_EQ(read_file(path), "[ZELVANE V3.15.9] back in the file\n");

    // Concurrent entries never interleave within a line.
    fs::remove(path);
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                log("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    // Ends the capture; the text is dropped because the lines are checked in the file.
    testing::internal::GetCapturedStdout();
    std::istringstream lines(read_file(path));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        ASSERT_EQ(line.rfind("[ZELVANE V3.15.9] thread ", 0), 0u) << line;
    EXPECT_EQ(count, 800);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace ovr
