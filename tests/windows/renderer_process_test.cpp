// overlay_renderer.exe as a whole process, over the Windows host_simulator.exe: start-up and exit
// statuses, the three readers, the overlay's ownership, placement, styles, pixels on the screen,
// clicks and focus, picks, host geometry, and the end of the host ending the renderer. Driven over
// loopback UDP/TCP and the simulator's command language, as the Linux whole-process tests are.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "child_process.h"
// After child_process.h, which brings <windows.h>.
#include <winioctl.h>

#include "cloud/cloud.h"
#include "control/json.h"
#include "control/socket.h"
#include "tests/cloud/copc_fixture.h"
#include "tests/support/wait.h"

namespace ovr::test {
namespace {

using namespace std::chrono_literals;
const std::string kTag = "[ZELVANE V3.15.9] ";
const char* kLogName = "zelvane_overlay_renderer_v3_15_9.log";

std::filesystem::path renderer_exe() {
    return runner_dir() / "overlay_renderer.exe";
}
std::filesystem::path simulator_exe() {
    return runner_dir() / "host_simulator.exe";
}

// The sample files: OVR_DATA_DIR from the environment (scripts/test-windows gives it as a Windows
// path), else the folder the build was configured with.
std::filesystem::path data_dir() {
    if (const char* env = std::getenv("OVR_DATA_DIR"); env && *env) return env;
    return OVR_DATA_DIR;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned long long number_after(const std::string& text, const std::string& key) {
    const auto at = text.find(key);
    if (at == std::string::npos) return 0;
    return std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

int free_port(bool tcp) {
    net::Socket s = tcp ? net::open_tcp_socket() : net::open_udp_socket();
    net::bind_ipv4(s, "127.0.0.1", 0);
    return net::local_port(s);
}

// ---- Start-up, command line and the readers: no host needed

TEST(RendererExe, SelfTestPrintsBothLinesAndLogsUnderTemp) {
    const auto temp = scratch_folder("self-test");
    ChildProcess p(renderer_exe(), {"--self-test"}, {"TEMP=" + temp.string()});
    ASSERT_TRUE(p.started()) << p.output();
    ASSERT_EQ(p.wait_exit(60), 0u) << p.output();
    const std::string out = p.output();
    EXPECT_NE(out.find(kTag + "SELF_TEST_OK\r\nSELF_TEST_OK\r\n"), std::string::npos) << out;
    // The default log path is in %TEMP%, with Windows line ends.
    const std::string log = read_file(temp / kLogName);
    EXPECT_NE(log.find("Log path: " + (temp / kLogName).string() + "\r\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find(kTag + "SELF_TEST_OK\r\n"), std::string::npos) << log;
    std::filesystem::remove_all(temp);
}

TEST(RendererExe, RejectedCommandLinesExitWithStatus2) {
    const std::vector<std::vector<std::string>> cases = {
        {"--cloud", "a.ply"},  // no --sketchup-pid
        {"--cloud", "a.ply", "--sketchup-pid", "12", "--transparency-mode", "blur"},
        {"--cloud", "a.ply", "--sketchup-pid", "twelve"},
        {"--cloud", "a.ply", "--sketchup-pid", "12", "--no-such-option"},
    };
    const auto dir = scratch_folder("command-line");
    for (const auto& args : cases) {
        std::vector<std::string> with_log = args;
        with_log.insert(with_log.end(), {"--log", (dir / "r.log").string()});
        ChildProcess p(renderer_exe(), with_log);
        EXPECT_EQ(p.wait_exit(60), 2u) << args.back() << "\n" << p.output();
        EXPECT_EQ(p.output().find("FATAL ERROR"), std::string::npos);
    }
    std::filesystem::remove_all(dir);
}

// Each reader on a real file, in the Windows build (no memory mapping of POSIX there): the load
// summary, then the fatal end for a host process id that has no window.
TEST(RendererExe, EachReaderLoadsASampleThenAnUnknownHostEndsIt) {
    struct Case {
        const char* file;
        const char* summary;
    };
    const Case cases[] = {
        {"ply/pyntcloud/diamond.ply", "total=6, finite=6, rendered=6"},
        {"las/laspy/simple.laz", "total=1,065, finite=1,065, rendered=1,065"},
        {"e57/libE57Format-test-data/self/ColouredCubeFloat.e57",
         "total=7,680, finite=7,680, rendered=7,680"},
    };
    for (const Case& c : cases) {
        if (!std::filesystem::exists(data_dir() / c.file))
            GTEST_SKIP() << c.file << ": sample data not found (set OVR_DATA_DIR)";
    }
    const auto dir = scratch_folder("readers");
    // A process id no process has: Windows ids are multiples of 4.
    const std::string pid = "4294967291";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto file = data_dir() / c.file;
        ChildProcess p(renderer_exe(), {"--cloud", file.string(), "--sketchup-pid", pid, "--log",
                                        (dir / "r.log").string()});
        ASSERT_EQ(p.wait_exit(120), 1u) << p.output();
        const std::string out = p.output();
        EXPECT_NE(out.find(c.summary), std::string::npos) << out;
        EXPECT_NE(out.find(kTag + "FATAL ERROR"), std::string::npos) << out;
        EXPECT_NE(out.find("SketchUp window not found for PID " + pid), std::string::npos) << out;
    }
    std::filesystem::remove_all(dir);
}

// A binary PLY of `rows` rows of float x, y, z and uchar red, green, blue, the file sparse: the
// first row holds (1, 2, 3), the last (-4, -5, -6), every other row is a hole that reads as zeros
// and costs no disk. `cut` bytes are left off the end.
void write_sparse_ply(const std::filesystem::path& path, std::uint64_t rows, std::uint64_t cut) {
    const std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex " +
                               std::to_string(rows) +
                               "\nproperty float x\nproperty float y\nproperty float z\n"
                               "property uchar red\nproperty uchar green\nproperty uchar blue\n"
                               "end_header\n";
    auto row = [](float x, float y, float z) {
        std::string r(15, '\x80');
        const float xyz[3] = {x, y, z};
        std::memcpy(r.data(), xyz, sizeof xyz);
        return r;
    };
    const std::uint64_t size = header.size() + rows * 15;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    DeviceIoControl(f, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &n, nullptr);  // a hint
    auto put = [&](std::uint64_t at, const std::string& bytes) {
        LARGE_INTEGER where{};
        where.QuadPart = static_cast<LONGLONG>(at);
        ASSERT_TRUE(SetFilePointerEx(f, where, nullptr, FILE_BEGIN));
        DWORD wrote = 0;
        ASSERT_TRUE(WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr));
    };
    put(0, header + row(1, 2, 3));
    put(size - 15, row(-4, -5, -6));
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size - cut);
    ASSERT_TRUE(SetFilePointerEx(f, end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(f));
    CloseHandle(f);
}

// A file larger than 4 GiB loads in views past 4 GiB: every row is counted and read (the bounds
// hold the last row, 4.5 GB in), and the default budget thins it. Cut short by a byte, the same
// file fails with the reader's own error instead of anything reading past its end.
TEST(RendererExe, APlyLargerThan4GiBLoadsAndCutShortFailsWithTheReadersError) {
    const auto dir = scratch_folder("big-ply");
    const auto path = dir / "big.ply";
    constexpr std::uint64_t ROWS = 300'000'000;
    const std::string pid = "4294967291";  // no process has it
    write_sparse_ply(path, ROWS, 0);
    ASSERT_GT(std::filesystem::file_size(path), std::uint64_t{4} << 30);
    {
        ChildProcess p(renderer_exe(), {"--cloud", path.string(), "--sketchup-pid", pid, "--log",
                                        (dir / "r.log").string()});
        ASSERT_EQ(p.wait_exit(600), 1u) << p.output();
        const std::string out = p.output();
        EXPECT_NE(out.find("PLY total=300,000,000, finite=300,000,000, rendered=5,000,000"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("PLY bounds min=[-4.0, -5.0, -6.0] max=[1.0, 2.0, 3.0]"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("SketchUp window not found for PID " + pid), std::string::npos) << out;
    }
    write_sparse_ply(path, ROWS, 1);
    {
        ChildProcess p(renderer_exe(), {"--cloud", path.string(), "--sketchup-pid", pid, "--log",
                                        (dir / "r.log").string()});
        ASSERT_EQ(p.wait_exit(120), 1u) << p.output();
        const std::string out = p.output();
        EXPECT_NE(out.find(path.string() +
                           ": byte 183: element 'vertex' declares 300000000 rows of 15 bytes, but "
                           "only 4499999999 bytes follow"),
                  std::string::npos)
            << out;
    }
    std::filesystem::remove_all(dir);
}

// Sample files cut in half fail with their reader's error (naming the file), not a crash.
TEST(RendererExe, CutSamplesFailWithTheReadersError) {
    const auto dir = scratch_folder("cut");
    for (const char* name :
         {"las/laspy/simple.laz", "e57/libE57Format-test-data/self/ColouredCubeFloat.e57"}) {
        SCOPED_TRACE(name);
        const auto whole = data_dir() / name;
        if (!std::filesystem::exists(whole)) {
            std::printf("SKIPPED %s: sample data not found (set OVR_DATA_DIR)\n", name);
            continue;
        }
        const auto cut = dir / whole.filename();
        const std::string bytes = read_file(whole);
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
        ChildProcess p(renderer_exe(), {"--cloud", cut.string(), "--sketchup-pid", "4294967291",
                                        "--log", (dir / "r.log").string()});
        ASSERT_EQ(p.wait_exit(60), 1u) << p.output();
        const std::string out = p.output();
        EXPECT_NE(out.find("ovr::Error: " + cut.string() + ": "), std::string::npos) << out;
    }
    std::filesystem::remove_all(dir);
}

// An ascii PLY of some 51 MB is parsed in parts that give their text back, views of the file
// unmapped; when a row near its end turns out to span two lines, the element is read whole again,
// from views mapped anew, and every row counts.
TEST(RendererExe, AnAsciiPlyWithARowOnTwoLinesLoadsAfterItsPartsGaveTheirTextBack) {
    const auto dir = scratch_folder("ascii-ply");
    const auto path = dir / "rows.ply";
    constexpr std::size_t ROWS = 3'000'000;
    {
        std::string text = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(ROWS) +
                           "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
        text.reserve(text.size() + ROWS * 21);
        for (std::size_t i = 0; i < ROWS; ++i) {
            if (i == ROWS - 100'000)
                text += "999.25 6.5\n-3.0\n";  // one row on two lines
            else
                text += std::to_string(i % 1000) + ".25 " + std::to_string(i % 7) + ".5 1.125\n";
        }
        std::ofstream(path, std::ios::binary) << text;
    }
    ASSERT_GT(std::filesystem::file_size(path), std::uint64_t{48} << 20);  // three views and more
    const std::string pid = "4294967291";
    ChildProcess p(renderer_exe(), {"--cloud", path.string(), "--sketchup-pid", pid, "--log",
                                    (dir / "r.log").string()});
    ASSERT_EQ(p.wait_exit(300), 1u) << p.output();
    const std::string out = p.output();
    EXPECT_NE(out.find("PLY total=3,000,000, finite=3,000,000, rendered=3,000,000"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("PLY bounds min=[0.25, 0.5, -3.0] max=[999.25, 6.5, 1.125]"),
              std::string::npos)
        << out;
    std::filesystem::remove_all(dir);
}

// ---- The renderer over the stand-in host

// Simulator layout: the main window at (100, 80), its viewport child 800 x 600 at (40, 60) of
// the main window's client area.
constexpr int kViewW = 800, kViewH = 600;

struct CloudPoint {
    float x, y, z;
    int r, g, b;
};
// Bounding-box centre at the origin, so alignment leaves the points where they are.
const std::vector<CloudPoint> kPoints = {
    {-12.0f, -6.0f, 0.0f, 255, 0, 0},  // red
    {12.0f, 6.0f, 0.0f, 0, 255, 0},    // green
    {4.0f, 0.0f, 0.0f, 0, 0, 255},     // blue: the one occluders hide
    {-4.0f, 0.0f, 0.0f, 255, 255, 0},  // yellow
};

void write_ply(const std::filesystem::path& path, const std::vector<CloudPoint>& points) {
    std::ofstream out(path, std::ios::binary);
    out << "ply\nformat ascii 1.0\nelement vertex " << points.size()
        << "\nproperty float x\nproperty float y\nproperty float z\n"
           "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
    for (const auto& p : points)
        out << p.x << ' ' << p.y << ' ' << p.z << ' ' << p.r << ' ' << p.g << ' ' << p.b << '\n';
}

// Overlay pixel of a point at z = 0 under the camera "eye 0 0 10 target 0 0 0 up 0 1 0 fov 90".
POINT projected(float x, float y) {
    const double ndc_x = x / 10.0 / (double(kViewW) / kViewH), ndc_y = y / 10.0;
    return {static_cast<LONG>(std::floor((ndc_x + 1) / 2 * kViewW)),
            static_cast<LONG>(std::floor((1 - ndc_y) / 2 * kViewH))};
}

RECT client_on_screen(HWND w) {
    RECT r{};
    GetClientRect(w, &r);
    POINT p{0, 0};
    ClientToScreen(w, &p);
    return {p.x, p.y, p.x + r.right, p.y + r.bottom};
}

// The screen's colour at (x, y), 0xRRGGBB.
std::uint32_t screen_pixel(int x, int y) {
    HDC screen = GetDC(nullptr);
    const COLORREF c = GetPixel(screen, x, y);
    ReleaseDC(nullptr, screen);
    return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c);
}

void click_at(int x, int y) {
    SetCursorPos(x, y);
    INPUT in[2]{};
    in[0].type = in[1].type = INPUT_MOUSE;
    in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(2, in, sizeof(INPUT));
}

class RendererOverHost : public testing::Test {
  protected:
    void start(const std::vector<std::string>& extra,
               const std::vector<CloudPoint>& points = kPoints) {
        dir_ = scratch_folder(testing::UnitTest::GetInstance()->current_test_info()->name());
        write_ply(dir_ / "cloud.ply", points);
        start_host(extra);
    }
    // The same on a cloud file of the given name and bytes.
    void start(const std::vector<std::string>& extra, const std::string& name,
               const std::string& bytes) {
        dir_ = scratch_folder(testing::UnitTest::GetInstance()->current_test_info()->name());
        cloud_ = name;
        std::ofstream(dir_ / name, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        start_host(extra);
    }
    // The host simulator, then the renderer over it.
    void start_host(const std::vector<std::string>& extra) {
        port_ = free_port(false);
        occluder_port_ = free_port(true);
        sim_ = std::make_unique<ChildProcess>(
            simulator_exe(),
            std::vector<std::string>{"--port", std::to_string(port_), "--occluder-port",
                                     std::to_string(occluder_port_)});
        ASSERT_TRUE(sim_->wait_for(" reply_port=", 30)) << sim_->output();
        const std::string ready = sim_->output();
        host_pid_ = number_after(ready, "READY pid=");
        host_ = reinterpret_cast<HWND>(number_after(ready, " window="));
        viewport_ = reinterpret_cast<HWND>(number_after(ready, " viewport="));
        // The id the simulator prints is the Windows process id, whatever the system below.
        ASSERT_EQ(host_pid_, sim_->pid());
        ASSERT_TRUE(IsWindow(host_) && IsWindow(viewport_));
        start_renderer(extra);
    }
    // The renderer over the running host, on the test's cloud.
    void start_renderer(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"--cloud",         (dir_ / cloud_).string(),
                                         "--sketchup-pid",  std::to_string(host_pid_),
                                         "--port",          std::to_string(port_),
                                         "--occluder-port", std::to_string(occluder_port_),
                                         "--log",           (dir_ / "renderer.log").string(),
                                         "--point-size",    "5"};
        args.insert(args.end(), extra.begin(), extra.end());
        renderer_ = std::make_unique<ChildProcess>(renderer_exe(), args);
        ASSERT_TRUE(renderer_->wait_for("Direct occluder TCP listening on", 120))
            << renderer_->output();
        ASSERT_TRUE(renderer_->wait_for("UDP listening on", 5)) << renderer_->output();
        const std::string out = renderer_->output();
        context_ = reinterpret_cast<HWND>(number_after(out, "Hidden GLFW context HWND="));
        layered_ = reinterpret_cast<HWND>(number_after(out, "Pure Win32 layered output HWND="));
    }
    void TearDown() override {
        if (sim_) sim_->write("exit\n");
        if (renderer_) renderer_->wait_exit(5);
        renderer_.reset();
        sim_.reset();
        if (!HasFailure() && !dir_.empty()) std::filesystem::remove_all(dir_);
    }

    bool covers_viewport(HWND overlay) const {
        RECT want = client_on_screen(viewport_), got{};
        return IsWindowVisible(overlay) && GetWindowRect(overlay, &got) && EqualRect(&want, &got);
    }
    void camera_over_viewport(HWND overlay) {
        sim_->write("camera eye 0 0 10 target 0 0 0 up 0 1 0 fov 90\n");
        ASSERT_TRUE(test::wait_until([&] { return covers_viewport(overlay); }, 10s))
            << renderer_->output();
    }
    // The snap_result line the simulator prints for pick `id`.
    std::string pick(int id, POINT at, int radius = 4) {
        sim_->write("pick " + std::to_string(at.x) + " " + std::to_string(at.y) + " " +
                    std::to_string(radius) + " " + std::to_string(id) + "\n");
        const std::string key = "\"request_id\": " + std::to_string(id) + ",";
        if (!sim_->wait_for(key, 10)) return "(no reply)";
        const std::string out = sim_->output();
        const auto at_key = out.find(key);
        const auto begin = out.rfind('\n', at_key) + 1;
        return out.substr(begin, out.find_first_of("\r\n", at_key) - begin);
    }
    POINT on_screen(POINT overlay_pixel) const {
        const RECT v = client_on_screen(viewport_);
        return {v.left + overlay_pixel.x, v.top + overlay_pixel.y};
    }
    // Checks what every mode shares: owned by the host, over the viewport, never the foreground
    // window, no taskbar button, and a click over a drawn point reaching the host's viewport.
    void check_overlay_window(HWND overlay) {
        EXPECT_EQ(GetWindow(overlay, GW_OWNER), host_);
        DWORD owner_pid = 0;
        GetWindowThreadProcessId(overlay, &owner_pid);
        EXPECT_EQ(owner_pid, renderer_->pid());
        const LONG ex = GetWindowLongW(overlay, GWL_EXSTYLE);
        // A tool window without WS_EX_APPWINDOW has no taskbar button; it is never activated, and
        // the layered and transparent styles together let mouse input through.
        constexpr LONG needed =
            WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;
        EXPECT_EQ(ex & needed, needed) << std::hex << ex;
        EXPECT_EQ(ex & WS_EX_APPWINDOW, 0);
        EXPECT_EQ(GetForegroundWindow(), host_) << describe(GetForegroundWindow());

        const POINT red = on_screen(projected(-12, -6));
        ASSERT_TRUE(test::wait_until([&] { return screen_pixel(red.x, red.y) == 0xFF0000; }, 10s))
            << std::hex << screen_pixel(red.x, red.y) << "\n"
            << renderer_->output();
        click_at(red.x, red.y);
        EXPECT_TRUE(sim_->wait_for(
            "CLICK window=" + std::to_string(reinterpret_cast<std::uintptr_t>(viewport_)), 5))
            << sim_->output();
        EXPECT_EQ(GetForegroundWindow(), host_) << describe(GetForegroundWindow());
    }
    std::string describe(HWND w) const {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        wchar_t cls[64] = L"";
        GetClassNameW(w, cls, 64);
        std::string name;
        for (const wchar_t* c = cls; *c; ++c) name.push_back(static_cast<char>(*c));
        return "window " + std::to_string(reinterpret_cast<std::uintptr_t>(w)) + " of class " +
               name + (pid == renderer_->pid() ? ", the renderer's" : "") +
               (w == context_ ? " (the GL context window)" : "");
    }

    std::filesystem::path dir_;
    std::string cloud_ = "cloud.ply";
    int port_ = 0, occluder_port_ = 0;
    std::unique_ptr<ChildProcess> sim_, renderer_;
    unsigned long long host_pid_ = 0;
    HWND host_ = nullptr, viewport_ = nullptr, context_ = nullptr, layered_ = nullptr;
};

TEST_F(RendererOverHost, LayeredOverlayIsOwnedPlacedDrawnAndClickThrough) {
    start({});
    ASSERT_NE(layered_, nullptr) << renderer_->output();
    EXPECT_TRUE(
        renderer_->wait_for(kTag + "Overlay attached to SketchUp; pure layered output active", 5));
    EXPECT_FALSE(IsWindowVisible(context_));
    camera_over_viewport(layered_);
    check_overlay_window(layered_);

    // Opaque cloud, transparent elsewhere: the host's own viewport colour shows between points.
    const POINT blue = on_screen(projected(4, 0)), empty = on_screen({kViewW / 2, 40});
    EXPECT_EQ(screen_pixel(blue.x, blue.y), 0x0000FFu);
    EXPECT_EQ(screen_pixel(empty.x, empty.y), 0x2B3442u);

    // The host moves: the overlay follows.
    const RECT before = client_on_screen(viewport_);
    sim_->write("move 300 150\n");
    const auto moved_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        test::wait_until([&] { return client_on_screen(viewport_).left == before.left + 200; }, 5s))
        << "the host did not move";
    EXPECT_TRUE(test::wait_until([&] { return covers_viewport(layered_); }, 5s));
    std::printf("overlay followed the host move in %.3f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - moved_at).count());
}

TEST_F(RendererOverHost, SnapPicksAreAnsweredAndHostGeometryHidesPoints) {
    start({});
    camera_over_viewport(layered_);
    const POINT yellow = projected(-4, 0), blue = projected(4, 0);
    EXPECT_EQ(pick(1, {yellow.x + 2, yellow.y + 1}),
              R"({"type": "snap_result", "request_id": 1, "hit": true, "point": [-4.0, 0.0, 0.0],)"
              R"( "index": 3, "cursor_x": 282.0, "cursor_y": 301.0})");
    EXPECT_EQ(pick(2, {20, 20}), R"({"type": "snap_result", "request_id": 2, "hit": false})");
    // A box in front of the blue point (between it and the camera) hides it from picks and pixels.
    sim_->write("occluder box 2 0 5 1 1 0.1\n");
    ASSERT_TRUE(renderer_->wait_for(kTag + "Occluder GPU RESET applied: 1 chunks", 10))
        << renderer_->output();
    EXPECT_EQ(pick(3, blue), R"({"type": "snap_result", "request_id": 3, "hit": false})");
    const POINT b = on_screen(blue);
    EXPECT_TRUE(test::wait_until([&] { return screen_pixel(b.x, b.y) == 0x2B3442u; }, 5s));
    EXPECT_NE(pick(4, yellow).find(R"("hit": true)"), std::string::npos);
}

TEST_F(RendererOverHost, AlphaModeStartsDrawsAnswersPicksAndLetsClicksThrough) {
    start({"--transparency-mode", "alpha"});
    EXPECT_TRUE(
        renderer_->wait_for(kTag + "Overlay attached to SketchUp; alpha GLFW output active", 5));
    EXPECT_TRUE(renderer_->wait_for(kTag + "Native transparency before-show: ", 5));
    camera_over_viewport(context_);
    check_overlay_window(context_);
    // The DWM calls were made (their codes are DWM's answers, not a failed lookup of dwmapi.dll:
    // 0x8007007E/0x8007007F); what they answer depends on the system (Wine has no composition and
    // answers E_NOTIMPL to blur-behind).
    const std::string out = renderer_->output();
    const auto line = out.find("Native transparency before-show: ");
    ASSERT_NE(line, std::string::npos);
    const std::string dwm = out.substr(line, out.find_first_of("\r\n", line) - line);
    std::printf("%s\n", dwm.c_str());
    EXPECT_EQ(dwm.find("=0x8007007"), std::string::npos) << dwm;
    const POINT empty = on_screen({kViewW / 2, 40});
    std::printf("alpha mode: screen colour where nothing is drawn: %06X\n",
                screen_pixel(empty.x, empty.y));
    const POINT yellow = projected(-4, 0);
    EXPECT_NE(pick(1, yellow).find(R"("point": [-4.0, 0.0, 0.0], "index": 3)"), std::string::npos);
}

// The visual aids through the simulator's commands, in layered mode with eye-dome lighting from
// the start: the section box hides and unpicks points, the elevation ramp colours them, and a mode
// the file lacks is refused with one warning.
TEST_F(RendererOverHost, SectionBoxColourModesAndEyeDomeLightingInLayeredMode) {
    start({"--edl"});
    camera_over_viewport(layered_);
    const POINT red = on_screen(projected(-12, -6)), blue = on_screen(projected(4, 0));
    // Isolated points against the background keep their colours with the lighting on.
    ASSERT_TRUE(test::wait_until([&] { return screen_pixel(red.x, red.y) == 0xFF0000u; }, 10s))
        << std::hex << screen_pixel(red.x, red.y) << "\n"
        << renderer_->output();
    EXPECT_EQ(screen_pixel(blue.x, blue.y), 0x0000FFu);
    sim_->write("clip -20 -20 -1 0 20 1\n");
    EXPECT_TRUE(test::wait_until([&] { return screen_pixel(blue.x, blue.y) == 0x2B3442u; }, 5s));
    EXPECT_EQ(pick(1, projected(4, 0)),
              R"({"type": "snap_result", "request_id": 1, "hit": false})");
    EXPECT_NE(pick(2, projected(-4, 0)).find(R"("index": 3)"), std::string::npos);
    sim_->write("clip off\n");
    EXPECT_TRUE(test::wait_until([&] { return screen_pixel(blue.x, blue.y) == 0x0000FFu; }, 5s));
    sim_->write("colour elevation -1 1\n");
    EXPECT_TRUE(test::wait_until([&] { return screen_pixel(red.x, red.y) == 0x21908Du; }, 5s))
        << std::hex << screen_pixel(red.x, red.y);
    sim_->write("colour classification\n");
    EXPECT_TRUE(renderer_->wait_for(
        kTag + "Colour mode warning: the cloud has no classification values; keeping elevation", 5))
        << renderer_->output();
    sim_->write("edl off\n");
    EXPECT_NE(pick(3, projected(-12, -6)).find(R"("index": 0)"), std::string::npos);
}

// Alpha mode with the lighting and on-change redraw: drawn, picked, and changes still shown.
TEST_F(RendererOverHost, AlphaModeWithEyeDomeLightingAndOnChangeRedraw) {
    start({"--transparency-mode", "alpha", "--edl", "--redraw", "on-change"});
    camera_over_viewport(context_);
    const POINT red = on_screen(projected(-12, -6)), blue = on_screen(projected(4, 0));
    ASSERT_TRUE(test::wait_until([&] { return screen_pixel(red.x, red.y) == 0xFF0000u; }, 10s))
        << std::hex << screen_pixel(red.x, red.y) << "\n"
        << renderer_->output();
    EXPECT_NE(pick(1, projected(4, 0)).find(R"("index": 2)"), std::string::npos);
    sim_->write("clip -20 -20 -1 0 20 1\n");
    EXPECT_TRUE(test::wait_until([&] { return screen_pixel(blue.x, blue.y) != 0x0000FFu; }, 5s));
    EXPECT_EQ(screen_pixel(red.x, red.y), 0xFF0000u);
}

// With --lod every point stays loaded, and a pick zoomed onto a patch reports the full cloud's
// index and exact position, even for a point that thinning to the same budget would drop. The
// cloud: a flat 400 x 400 grid, 1/16 m apart (every coordinate exact in binary); point (ix, iy)
// is row iy * 400 + ix, moved by +1/32 on x and y when its bounding-box centre goes to the origin.
TEST_F(RendererOverHost, LodPickZoomedInReportsAPointThinningWouldDrop) {
    constexpr int side = 400, budget = 20000;  // thinning to the budget keeps every 8th row
    std::vector<CloudPoint> grid;
    grid.reserve(side * side);
    for (int iy = 0; iy < side; ++iy)
        for (int ix = 0; ix < side; ++ix)
            grid.push_back({(ix - 200) / 16.0f, (iy - 200) / 16.0f, 0.0f, ix % 256, iy % 256, 128});
    start({"--lod", "--max-points", std::to_string(budget), "--point-size", "3"}, grid);
    // The thinned cloud is drawn until the hierarchy, built in the background, is ready.
    ASSERT_TRUE(renderer_->wait_for(kTag + "LOD: full detail ", 30)) << renderer_->output();
    const std::string out = renderer_->output();
    EXPECT_NE(out.find("LOD cache built: "), std::string::npos) << out;
    EXPECT_NE(out.find("total=160,000, finite=160,000, rendered=160,000"), std::string::npos)
        << out;

    // Row 81,401 = point (201, 203), not a multiple of 8. Looking straight down on it from 2 m
    // (fov 60 over 800 x 600: about 16 pixels between points) puts it at the viewport's centre.
    const int row = 203 * side + 201;
    int id = 0;
    const auto pick_the_point = [&] {
        sim_->write("camera eye 0.09375 0.21875 2 target 0.09375 0.21875 0 up 0 1 0 fov 60\n");
        // The view fills in over a few frames (uploads are bounded per frame).
        std::string reply;
        EXPECT_TRUE(test::wait_until(
            [&] {
                reply = pick(++id, {kViewW / 2, kViewH / 2}, 6);
                return reply.find("\"index\": " + std::to_string(row) + ",") != std::string::npos;
            },
            30s))
            << reply << "\n"
            << renderer_->output();
        EXPECT_NE(reply.find("\"point\": [0.09375, 0.21875, 0.0]"), std::string::npos) << reply;
    };
    pick_the_point();

    // Started again, the renderer draws from the cache file it wrote beside the cloud, and the
    // same pick reports the same point.
    // Ended by a quit datagram and waited for, so that its ports are free for the next one.
    sim_->write("quit-renderer\n");
    ASSERT_TRUE(renderer_->wait_exit(10).has_value()) << renderer_->output();
    renderer_.reset();
    start_renderer({"--lod", "--max-points", std::to_string(budget), "--point-size", "3"});
    ASSERT_TRUE(renderer_->wait_for("; drawing from it", 30)) << renderer_->output();
    EXPECT_EQ(renderer_->output().find("total=160,000"), std::string::npos) << renderer_->output();
    EXPECT_TRUE(std::filesystem::exists(dir_ / "cloud.ply.lod"));
    pick_the_point();
}

// A COPC file with --lod is drawn from its own hierarchy from the first frame (no build, no cache
// file), and a pick zoomed onto its deepest level reports the point's index in file order and its
// exact position as the thinned load of the same file places it. The file: a flat quadtree of 7
// levels, one point a node (5,461 points).
TEST_F(RendererOverHost, LodCopcFileIsDrawnFromItsOwnHierarchy) {
    const CopcFixture copc = make_copc(flat_quadtree(7), 2, 200.0);
    start({"--lod", "--max-points", "2000", "--point-size", "3"}, "scan.copc.laz", copc.bytes);
    ASSERT_TRUE(renderer_->wait_for(kTag + "LOD: drawing from the file's COPC hierarchy", 30))
        << renderer_->output();
    EXPECT_EQ(renderer_->output().find("LOD cache"), std::string::npos) << renderer_->output();

    // Node (6, 37, 21): after the 1,365 points of levels 0 to 5 and the level's nodes before it.
    const int cx = 37, cy = 21, n = 64, index = 1365 + cx * n + cy;
    const LoadedCloud thinned = load_point_cloud(dir_ / "scan.copc.laz", 2000, {});
    const auto at = [&](int i, int k) {
        const auto raw = static_cast<std::int32_t>(-10000 + (2 * i + 1) * 10000 / n);
        return static_cast<float>(raw * 0.01) + thinned.placement.shift[k];
    };
    const float x = at(cx, 0), y = at(cy, 1);
    // From 30 m above, the level's points lie about 54 pixels apart.
    sim_->write("camera eye " + std::to_string(x) + " " + std::to_string(y) + " 30 target " +
                std::to_string(x) + " " + std::to_string(y) + " 0 up 0 1 0 fov 60\n");
    std::string reply;
    int id = 0;
    ASSERT_TRUE(test::wait_until(
        [&] {
            reply = pick(++id, {kViewW / 2, kViewH / 2}, 6);
            return reply.find("\"index\": " + std::to_string(index) + ",") != std::string::npos;
        },
        30s))
        << reply << "\n"
        << renderer_->output();
    const auto point = reply.find("\"point\": [");
    ASSERT_NE(point, std::string::npos) << reply;
    char* end = nullptr;
    const double px = std::strtod(reply.c_str() + point + 10, &end);
    const double py = std::strtod(end + 1, &end);
    EXPECT_EQ(px, static_cast<double>(x)) << reply;
    EXPECT_EQ(py, static_cast<double>(y)) << reply;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "scan.copc.laz.lod"));
}

// The test file of the COPC tests below: kPoints with class codes 2, 6, 9 and 5, one a node.
std::string copc_with_classes() {
    const CopcKey keys[] = {{0, 0, 0, 0}, {1, 1, 1, 0}, {1, 1, 0, 0}, {1, 0, 0, 0}};
    const std::uint8_t classes[] = {2, 6, 9, 5};
    std::vector<CopcFixtureNode> nodes;
    for (std::size_t i = 0; i < kPoints.size(); ++i) {
        const CloudPoint& p = kPoints[i];
        nodes.push_back(
            {keys[i],
             {static_cast<std::int32_t>(p.x * 100), static_cast<std::int32_t>(p.y * 100), 0},
             {static_cast<std::uint16_t>(p.r), static_cast<std::uint16_t>(p.g),
              static_cast<std::uint16_t>(p.b)},
             static_cast<std::uint16_t>(1000 * (i + 1)),
             classes[i]});
    }
    return make_copc(nodes).bytes;
}

// A COPC file's layered points are drawn without their class codes: the classification mode
// asked for reads them (in the background for the thinned load; with --lod, the file's own
// hierarchy is opened again to decode them), the log says when they are there, and the mode is
// drawn.
class LayeredClassMode : public RendererOverHost {
  protected:
    void check(const std::vector<std::string>& args) {
        start(args, "scan.copc.laz", copc_with_classes());
        camera_over_viewport(layered_);
        const POINT red = on_screen(projected(-12, -6));
        ASSERT_TRUE(test::wait_until([&] { return screen_pixel(red.x, red.y) == 0xFF0000u; }, 10s))
            << std::hex << screen_pixel(red.x, red.y) << "\n"
            << renderer_->output();
        sim_->write("colour classification\n");
        ASSERT_TRUE(renderer_->wait_for(
            kTag + "Colour mode: the file's intensity and class values are ready (", 30))
            << renderer_->output();
        // Ground brown.
        EXPECT_TRUE(test::wait_until([&] { return screen_pixel(red.x, red.y) == 0xA6763Eu; }, 5s))
            << std::hex << screen_pixel(red.x, red.y);
        EXPECT_EQ(renderer_->output().find("Colour mode warning"), std::string::npos)
            << renderer_->output();
    }
};

TEST_F(LayeredClassMode, ReadWhenFirstAskedAfterTheThinnedLoad) {
    check({});
}

TEST_F(LayeredClassMode, DecodedWhenFirstAskedFromTheFilesHierarchy) {
    check({"--lod"});
}

TEST_F(RendererOverHost, TheHostEndingEndsTheRenderer) {
    start({});
    sim_->write("exit\n");
    ASSERT_TRUE(sim_->wait_exit(10).has_value());
    const auto ended = std::chrono::steady_clock::now();
    const std::string noticed =
        kTag + "SketchUp PID " + std::to_string(host_pid_) + " terminated -> closing renderer";
    ASSERT_TRUE(renderer_->wait_for(noticed, 10)) << renderer_->output();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
    const auto status = renderer_->wait_exit(10);
    const double exited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
    ASSERT_TRUE(status.has_value()) << renderer_->output();
    EXPECT_EQ(*status, 0u);
    std::printf("renderer noticed the host's end after %.3f s and ended after %.3f s\n", seconds,
                exited);
    // The check runs every 0.25 s, then the iteration ends. The margin is for a loaded machine
    // (two cores shared with builds), where an iteration drawing with software GL under Wine takes
    // up to several hundred milliseconds: 0.5 to 0.9 s were seen there.
    EXPECT_LT(seconds, 0.25 + 1.0);
}

}  // namespace
}  // namespace ovr::test
