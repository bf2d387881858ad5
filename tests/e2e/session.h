// A host simulator and a renderer started together for one whole-process test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace ovr::e2e {

struct CloudPoint {
    float x, y, z;
    unsigned char r, g, b;
};
// Writes an ascii PLY with these points.
void write_ply(const std::filesystem::path& path, const std::vector<CloudPoint>& points);

class HostSimulator {
  public:
    // Starts tools/host_simulator with `args`; waits for its READY line.
    HostSimulator(const std::filesystem::path& dir, const std::vector<std::string>& args = {});
    void command(const std::string& line) { process_.write_stdin(line + "\n"); }
    Process& process() { return process_; }
    long pid = 0;
    unsigned long window = 0, viewport = 0;
    int reply_port = 0;

  private:
    Process process_;
};

class RendererProcess {
  public:
    // Starts the renderer on `cloud` for the simulator's pid with free ports and waits until its
    // set-up is done (the listeners are up).
    RendererProcess(const std::filesystem::path& dir, const std::filesystem::path& cloud,
                    long host_pid, const std::vector<std::string>& extra_args = {});
    Process& process() { return process_; }
    std::string output() const { return process_.output(); }
    bool wait_for(const std::string& text, double seconds) const {
        return process_.wait_for(text, seconds);
    }
    int port = 0, occluder_port = 0;
    unsigned long context_window = 0;  // "Hidden GLFW context HWND="
    unsigned long layered_window = 0;  // "Pure Win32 layered output HWND=", layered mode only
    bool started = false;

  private:
    static int instances_;  // each renderer of a test gets its own output and log files
    int index_ = 0;
    Process process_;
};

// Base of the whole-process fixtures: a host simulator and a renderer on a small cloud, started
// for each test (skipped without an X display) and stopped after it.
class RendererTest : public testing::Test {
  protected:
    void start(const std::vector<CloudPoint>& points,
               const std::vector<std::string>& renderer_args);
    // The same with a cloud file of the given name and bytes.
    void start(const std::string& file_name, const std::string& bytes,
               const std::vector<std::string>& renderer_args);
    void TearDown() override;
    // The host simulator, then the renderer on `cloud`.
    void launch(const std::filesystem::path& cloud, const std::vector<std::string>& renderer_args);

    std::filesystem::path dir_;
    std::unique_ptr<HostSimulator> sim_;
    std::unique_ptr<RendererProcess> renderer_;
};

// The number after `key` on the first line that has it, or 0.
unsigned long number_after(const std::string& text, const std::string& key);

}  // namespace ovr::e2e
