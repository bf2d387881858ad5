// The window seam of host_simulator: the stand-in host's top-level window with its "viewport"
// child, and the wait for the next thing to do, on one window system (host_window_x11.cpp or
// host_window_win32.cpp). The command language, the sockets and the protocol stay in
// host_simulator.cpp. Single-threaded: every call comes from the simulator's one loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ovr::tools {

struct Geometry {
    int w = 0, h = 0, x = 0, y = 0;
};

struct HostWindowOptions {
    Geometry main{1200, 800, 100, 80};
    Geometry viewport{800, 600, 40, 60};
    std::string title = "Host Simulator";
    bool pid_property = true;  // X11: set _NET_WM_PID (Windows always knows a window's process)
};

// What the window reports: once shown, the ids to print on the READY line (the process id the
// renderer's --sketchup-pid must be given, and the windows' handles as integers); every mouse
// button press on either window, with the screen position.
struct HostWindowEvents {
    std::function<void(std::uint64_t pid, std::uint64_t main, std::uint64_t viewport)> ready;
    std::function<void(std::uint64_t window, int screen_x, int screen_y)> click;
};

// What ended a wait.
struct WaitResult {
    bool reply_readable = false;  // the reply socket has a datagram
    std::string input;            // bytes read from standard input
    bool input_closed = false;    // standard input ended
};

class HostWindow {
  public:
    virtual ~HostWindow() = default;
    virtual void move(int x, int y) = 0;
    virtual void resize(int w, int h) = 0;
    virtual void set_viewport(int x, int y, int w, int h) = 0;
    virtual void set_visible(bool visible) = 0;
    // The viewport child's size as the window system has it now (after the calls made so far).
    virtual void viewport_size(int& w, int& h) = 0;
    // Returns once every call made so far has been carried out by the window system.
    virtual void sync() = 0;
    // Handles pending window events, then waits at most `timeout_ms` for window events, a
    // datagram on the reply socket (its OS handle) or, when `read_input`, standard input.
    virtual WaitResult wait(int timeout_ms, std::uintptr_t reply_socket, bool read_input) = 0;
};

std::unique_ptr<HostWindow> open_host_window(const HostWindowOptions& options,
                                             HostWindowEvents events);

}  // namespace ovr::tools
