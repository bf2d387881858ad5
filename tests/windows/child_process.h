// Whole processes for the Windows tests: overlay_renderer.exe and the Windows host_simulator.exe,
// started from the folder the test runner sits in, with their standard output (and error) read by
// a thread of their own and standard input written on request.
#pragma once

#include "win32_test_support.h"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ovr::test {

// The folder of the running test runner; the programs under test are built beside it.
std::filesystem::path runner_dir();
// A fresh empty folder under %TEMP% for one test.
std::filesystem::path scratch_folder(const std::string& name);

class ChildProcess {
  public:
    // Starts `exe` with `args` (quoted as the C runtime parses them). `environment` entries
    // ("NAME=value") replace or add to the runner's own environment.
    ChildProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                 const std::vector<std::string>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return process_ != nullptr; }
    DWORD pid() const { return pid_; }
    HANDLE handle() const { return process_; }
    void write(const std::string& text);
    void close_input();
    std::string output() const;
    // Waits until the output holds `text`.
    bool wait_for(const std::string& text, double seconds) const;
    // The exit status, once the process has ended within `seconds`.
    std::optional<DWORD> wait_exit(double seconds);

  private:
    // Shared with the reader thread, which is detached: under Wine a process that creates the
    // first window of a session may start the desktop process with our pipe as its output, and
    // that one never closes it.
    struct Output {
        HANDLE read = nullptr;
        std::mutex lock;
        std::condition_variable changed;
        std::string text;
        bool ended = false;
    };

    HANDLE process_ = nullptr;
    HANDLE input_ = nullptr;
    DWORD pid_ = 0;
    std::shared_ptr<Output> out_ = std::make_shared<Output>();
};

}  // namespace ovr::test
