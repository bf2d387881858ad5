// host_simulator: a stand-in for the host application, on an X display or on Windows.
//
// It opens a top-level window holding a "viewport" child window (host_window.h, one file per window
// system), and plays the host-side component: camera datagrams (one at a time or a slow orbit),
// settings, margins, recenter, quit and snap_pick requests on the renderer's UDP control port, and
// occluder meshes on its TCP port. Every snap_result that arrives on its reply port is printed as
// one line on stdout. It is driven by a line-based command language on stdin (see --help), so
// tests and the demo script can script it, the same way on both systems. Single-threaded: one loop
// waits for stdin, the reply socket and the window system.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "control/json.h"
#include "control/socket.h"
#include "tools/host_window.h"

namespace {

using Clock = std::chrono::steady_clock;
using ovr::Json;
using ovr::tools::Geometry;
namespace net = ovr::net;

// The text is printed on standard output for --help and on standard error after a bad option.
// Nothing is parsed from it: the options are matched in main() and the commands in handle_line()
// and occluder_command(), so a change to either has to be made here by hand as well.
const char* USAGE = R"(usage: host_simulator [options]

Stands in for the host application: a top-level window "Host Simulator" (on X11 with _NET_WM_PID)
that holds a "viewport" child window, plus the host-side component's datagrams and occluder
messages. Prints "READY pid=<pid> window=<id> viewport=<id> reply_port=<port>" once the window is
shown (pid is the process id the renderer's --sketchup-pid must be given: under Wine the Windows
one, not the Linux one), then every snap_result datagram it receives as one line (the datagram's
text), and every mouse click its windows receive as "CLICK window=<id> root=<x>,<y>". Errors go to
standard error as "ERROR <message>".

options:
  --geometry WxH+X+Y    main window size and position (default 1200x800+100+80)
  --viewport WxH+X+Y    viewport child size and offset inside the main window (default 800x600+40+60)
  --port N              renderer control port, UDP on 127.0.0.1 (default 17894)
  --occluder-port N     renderer occluder port, TCP on 127.0.0.1 (default 17895)
  --reply-port N        port to receive snap results on (default 0: any free port)
  --title TEXT          window title (default "Host Simulator")
  --no-pid-property     X11: do not set _NET_WM_PID (the renderer must ask the X server instead)
  --exit-on-eof         exit when standard input ends (default: keep running until "exit")
  --help                show this text

commands (one per line on stdin; numbers are decimal; # starts a comment):
  move X Y                          move the main window
  resize W H                        resize the main window
  viewport X Y W H                  move/resize the viewport child (offset inside the main window)
  hide | show                       unmap / map the main window
  camera eye X Y Z target X Y Z [up X Y Z] [fov DEG] [ortho HEIGHT] [visible 0|1]
                                    send one camera datagram (next seq; vpwidth/vpheight = the
                                    viewport child's size; perspective unless ortho is given)
  orbit center X Y Z radius R seconds S [height H] [period P] [rate HZ]
                                    send cameras circling the centre at radius R, H above it
                                    (default R/2), one turn per P seconds (default 20), HZ per
                                    second (default 30), for S seconds (0: until "stop")
  stop                              end an orbit
  settings KEY=VALUE ...            settings datagram, e.g. settings auto_snap=1 snap_radius=9
                                    (VALUE is a JSON literal, else a string; the word "reply"
                                    stands for this simulator's reply port)
  transform KEY=VALUE ...           transform datagram (tx ty tz rx ry rz scale)
  edl on [STRENGTH [RADIUS]] | edl off
                                    settings datagram turning eye-dome lighting on (with the
                                    renderer's defaults, or these) or off
  colour MODE [LO HI]               settings datagram with colour MODE (rgb, elevation,
                                    intensity, classification) and, for elevation, colour_range
  clip MINX MINY MINZ MAXX MAXY MAXZ | clip off
                                    clip datagram with the section box in world coordinates
                                    (null for an unbounded side), or removing it
  margins LEFT TOP RIGHT BOTTOM     margins datagram
  recenter                          recenter datagram
  pick X Y RADIUS ID                snap_pick at overlay pixel (X, Y), answered to the reply port
  raw JSON                          send JSON text as it is
  quit-renderer                     quit datagram
  occluder box CX CY CZ SX SY SZ [key K] [mode reset|patch|legacy]
                                    a box (centre, size) as 12 triangles; mode reset sends OCR2,
                                    patch OCU2, legacy OCM1 (default reset, key 1)
  occluder quad X1 Y1 Z1 X2 Y2 Z2 X3 Y3 Z3 X4 Y4 Z4 [key K] [mode ...]
                                    a quad as 2 triangles
  occluder remove K                 OCU2 removing chunk K
  occluder clear                    OCR2 with no chunks
  sleep SECONDS                     wait before reading the next command (events go on)
  echo TEXT                         print TEXT (a marker for scripts)
  exit                              close the window and exit
)";

// Reads WxH followed by two signed offsets. The signs are read as characters and applied
// afterwards, so "800x600+40-60" gives w 800, h 600, x 40, y -60. The fields are written straight
// into g before they are checked, so after a false return g may be partly changed; main() exits in
// that case.
bool _parse_geometry(const std::string& text, Geometry& g) {
    char sx = 0, sy = 0;
    int n = std::sscanf(text.c_str(), "%dx%d%c%d%c%d", &g.w, &g.h, &sx, &g.x, &sy, &g.y);
    if (n != 6 || g.w < 1 || g.h < 1) return false;
    if (sx == '-') g.x = -g.x;
    if (sy == '-') g.y = -g.y;
    return (sx == '+' || sx == '-') && (sy == '+' || sy == '-');
}

// Filled in by main() and copied into the Simulator. Both target ports are on the loopback
// address; a reply_port of 0 leaves the choice to the system.
struct Options {
    ovr::tools::HostWindowOptions window;
    int port = 17894;
    int occluder_port = 17895;
    int reply_port = 0;
    bool exit_on_eof = false;
};

// The state of a running orbit. The angle is measured from start, next is when the following
// camera is due, and end is ignored when forever is set. Period and rate must stay above zero,
// because orbit_tick() divides by both.
struct Orbit {
    double cx = 0, cy = 0, cz = 0, radius = 1, height = 0.5, period = 20, rate = 30;
    Clock::time_point start, end, next;
    bool forever = false;
};

// Holds all state of the one loop in run(). Commands change it through handle_line(), and the loop
// acts on the orbit and the sleep on later passes. The object must stay where it is once
// open_window() has run, since the ready callback keeps its address.
class Simulator {
  public:
    explicit Simulator(const Options& o) : opt_(o) {}
    int run();

  private:
    void open_window();
    void open_sockets();
    void handle_replies();
    bool handle_line(const std::string& line);  // false: exit
    void send_json(const Json& value);
    void send_text(const std::string& text);
    void send_camera(const double eye[3], const double target[3], const double up[3],
                     std::optional<double> fov, std::optional<double> ortho,
                     std::optional<bool> visible);
    void orbit_tick(Clock::time_point now);
    void send_occluder(const std::string& magic, const std::vector<std::uint8_t>& payload);
    void occluder_command(std::istringstream& in);

    Options opt_;
    std::unique_ptr<ovr::tools::HostWindow> window_;
    // Requests go out on the first socket, while the second is bound to the port that snap results
    // are sent to.
    net::Socket send_sock_, reply_sock_;
    // The port really bound, known only after open_sockets(). It goes into the READY line, into
    // every pick and in place of the value "reply" in settings.
    int reply_port_ = 0;
    // Raised before each use, so the first camera carries 1. Single cameras and orbit cameras
    // share it, which keeps the numbers rising when the two are mixed.
    std::int64_t seq_ = 0;
    // Set while an orbit runs, empty otherwise.
    std::optional<Orbit> orbit_;
    // While this is set no command runs and standard input is not read; replies, window events and
    // the orbit carry on.
    std::optional<Clock::time_point> sleep_until_;
    // Input read but not yet run. It may hold several lines, and may end in the middle of one.
    std::string pending_input_;
    bool stdin_open_ = true;
};

// Ends with std::endl so that a script reading through a pipe gets the line at once, not when a
// buffer fills.
void _error(const std::string& message) {
    std::cerr << "ERROR " << message << std::endl;
}

// Needs open_sockets() to have run, because the ready callback prints reply_port_ and would
// otherwise report 0.
void Simulator::open_window() {
    ovr::tools::HostWindowEvents events;
    events.ready = [this](std::uint64_t pid, std::uint64_t main, std::uint64_t viewport) {
        std::cout << "READY pid=" << pid << " window=" << main << " viewport=" << viewport
                  << " reply_port=" << reply_port_ << std::endl;
    };
    events.click = [](std::uint64_t window, int x, int y) {
        std::cout << "CLICK window=" << window << " root=" << x << "," << y << std::endl;
    };
    window_ = ovr::tools::open_host_window(opt_.window, std::move(events));
}

// The port is read back after binding, since with a requested port of 0 only the system knows
// which one it chose. The reply socket is made non-blocking because handle_replies() reads until
// nothing is left and would otherwise hang on its last read.
void Simulator::open_sockets() {
    send_sock_ = net::open_udp_socket();
    reply_sock_ = net::open_udp_socket();
    net::bind_ipv4(reply_sock_, "127.0.0.1", opt_.reply_port);
    net::set_blocking(reply_sock_, false);
    reply_port_ = net::local_port(reply_sock_);
}

// Empties the reply socket in one call and prints the snap results in the order they are received.
void Simulator::handle_replies() {
    // Larger than any UDP payload over IPv4 (at most 65507 bytes), so no datagram is cut short.
    std::vector<std::byte> buf(65536);
    while (true) {
        std::optional<net::DatagramInfo> got;
        try {
            got = net::receive_datagram(reply_sock_, buf);
        } catch (const std::exception&) {
            return;  // e.g. a port-unreachable report of an earlier send on Windows
        }
        if (!got) return;
        std::string text(reinterpret_cast<const char*>(buf.data()), got->size);
        try {
            // Parsing serves only to pick out snap results; what gets printed is the received
            // text, not a rewritten form. Text that is not JSON, or has another type or none, is
            // skipped without a message, and the loop goes on to the next datagram.
            Json j = Json::parse(text);
            const Json* type = j.find("type");
            if (!type || !type->is_string() || type->as_string() != "snap_result") continue;
        } catch (const std::exception&) {
            continue;
        }
        // Scripts read one result per line. In JSON a raw line break can only be whitespace
        // between tokens, so a space in its place keeps the meaning.
        for (char& c : text) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        std::cout << text << std::endl;
    }
}

// Sends the text unchanged as one datagram. A failure becomes an ERROR line instead of an
// exception, so neither a command nor an orbit ends the program because a send failed.
void Simulator::send_text(const std::string& text) {
    try {
        net::send_datagram_to(send_sock_, "127.0.0.1", opt_.port, std::as_bytes(std::span(text)));
    } catch (const std::exception& e) {
        _error(std::string("send: ") + e.what());
    }
}

void Simulator::send_json(const Json& value) {
    send_text(value.to_text());
}

Json _vec3(const double v[3]) {
    return Json::array({Json::number(v[0]), Json::number(v[1]), Json::number(v[2])});
}

// Builds one camera message for both the camera command and the orbit. A value in ortho selects a
// parallel projection; fov is sent in either case, 35 when none was given.
void Simulator::send_camera(const double eye[3], const double target[3], const double up[3],
                            std::optional<double> fov, std::optional<double> ortho,
                            std::optional<bool> visible) {
    int vw = 0, vh = 0;
    // Asked anew for every camera, so a resize or viewport command earlier in the script shows up
    // in the next datagram.
    window_->viewport_size(vw, vh);
    Json::Object cam{{"eye", _vec3(eye)},
                     {"target", _vec3(target)},
                     {"up", _vec3(up)},
                     {"perspective", Json::boolean(!ortho)},
                     {"fov", Json::number(fov.value_or(35.0))},
                     {"fov_is_height", Json::boolean(true)},
                     {"vpwidth", Json::integer(vw)},
                     {"vpheight", Json::integer(vh)}};
    // The key is present only for a parallel projection, alongside "perspective": false.
    if (ortho) cam.emplace_back("ortho_height", Json::number(*ortho));
    Json::Object msg{{"type", Json::string("camera")},
                     {"seq", Json::integer(++seq_)},
                     {"camera", Json::object(std::move(cam))}};
    // This key sits beside "camera", not inside it, and is left out unless the command named it,
    // so orbit cameras never carry it.
    if (visible) msg.emplace_back("visible", Json::boolean(*visible));
    send_json(Json::object(std::move(msg)));
}

// Sends a camera if one is due. The caller must have checked that orbit_ is set. The angle comes
// from the elapsed time and not from a count of ticks, so a late tick does not slow the circling:
// with period 20, after 5 seconds the angle is a quarter turn and the eye is at cy + radius.
void Simulator::orbit_tick(Clock::time_point now) {
    Orbit& o = *orbit_;
    if (now < o.next) return;
    double t = std::chrono::duration<double>(now - o.start).count();
    double angle = 2.0 * std::numbers::pi * t / o.period;
    double eye[3] = {o.cx + o.radius * std::cos(angle), o.cy + o.radius * std::sin(angle),
                     o.cz + o.height};
    double target[3] = {o.cx, o.cy, o.cz};
    double up[3] = {0, 0, 1};
    send_camera(eye, target, up, std::nullopt, std::nullopt, std::nullopt);
    // Steps from the previous due time rather than from now, so small delays do not add up and
    // lower the rate. At 30 per second the step is about 33.3 ms.
    o.next +=
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
    // After a long stall the missed cameras are dropped, not sent in a burst: 200 ms late at 30
    // per second means one camera now, not six.
    if (o.next < now) o.next = now;
    // Tested after sending, so a last camera still goes out once the end is reached. This has to
    // stay the final step, because o refers into orbit_ and is gone after the reset.
    if (!o.forever && now >= o.end) orbit_.reset();
}

// ---- Occluder messages
// ------------------------------------------------------------------------------
void _put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Lowest byte first whatever the machine's own byte order: 108 becomes 6C 00 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void _put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Each float's bit pattern is copied into an integer, which gives it the same low-byte-first order
// as the other fields.
void _put_floats(std::vector<std::uint8_t>& out, const std::vector<float>& v) {
    for (float f : v) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        _put_u32(out, bits);
    }
}

// Returns plain corner coordinates without indices: 12 triangles of 3 corners with 3 floats each,
// 108 floats in all.
std::vector<float> _box_triangles(const double c[3], const double s[3]) {
    double lo[3], hi[3];
    for (int i = 0; i < 3; ++i) {
        lo[i] = c[i] - s[i] / 2;
        hi[i] = c[i] + s[i] / 2;
    }
    // Each bit of the index picks the high or low side on one axis. Index 5 is binary 101, so high
    // x, low y, high z.
    auto corner = [&](int i) {
        return std::array<float, 3>{static_cast<float>(i & 1 ? hi[0] : lo[0]),
                                    static_cast<float>(i & 2 ? hi[1] : lo[1]),
                                    static_cast<float>(i & 4 ? hi[2] : lo[2])};
    };
    // Six faces as quads of corner indices (bit 0: x, bit 1: y, bit 2: z), outward winding.
    const int faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                             {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    std::vector<float> out;
    for (const auto& f : faces) {
        // Splits the quad a, b, c, d into a-b-c and a-c-d. Both halves keep the quad's direction,
        // so the outward winding holds for every triangle.
        for (int k : {f[0], f[1], f[2], f[0], f[2], f[3]}) {
            auto p = corner(k);
            out.insert(out.end(), p.begin(), p.end());
        }
    }
    return out;
}

// Frames a message as the magic, the payload length as 32 bits, then the payload. The length does
// not count the 8 bytes before it.
void Simulator::send_occluder(const std::string& magic, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> msg(magic.begin(), magic.end());
    _put_u32(msg, static_cast<std::uint32_t>(payload.size()));
    msg.insert(msg.end(), payload.begin(), payload.end());
    try {
        // Each message gets a connection of its own, so a renderer that is started later or
        // restarted needs no reconnecting here. If nothing listens, the failure is reported and
        // the simulator carries on.
        net::Socket s = net::open_tcp_socket();
        net::connect_ipv4(s, "127.0.0.1", opt_.occluder_port);
        net::send_all(s, std::as_bytes(std::span(msg)));
    } catch (const std::exception& e) {
        _error(std::string("occluder: ") + e.what());
    }
}

// Stops at the first word that is missing or not a number, leaving the earlier entries of out
// already overwritten and the stream in its failed state.
bool _read_numbers(std::istringstream& in, double* out, int n) {
    for (int i = 0; i < n; ++i) {
        if (!(in >> out[i])) return false;
    }
    return true;
}

// Turns the words after "occluder" into one message. Clear and remove are sent straight away; box
// and quad first build a triangle list, then read their options and share the packing at the end.
void Simulator::occluder_command(std::istringstream& in) {
    std::string kind;
    in >> kind;
    std::vector<float> tris;
    if (kind == "clear") {
        std::vector<std::uint8_t> p;
        // A chunk count of zero is the whole payload, 4 bytes.
        _put_u32(p, 0);
        return send_occluder("OCR2", p);
    }
    if (kind == "remove") {
        std::uint64_t key = 0;
        if (!(in >> key)) return _error("occluder remove KEY");
        std::vector<std::uint8_t> p;
        // One chunk whose float count is zero stands for its removal: count, key, zero, which
        // makes 16 bytes.
        _put_u32(p, 1);
        _put_u64(p, key);
        _put_u32(p, 0);
        return send_occluder("OCU2", p);
    }
    if (kind == "box") {
        double c[3], s[3];
        if (!_read_numbers(in, c, 3) || !_read_numbers(in, s, 3)) {
            return _error("occluder box CX CY CZ SX SY SZ [key K] [mode M]");
        }
        tris = _box_triangles(c, s);
    } else if (kind == "quad") {
        double q[12];
        if (!_read_numbers(in, q, 12)) return _error("occluder quad needs 12 numbers");
        // The same split as in _box_triangles(), giving 18 floats. The corners have to be listed
        // in order around the quad; the winding follows that order.
        for (int k : {0, 1, 2, 0, 2, 3}) {
            for (int i = 0; i < 3; ++i) tris.push_back(static_cast<float>(q[k * 3 + i]));
        }
    } else {
        return _error("unknown occluder kind: " + kind);
    }
    // The options may come in either order, but only after the numbers.
    std::uint64_t key = 1;
    std::string mode = "reset", word;
    while (in >> word) {
        if (word == "key") {
            in >> key;
        } else if (word == "mode") {
            in >> mode;
        } else {
            return _error("unknown occluder option: " + word);
        }
    }
    std::vector<std::uint8_t> p;
    // This form is the bare floats, with neither a chunk count nor a key, so a key given on the
    // line has no effect.
    if (mode == "legacy") {
        _put_floats(p, tris);
        return send_occluder("OCM1", p);
    }
    if (mode != "reset" && mode != "patch") return _error("occluder mode: reset, patch or legacy");
    _put_u32(p, 1);
    _put_u64(p, key);
    // Counts floats, not triangles or bytes. A box has 108, so its payload is 4 + 8 + 4 + 432 =
    // 448 bytes.
    _put_u32(p, static_cast<std::uint32_t>(tris.size()));
    _put_floats(p, tris);
    send_occluder(mode == "reset" ? "OCR2" : "OCU2", p);
}

// KEY=VALUE words into an object; VALUE is a JSON literal or else a string.
Json::Object _key_values(std::istringstream& in, int reply_port) {
    Json::Object out;
    std::string word;
    // Words are split at whitespace, so a value cannot contain a space; the raw command can send
    // such a value.
    while (in >> word) {
        // Only the first '=' separates, so "a=b=c" has the key a and the value b=c. A missing '='
        // or an empty key throws, handle_line() reports it, and nothing is sent.
        auto eq = word.find('=');
        if (eq == std::string::npos || eq == 0)
            throw std::runtime_error("expected KEY=VALUE: " + word);
        std::string key = word.substr(0, eq), value = word.substr(eq + 1);
        Json v;
        // Tested before the JSON parse and only for the bare word; reply in double quotes still
        // goes out as a string.
        if (value == "reply") {
            v = Json::integer(reply_port);
        } else {
            // So 9 becomes a number, true a boolean and [0,5] an array, while a word such as
            // elevation fails to parse and is kept as a string.
            try {
                v = Json::parse(value);
            } catch (const std::exception&) {
                v = Json::string(value);
            }
        }
        out.emplace_back(key, v);
    }
    return out;
}

// Runs one command and returns false only for exit. A usage error is written as "return
// _error(...), true": report it, drop the command and keep going. Text from the first # on is cut
// for every command, so echo and raw cannot carry that character.
bool Simulator::handle_line(const std::string& raw) {
    std::string line = raw.substr(0, raw.find('#'));
    std::istringstream in(line);
    std::string cmd;
    // Blank lines and lines holding only a comment end here without a message.
    if (!(in >> cmd)) return true;
    try {
        if (cmd == "exit") return false;
        if (cmd == "echo") {
            // A barrier: everything asked of the window system before it has been carried out.
            window_->sync();
            std::string rest;
            // Skips the blanks after the command word but keeps the spacing inside the text. With
            // no text an empty line is printed.
            std::getline(in >> std::ws, rest);
            std::cout << rest << std::endl;
        } else if (cmd == "move") {
            int x, y;
            if (!(in >> x >> y)) return _error("move X Y"), true;
            window_->move(x, y);
        } else if (cmd == "resize") {
            int w, h;
            if (!(in >> w >> h) || w < 1 || h < 1) return _error("resize W H"), true;
            window_->resize(w, h);
        } else if (cmd == "viewport") {
            int x, y, w, h;
            if (!(in >> x >> y >> w >> h) || w < 1 || h < 1)
                return _error("viewport X Y W H"), true;
            window_->set_viewport(x, y, w, h);
        } else if (cmd == "hide") {
            window_->set_visible(false);
        } else if (cmd == "show") {
            window_->set_visible(true);
        } else if (cmd == "camera") {
            double eye[3] = {0, 0, 10}, target[3] = {0, 0, 0}, up[3] = {0, 0, 1};
            std::optional<double> fov, ortho;
            std::optional<bool> visible;
            std::string word;
            // The words may come in any order, and a repeated one overrides the earlier value.
            while (in >> word) {
                double v = 0;
                bool ok = true;
                if (word == "eye")
                    ok = _read_numbers(in, eye, 3);
                else if (word == "target")
                    ok = _read_numbers(in, target, 3);
                else if (word == "up")
                    ok = _read_numbers(in, up, 3);
                else if (word == "fov")
                    ok = static_cast<bool>(in >> v), fov = v;
                else if (word == "ortho")
                    ok = static_cast<bool>(in >> v), ortho = v;
                else if (word == "visible")
                    ok = static_cast<bool>(in >> v), visible = v != 0;
                else
                    ok = false;
                // Leaves before anything is sent, so a bad line uses up no sequence number.
                if (!ok) return _error("camera: bad argument near '" + word + "'"), true;
            }
            send_camera(eye, target, up, fov, ortho, visible);
        } else if (cmd == "orbit") {
            // Built up as a local and stored only at the end, so a bad argument leaves an orbit
            // that is already running untouched.
            Orbit o;
            double seconds = 0;
            bool have_height = false;
            std::string word;
            while (in >> word) {
                bool ok = true;
                double c[3];
                if (word == "center")
                    ok = _read_numbers(in, c, 3), o.cx = c[0], o.cy = c[1], o.cz = c[2];
                else if (word == "radius")
                    ok = static_cast<bool>(in >> o.radius);
                else if (word == "seconds")
                    ok = static_cast<bool>(in >> seconds);
                else if (word == "height")
                    ok = static_cast<bool>(in >> o.height), have_height = true;
                else if (word == "period")
                    ok = static_cast<bool>(in >> o.period) && o.period > 0;
                else if (word == "rate")
                    ok = static_cast<bool>(in >> o.rate) && o.rate > 0;
                else
                    ok = false;
                if (!ok) return _error("orbit: bad argument near '" + word + "'"), true;
            }
            // Worked out after all words are read, so it follows the final radius wherever that
            // stood on the line: radius 8 without a height gives 4.
            if (!have_height) o.height = o.radius / 2;
            // The first camera is due at once, but run() took its time before calling here, so it
            // goes out on the loop's next pass.
            o.start = o.next = Clock::now();
            o.forever = seconds <= 0;
            o.end = o.start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(seconds));
            // Replaces a running orbit, and the new one starts at angle zero again.
            orbit_ = o;
        } else if (cmd == "stop") {
            orbit_.reset();
        } else if (cmd == "settings" || cmd == "transform") {
            Json::Object fields = _key_values(in, reply_port_);
            if (cmd == "settings") {
                // Settings keys lie directly in the message, with the type put first, whereas
                // transform fields go into an object of their own.
                fields.insert(fields.begin(), {"type", Json::string("settings")});
                send_json(Json::object(std::move(fields)));
            } else {
                send_json(Json::object({{"type", Json::string("transform")},
                                        {"transform", Json::object(std::move(fields))}}));
            }
        } else if (cmd == "edl") {
            std::string state;
            in >> state;
            if (state != "on" && state != "off")
                return _error("edl on [STRENGTH [RADIUS]] | edl off"), true;
            // Plain on and off are sent as true and false. A strength turns the value into an
            // object, and a radius is read only after a strength: "edl on 0.5 2" sends strength
            // 0.5 and radius 2.
            Json edl = Json::boolean(state == "on");
            double strength = 0, radius = 0;
            if (state == "on" && in >> strength) {
                Json::Object o{{"strength", Json::number(strength)}};
                if (in >> radius) o.emplace_back("radius", Json::number(radius));
                edl = Json::object(std::move(o));
            }
            send_json(Json::object({{"type", Json::string("settings")}, {"edl", edl}}));
        } else if (cmd == "colour") {
            std::string mode;
            if (!(in >> mode)) return _error("colour MODE [LO HI]"), true;
            Json::Object o{{"type", Json::string("settings")}, {"colour", Json::string(mode)}};
            double range[2];
            // The range is added only if both numbers are there; otherwise the mode is sent alone.
            // The mode itself is passed on without a check.
            if (_read_numbers(in, range, 2))
                o.emplace_back("colour_range",
                               Json::array({Json::number(range[0]), Json::number(range[1])}));
            send_json(Json::object(std::move(o)));
        } else if (cmd == "clip") {
            std::vector<std::string> words;
            for (std::string w; in >> w;) words.push_back(w);
            // Left as it is for "clip off", so the box goes out as null, the same default value
            // that the word null gives a single side below.
            Json box;
            if (words.size() == 6) {
                Json::Array corner[2];
                for (std::size_t i = 0; i < 6; ++i) {
                    Json v;
                    // A word that is not valid JSON throws here, which drops the whole command
                    // with an ERROR line.
                    if (words[i] != "null") v = Json::parse(words[i]);
                    // Words 0 to 2 go to corner[0], the minimum, and words 3 to 5 to corner[1],
                    // the maximum.
                    corner[i / 3].push_back(v);
                }
                box = Json::object(
                    {{"min", Json::array(corner[0])}, {"max", Json::array(corner[1])}});
            } else if (!(words.size() == 1 && words[0] == "off")) {
                return _error("clip MINX MINY MINZ MAXX MAXY MAXZ | clip off"), true;
            }
            send_json(Json::object({{"type", Json::string("clip")}, {"box", box}}));
        } else if (cmd == "margins") {
            double m[4];
            if (!_read_numbers(in, m, 4)) return _error("margins LEFT TOP RIGHT BOTTOM"), true;
            // Whole values are sent as JSON integers and others as general numbers: 12 goes out as
            // the integer 12, 12.5 as it is.
            auto num = [](double v) {
                return v == std::floor(v) ? Json::integer(static_cast<std::int64_t>(v))
                                          : Json::number(v);
            };
            send_json(Json::object({{"type", Json::string("margins")},
                                    {"margins", Json::object({{"left", num(m[0])},
                                                              {"top", num(m[1])},
                                                              {"right", num(m[2])},
                                                              {"bottom", num(m[3])}})}}));
        } else if (cmd == "recenter") {
            send_json(Json::object({{"type", Json::string("recenter")}}));
        } else if (cmd == "quit-renderer") {
            send_json(Json::object({{"type", Json::string("quit")}}));
        } else if (cmd == "pick") {
            double x, y, radius;
            std::int64_t id;
            // All four values are required. The answer is not waited for: it arrives on the reply
            // socket and is printed by handle_replies() on a later pass, so a script has to match
            // answers to picks by the id.
            if (!(in >> x >> y >> radius >> id)) return _error("pick X Y RADIUS ID"), true;
            send_json(Json::object({{"type", Json::string("snap_pick")},
                                    {"request_id", Json::integer(id)},
                                    {"x", Json::number(x)},
                                    {"y", Json::number(y)},
                                    {"radius_px", Json::number(radius)},
                                    {"reply_port", Json::integer(reply_port_)}}));
        } else if (cmd == "raw") {
            // The text is not checked, so a script can send broken JSON on purpose.
            std::string rest;
            std::getline(in >> std::ws, rest);
            send_text(rest);
        } else if (cmd == "occluder") {
            occluder_command(in);
        } else if (cmd == "sleep") {
            double s = 0;
            if (!(in >> s) || s < 0) return _error("sleep SECONDS"), true;
            // Only sets the time. The command loop in run() sees it after this line and leaves the
            // following lines in pending_input_ until the time is over.
            sleep_until_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(s));
        } else {
            _error("unknown command: " + cmd);
        }
    } catch (const std::exception& e) {
        // Reached for instance by a bad KEY=VALUE word or bad JSON in clip. The command is dropped
        // and the script goes on.
        _error(cmd + ": " + e.what());
    }
    return true;
}

// Sockets are opened before the window because the READY line needs the bound port. Each pass then
// runs the waiting commands, sends a due orbit camera, and waits for replies, window events or
// input. Exceptions from the two opening steps are left to main().
int Simulator::run() {
    open_sockets();
    open_window();
    while (true) {
        // Taken once per pass, so the sleep check, the orbit and the timeouts all work from the
        // same moment.
        auto now = Clock::now();
        if (sleep_until_ && now >= *sleep_until_) sleep_until_.reset();
        // Commands already read run before more input is read.
        while (!sleep_until_ && !pending_input_.empty()) {
            auto nl = pending_input_.find('\n');
            // An unfinished line stays in the buffer until the rest of it arrives.
            if (nl == std::string::npos) break;
            std::string line = pending_input_.substr(0, nl);
            pending_input_.erase(0, nl + 1);
            // Exit takes effect immediately; any lines after it are thrown away.
            if (!handle_line(line)) return 0;
        }
        // Holds only when the input has ended, no sleep is running and no complete line is left,
        // so commands queued behind a sleep still run before the program may exit.
        if (!stdin_open_ && pending_input_.find('\n') == std::string::npos && !sleep_until_) {
            if (!pending_input_.empty()) {
                // A last line without a line break is run too. The swap empties the buffer first,
                // otherwise the same line would run again on the next pass.
                std::string last;
                last.swap(pending_input_);
                if (!handle_line(last)) return 0;
            }
            // A running orbit does not delay this exit. Without the option the window, the replies
            // and the orbit go on after the input has ended.
            if (opt_.exit_on_eof) return 0;
        }
        if (orbit_) orbit_tick(now);

        // The longest wait in milliseconds when neither an orbit nor a sleep needs an earlier
        // wake-up.
        int timeout = 100;
        // The conversion to milliseconds rounds down, so one is added to wake just after the due
        // time: 33.3 ms left gives 34. Without it the loop could wake slightly early and go round
        // again for nothing. The sleep below uses the same rule, and the shorter wait wins.
        if (orbit_) {
            timeout = std::min<int>(
                timeout, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              orbit_->next - now)
                                              .count()) +
                             1);
        }
        if (sleep_until_) {
            timeout = std::min<int>(
                timeout, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              *sleep_until_ - now)
                                              .count()) +
                             1);
        }
        // During a sleep further input is left unread, and once the input has ended there is
        // nothing more to ask for.
        const bool read_stdin = stdin_open_ && !sleep_until_;
        ovr::tools::WaitResult r =
            window_->wait(std::max(timeout, 0), reply_sock_.handle(), read_stdin);
        if (r.reply_readable) handle_replies();
        // Only stored here; the commands run at the top of the next pass. Bytes that arrive
        // together with the end of the input are therefore kept and run.
        pending_input_ += r.input;
        if (r.input_closed) stdin_open_ = false;
    }
}

}  // namespace

// Exit codes: 0 after exit, --help or the end of input with --exit-on-eof, 2 for a bad command
// line, and 1 when an exception leaves run().
int main(int argc, char** argv) {
    Options o;
    // Returns the word after the option and moves the caller's index past it, so the loop does not
    // take the value for an option. The value is accepted whatever it looks like, even with
    // leading dashes.
    auto need = [&](int& i) -> std::string {
        if (i + 1 >= argc) {
            std::cerr << "host_simulator: " << argv[i] << " needs a value\n" << USAGE;
            std::exit(2);
        }
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        try {
            // Acts as soon as it is met, so options after it are not looked at, but a bad one
            // before it still ends with code 2.
            if (a == "--help" || a == "-h") {
                std::cout << USAGE;
                return 0;
            } else if (a == "--geometry" || a == "--viewport") {
                std::string v = need(i);
                if (!_parse_geometry(v, a == "--geometry" ? o.window.main : o.window.viewport)) {
                    throw std::runtime_error("bad geometry " + v);
                }
            } else if (a == "--port") {
                // std::stoi throws for text that does not start with a number and for one too
                // large for int; the handler below turns both into the usage message.
                o.port = std::stoi(need(i));
            } else if (a == "--occluder-port") {
                o.occluder_port = std::stoi(need(i));
            } else if (a == "--reply-port") {
                o.reply_port = std::stoi(need(i));
            } else if (a == "--title") {
                o.window.title = need(i);
            } else if (a == "--no-pid-property") {
                o.window.pid_property = false;
            } else if (a == "--exit-on-eof") {
                o.exit_on_eof = true;
            } else {
                throw std::runtime_error("unknown option " + a);
            }
        } catch (const std::exception& e) {
            std::cerr << "host_simulator: " << e.what() << "\n" << USAGE;
            return 2;
        }
    }
    // The constructor opens nothing, so what arrives here comes from run(), such as a reply port
    // that cannot be bound. Errors in single commands were already reported by handle_line().
    try {
        Simulator sim(o);
        return sim.run();
    } catch (const std::exception& e) {
        _error(e.what());
        return 1;
    }
}
