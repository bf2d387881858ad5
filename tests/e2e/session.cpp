/*
 * Brings up a host simulator and a renderer for one test and takes them down again. Each wrapper
 * starts its process, waits for its start-up lines and reads window handles and other numbers out
 * of that text. The simulator must come first, because its pid goes on the renderer's command
 * line. Teardown runs the other way round, so the renderer stops while its host is still alive.
 */
#include "tests/e2e/session.h"

#include <cstdio>
#include <fstream>

namespace ovr::e2e {

void write_ply(const std::filesystem::path& path, const std::vector<CloudPoint>& points) {
    std::ofstream out(path);
    out << "ply\nformat ascii 1.0\nelement vertex " << points.size()
        << "\nproperty float x\nproperty float y\nproperty float z\n"
           "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
    // The colours are cast to int because an unsigned char would be written as a character: 65
    // would come out as A. The value order must match the properties in the header.
    for (const auto& p : points)
        out << p.x << ' ' << p.y << ' ' << p.z << ' ' << int(p.r) << ' ' << int(p.g) << ' '
            << int(p.b) << '\n';
}

// Parsing stops at the first non-digit, so " window=" in "pid=42 window=7 viewport=9" gives 7. A
// result of 0 can also mean that the key is absent.
unsigned long number_after(const std::string& text, const std::string& key) {
    auto at = text.find(key);
    if (at == std::string::npos) return 0;
    return std::strtoul(text.c_str() + at + key.size(), nullptr, 10);
}

HostSimulator::HostSimulator(const std::filesystem::path& dir, const std::vector<std::string>& args)
    : process_(
          [&] {
              std::vector<std::string> argv{binary("tools/host_simulator")};
              argv.insert(argv.end(), args.begin(), args.end());
              return argv;
          }(),
          dir / "simulator.txt", {}, /*pipe_stdin=*/true) {
    // On a timeout the fields keep their zeros, and launch() recognises the failure by pid being
    // 0.
    if (!process_.wait_for("READY ", 20)) return;
    const std::string out = process_.output();
    pid = static_cast<long>(number_after(out, "READY pid="));
    window = number_after(out, " window=");
    viewport = number_after(out, " viewport=");
    reply_port = static_cast<int>(number_after(out, " reply_port="));
}

// Shared by the whole test process and never reset, so a second renderer in the same directory
// does not append to the first one's files.
int RendererProcess::instances_ = 0;

RendererProcess::RendererProcess(const std::filesystem::path& dir,
                                 const std::filesystem::path& cloud, long host_pid,
                                 const std::vector<std::string>& extra_args)
    : port(free_udp_port()),
      occluder_port(free_tcp_port()),
      index_(++instances_),
      process_(
          [&] {
              // This reads port, occluder_port and index_, which works only because the class
              // declares them before process_: members are initialised in declaration order.
              std::vector<std::string> argv{
                  binary("app/overlay_renderer"),
                  "--cloud",
                  cloud.string(),
                  "--sketchup-pid",
                  std::to_string(host_pid),
                  "--port",
                  std::to_string(port),
                  "--occluder-port",
                  std::to_string(occluder_port),
                  "--log",
                  (dir / ("renderer" + std::to_string(index_) + ".log")).string()};
              argv.insert(argv.end(), extra_args.begin(), extra_args.end());
              return argv;
          }(),
          dir / ("renderer" + std::to_string(index_) + ".txt")) {
    // The second wait begins only if the first succeeds, so start-up may take up to 70 seconds in
    // all.
    started = process_.wait_for("UDP listening on", 60) &&
              process_.wait_for("Direct occluder TCP listening on", 10);
    const std::string out = process_.output();
    context_window = number_after(out, "Hidden GLFW context HWND=");
    layered_window = number_after(out, "Pure Win32 layered output HWND=");
}

void RendererTest::start(const std::vector<CloudPoint>& points,
                         const std::vector<std::string>& renderer_args) {
    // The skip returns from start() only, leaving renderer_ null, so a caller must not go on to
    // use it. dir_ is still empty, so TearDown has nothing to delete.
    if (!have_display())
        GTEST_SKIP() << "no X display (DISPLAY is unset); scripts/test provides one";
    dir_ = scratch_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
    write_ply(dir_ / "cloud.ply", points);
    launch(dir_ / "cloud.ply", renderer_args);
}

void RendererTest::start(const std::string& file_name, const std::string& bytes,
                         const std::vector<std::string>& renderer_args) {
    if (!have_display())
        GTEST_SKIP() << "no X display (DISPLAY is unset); scripts/test provides one";
    dir_ = scratch_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // renderer opens it.
    std::ofstream(dir_ / file_name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    launch(dir_ / file_name, renderer_args);
}

void RendererTest::launch(const std::filesystem::path& cloud,
                          const std::vector<std::string>& renderer_args) {
    // A failed assertion returns from launch() only. If the simulator gave no pid, the renderer is
    // never started.
    sim_ = std::make_unique<HostSimulator>(dir_);
    ASSERT_GT(sim_->pid, 0) << sim_->process().output();
    renderer_ = std::make_unique<RendererProcess>(dir_, cloud, sim_->pid, renderer_args);
    ASSERT_TRUE(renderer_->started) << renderer_->output();
}

void RendererTest::TearDown() {
    // Destroying the wrapper waits for the renderer to end before the host is told to exit. sim_
    // is null when the test was skipped.
    renderer_.reset();
    if (sim_) sim_->command("exit");
    sim_.reset();
    // Keep the outputs of a failed test for a look; drop the rest.
    if (!dir_.empty() && !HasFailure()) {
        // With an error code, a failed removal does not throw out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

}  // namespace ovr::e2e
