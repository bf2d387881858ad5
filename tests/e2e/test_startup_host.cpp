// The fatal start-up paths a user meets first: a --sketchup-pid with no window, or whose process
// has ended while a window still names it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/e2e/harness.h"

// Xlib last: its macros (Bool, None) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace ovr::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kTag = "[ZELVANE V3.15.9] ";

// A mapped 400 x 300 top-level window whose _NET_WM_PID names `pid`; closed with the object.
class WindowNamingPid {
  public:
    explicit WindowNamingPid(long pid) : d_(XOpenDisplay(nullptr)) {
        if (!d_) return;
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 50, 50, 400, 300, 0, 0, 0);
        const Atom net_wm_pid = XInternAtom(d_, "_NET_WM_PID", False);
        XChangeProperty(d_, w_, net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        XMapWindow(d_, w_);
        XSync(d_, False);
    }
    ~WindowNamingPid() {
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }

  private:
    Display* d_;
    Window w_ = 0;
};

// The id of a process that has ended (and been reaped).
long ended_pid() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

TEST(StartupWithHost, AWrongOrEndedHostPidIsAFatalErrorNamingIt) {
    if (!have_display()) GTEST_SKIP() << "needs an X display";
    auto dir = scratch_dir("hostpid");
    std::ofstream(dir / "one.ply") << "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\n"
                                      "property float y\nproperty float z\nend_header\n0 0 0\n";
    const long gone = ended_pid();
    WindowNamingPid window(gone);
    ASSERT_TRUE(window.ok());
    struct Case {
        long pid;
        std::string message;
    };
    const Case cases[] = {
        {999999999, "SketchUp window not found for PID 999999999"},
        {gone, "Unable to open SketchUp process PID " + std::to_string(gone) +
                   " for lifetime monitoring"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{
            binary("app/overlay_renderer"), "--cloud", (dir / "one.ply").string(), "--sketchup-pid",
            std::to_string(c.pid),          "--log",   (dir / "r.log").string()};
        Process p(argv, dir / ("out-" + std::to_string(c.pid) + ".txt"));
        auto status = p.wait_exit(60);
        ASSERT_TRUE(status.has_value()) << p.output();
        EXPECT_EQ(*status, 1) << p.output();
        EXPECT_NE(p.output().find(kTag + "FATAL ERROR\n" + kTag + "Trace"), std::string::npos)
            << p.output();
        EXPECT_NE(p.output().find(c.message), std::string::npos) << p.output();
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace ovr::e2e
