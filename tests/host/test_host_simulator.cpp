// The host simulator as the renderer sees it: its window is found by its process id (with and
// without _NET_WM_PID), its viewport child is matched, it follows "move"/"viewport" commands, and
// its picks and their replies pass through the control port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "control/json.h"
#include "host/host.h"
#include "host/platform.h"

namespace ovr::host {
namespace {

// A child process with a pipe to its stdin and one from its stdout.
class Child {
  public:
    // Makes both pipes, forks and runs argv[0] with its stdin and stdout on them. If a pipe cannot
    // be made, pid_ and both descriptors stay -1, which the destructor takes as nothing to clean
    // up.
    explicit Child(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            // The parent's ends are closed here too. A copy of the write end kept in this process
            // would hold its own stdin open after the parent closes it.
            close(in[1]);
            close(out[0]);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            // execv needs a null pointer after the last argument. The pointers refer to the
            // strings in `argv`, which outlive the call.
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only when execv fails. _exit skips the exit handlers and buffered output
            // copied from the test process.
            _exit(127);
        }
        // The parent gives up the child's ends. With out[1] still open here, read would not report
        // end of file when the child dies, and line() would wait out its whole time.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    // Waiting after SIGTERM reaps the process, so a simulator has ended before the next one in a
    // loop is started.
    ~Child() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    void send(const std::string& line) {
        std::string text = line + "\n";
        // ASSERT leaves only this function, not the test that called it; the failure is still
        // recorded.
        ASSERT_EQ(write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The next line of its output, or empty after `ms` without one.
    std::optional<std::string> line(int ms = 5000) {
        // The deadline is fixed once, so output arriving in small pieces does not extend the wait.
        // Bytes after the first newline stay in buf_ for the next call, as does an unfinished line
        // when the time runs out.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (true) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) return std::nullopt;
            pollfd p{from_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the deadline decides.
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(from_, chunk, sizeof chunk);
            // End of file or a read error ends the wait early, with the same empty result as a
            // timeout.
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Reads lines until one starts with `prefix`.
    std::optional<std::string> line_starting(const std::string& prefix) {
        // Lines that do not match are dropped for good. Each line gets its own default wait, so
        // the total can be longer than 5 seconds.
        while (auto l = line()) {
            if (l->rfind(prefix, 0) == 0) return l;
        }
        return std::nullopt;
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
};

// Reads the decimal number after "key=", stopping at the first character that is not a digit:
// "window" in "pid=7 window=31" gives 31. A missing key gives 0.
unsigned long field(const std::string& line, const std::string& key) {
    auto at = line.find(key + "=");
    return at == std::string::npos ? 0 : std::stoul(line.substr(at + key.size() + 1));
}

std::string simulator_path() {
    return std::string(OVR_BINARY_DIR) + "/tools/host_simulator";
}

class HostSimulator : public ::testing::Test {
  protected:
    // A skip here also keeps the test body from running. The platform is initialised only after
    // the display and the simulator are known to be there.
    void SetUp() override {
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name) GTEST_SKIP() << "no X display: set DISPLAY (e.g. a private Xvfb)";
        if (access(simulator_path().c_str(), X_OK) != 0) {
            GTEST_SKIP() << "host_simulator not built at " << simulator_path();
        }
        platform::init();
    }
};

TEST_F(HostSimulator, WindowIsFoundMatchedAndFollowsCommands) {
    // The second round starts the simulator without the property, so the window has to be found by
    // the process id the X server knows.
    for (bool pid_property : {true, false}) {
        SCOPED_TRACE(pid_property ? "_NET_WM_PID" : "server pid");
        std::vector<std::string> argv{simulator_path(), "--geometry", "1000x760+150+90",
                                      "--viewport", "800x600+30+50"};
        if (!pid_property) argv.push_back("--no-pid-property");
        Child sim(argv);
        auto ready = sim.line_starting("READY");
        ASSERT_TRUE(ready) << "no READY line";
        EXPECT_EQ(field(*ready, "pid"), static_cast<unsigned long>(sim.pid()));
        WindowHandle main = field(*ready, "window");
        WindowHandle viewport = field(*ready, "viewport");

        EXPECT_EQ(find_main_window(static_cast<std::uint32_t>(sim.pid())), main);
        auto match = find_viewport_child(main, 800, 600);
        ASSERT_TRUE(match);
        EXPECT_EQ(match->handle, viewport);
        // The window's origin plus the viewport's offset in it: 150 + 30 = 180 and 90 + 50 = 140.
        EXPECT_EQ(match->rect, (Rect{180, 140, 800, 600}));

        sim.send("move 300 200");
        sim.send("viewport 10 20 640 480");
        // The echo works as a barrier: its answer shows that the two commands sent before it have
        // been taken, so the rectangles can be read without a sleep.
        sim.send("echo moved");
        ASSERT_EQ(sim.line(), "moved");
        EXPECT_EQ(client_rect_screen(main), (Rect{300, 200, 1000, 760}));
        // The viewport's offset counts from the moved window: 300 + 10 and 200 + 20.
        EXPECT_EQ(client_rect_screen(viewport), (Rect{310, 220, 640, 480}));
    }
}

TEST_F(HostSimulator, PickRequestsAndRepliesPassThrough) {
    // The port is left at 0, so the system picks a free one and getsockname reads it back. The
    // socket is bound before the simulator starts, so its first datagram has somewhere to go.
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &len);

    Child sim({simulator_path(), "--port", std::to_string(ntohs(addr.sin_port))});
    auto ready = sim.line_starting("READY");
    ASSERT_TRUE(ready);
    sim.send("camera eye 1 2 3 target 0 0 0");
    sim.send("pick 120 80 9 42");

    // Returns a null Json after 5 seconds of silence, so the is_object checks fail instead of the
    // test hanging.
    auto receive = [&]() -> Json {
        pollfd p{udp, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return Json();
        char buf[65536];
        ssize_t n = recv(udp, buf, sizeof buf, 0);
        return Json::parse(std::string(buf, static_cast<std::size_t>(n)));
    };
    // The datagrams are read in the order of the commands, camera first and then the pick.
    Json camera = receive();
    ASSERT_TRUE(camera.is_object());
    EXPECT_EQ(camera.find("type")->as_string(), "camera");
    EXPECT_EQ(camera.find("seq")->as_int(), 1);
    EXPECT_EQ(camera.find("camera")->find("vpwidth")->as_int(), 800);
    Json pick = receive();
    ASSERT_TRUE(pick.is_object());
    EXPECT_EQ(pick.find("type")->as_string(), "snap_pick");
    EXPECT_EQ(pick.find("request_id")->as_int(), 42);
    // The pick has to name the same reply port that the READY line announced.
    EXPECT_EQ(pick.find("reply_port")->as_int(),
              static_cast<std::int64_t>(field(*ready, "reply_port")));

    std::string reply = R"({"type": "snap_result", "request_id": 42, "hit": false})";
    sockaddr_in to = addr;
    // The reply goes to the port named in the request itself, on the same loopback address.
    to.sin_port = htons(static_cast<std::uint16_t>(pick.find("reply_port")->as_int()));
    sendto(udp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // The simulator prints the reply unchanged, so the text is compared whole rather than parsed.
    EXPECT_EQ(sim.line(), reply);
    close(udp);
}

}  // namespace
}  // namespace ovr::host
