// host_simulator's window on an X display: a top-level window (with _NET_WM_PID unless asked not
// to) holding a "viewport" child, and a poll over the X connection, the reply socket and stdin.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tools/host_window.h"

// Last: Xlib defines macros (Bool, None, Status) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ovr::tools {
namespace {

// Requests made by the setters sit in Xlib's output buffer until sync(), wait() or another call
// that flushes or queries the server sends them. Events travel the other way through
// handle_events(), which only wait() calls, so the ready and click callbacks run inside wait() and
// a caller must keep calling it to learn that the window is up. The object owns the display
// connection that both windows live on.
class X11HostWindow final : public HostWindow {
  public:
    X11HostWindow(const HostWindowOptions& o, HostWindowEvents events);
    ~X11HostWindow() override;

    void move(int x, int y) override { XMoveWindow(d_, main_, x, y); }
    // Both sizes must be at least 1: X answers a zero size with a BadValue error.
    void resize(int w, int h) override {
        XResizeWindow(d_, main_, static_cast<unsigned>(w), static_cast<unsigned>(h));
    }
    void set_viewport(int x, int y, int w, int h) override {
        XMoveResizeWindow(d_, viewport_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    }
    void set_visible(bool visible) override {
        if (visible)
            XMapWindow(d_, main_);
        else
            XUnmapWindow(d_, main_);
    }
    void viewport_size(int& w, int& h) override {
        XSync(d_, False);  // the viewport size as the server has it now
        XWindowAttributes a{};
        XGetWindowAttributes(d_, viewport_, &a);
        w = a.width;
        h = a.height;
    }
    // A full round trip, so the server has processed every earlier request on return. False keeps
    // events that arrive meanwhile queued for the next wait().
    void sync() override { XSync(d_, False); }
    WaitResult wait(int timeout_ms, std::uintptr_t reply_socket, bool read_input) override;

  private:
    void handle_events();

    HostWindowEvents events_;
    Display* d_ = nullptr;
    Window main_ = 0, viewport_ = 0;
    bool ready_ = false;
};

X11HostWindow::X11HostWindow(const HostWindowOptions& o, HostWindowEvents events)
    : events_(std::move(events)) {
    d_ = XOpenDisplay(nullptr);
    if (!d_) throw std::runtime_error("cannot open the X display");
    int screen = DefaultScreen(d_);
    XSetWindowAttributes a{};
    a.background_pixel = 0x5a6e8c;  // grey-blue host chrome
    a.event_mask = StructureNotifyMask | ButtonPressMask;
    const Geometry& g = o.main;
    main_ = XCreateWindow(d_, RootWindow(d_, screen), g.x, g.y, g.w, g.h, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &a);
    a.background_pixel = 0x2b3442;  // darker viewport
    // Without its own mask, a press on the viewport would propagate to the parent and be reported
    // as a click on main_.
    a.event_mask = ButtonPressMask;
    const Geometry& v = o.viewport;
    viewport_ = XCreateWindow(d_, main_, v.x, v.y, v.w, v.h, 0, CopyFromParent, InputOutput,
                              CopyFromParent, CWBackPixel | CWEventMask, &a);

    XStoreName(d_, main_, o.title.c_str());
    Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    // The length is in bytes, not characters: a title of one "é" passes 2.
    XChangeProperty(d_, main_, XInternAtom(d_, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(o.title.data()),
                    static_cast<int>(o.title.size()));
    XClassHint cls{const_cast<char*>("host_simulator"), const_cast<char*>("HostSimulator")};
    XSetClassHint(d_, main_, &cls);
    if (o.pid_property) {
        // Xlib takes format 32 data as an array of long, even where long has 64 bits, so a 32-bit
        // variable would not do here.
        unsigned long pid = static_cast<unsigned long>(getpid());
        XChangeProperty(d_, main_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    }
    // A child stays unseen until its parent is mapped, so mapping it first makes both appear
    // together.
    XMapWindow(d_, viewport_);
    XMapWindow(d_, main_);
    XFlush(d_);
}

X11HostWindow::~X11HostWindow() {
    if (d_) XCloseDisplay(d_);
}

void X11HostWindow::handle_events() {
    while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        // Showing the window again after set_visible(false) brings another MapNotify; ready_ keeps
        // the callback to the first.
        if (e.type == MapNotify && e.xmap.window == main_ && !ready_) {
            ready_ = true;
            events_.ready(static_cast<std::uint64_t>(getpid()), main_, viewport_);
        } else if (e.type == ButtonPress) {
            // A click the host received: tests check that clicks pass through the overlay.
            events_.click(e.xbutton.window, e.xbutton.x_root, e.xbutton.y_root);
        }
    }
}

WaitResult X11HostWindow::wait(int timeout_ms, std::uintptr_t reply_socket, bool read_input) {
    // poll() sees only unread bytes on the connection, so events Xlib has already queued, for
    // instance during XSync, must be handled before sleeping.
    handle_events();
    XFlush(d_);
    WaitResult r;
    pollfd fds[3] = {{ConnectionNumber(d_), POLLIN, 0},
                     {static_cast<int>(reply_socket), POLLIN, 0},
                     {STDIN_FILENO, POLLIN, 0}};
    int n = poll(fds, read_input ? 3 : 2, timeout_ms);
    // A signal merely ends the wait early, with nothing marked readable.
    if (n < 0 && errno != EINTR) throw std::runtime_error(std::strerror(errno));
    r.reply_readable = (fds[1].revents & POLLIN) != 0;
    // A pipe whose writer has gone may report POLLHUP alone; the read then returns 0 and marks the
    // input closed. One read is made per call: of 5000 waiting bytes, 4096 come now and 904 on the
    // next wait.
    if (read_input && (fds[2].revents & (POLLIN | POLLHUP))) {
        char buf[4096];
        ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
        if (got > 0) {
            r.input.assign(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            r.input_closed = true;
        }
    }
    handle_events();
    return r;
}

}  // namespace

std::unique_ptr<HostWindow> open_host_window(const HostWindowOptions& options,
                                             HostWindowEvents events) {
    return std::make_unique<X11HostWindow>(options, std::move(events));
}

}  // namespace ovr::tools
