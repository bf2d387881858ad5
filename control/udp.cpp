#include "control/udp.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "control/convert.h"
#include "control/decode.h"
#include "control/socket.h"

namespace ovr {
namespace {

// Everything a datagram will change, converted up front so that applying it cannot fail.
struct Update {
    enum class Kind { ignore, quit, camera, settings, transform, margins, recenter, snap_pick };
    Kind kind = Kind::ignore;
    std::int64_t seq = 0;
    std::optional<Json> camera;
    std::optional<HostCamera> host_camera;  // `camera` decoded
    std::optional<bool> visible;
    std::optional<double> point_size;
    std::optional<ModelTransform> transform;
    std::optional<bool> auto_snap;
    std::optional<std::int64_t> snap_reply_port;
    std::optional<double> snap_radius;
    std::optional<Margins> margins;
    std::optional<SnapRequest> snap;
};

Json _object_member(std::string_view key, const Json& value) {
    if (!value.is_object())
        throw Error("member '" + std::string(key) + "' is not an object: " + value.to_text());
    return value;
}

std::optional<bool> _flag(const Json& msg, std::string_view key) {
    if (const Json* v = msg.find(key)) return v->truthy();
    return std::nullopt;
}
std::optional<double> _number(const Json& msg, std::string_view key) {
    if (const Json* v = msg.find(key)) return member_to_number(key, *v);
    return std::nullopt;
}
std::optional<std::int64_t> _integer(const Json& msg, std::string_view key) {
    if (const Json* v = msg.find(key)) return member_to_integer(key, *v);
    return std::nullopt;
}
std::optional<ModelTransform> _transform(const Json& msg) {
    if (const Json* v = msg.find("transform"))
        return decode_model_transform(_object_member("transform", *v));
    return std::nullopt;
}

Update _decode(const Json& msg, std::string_view sender_ip, int sender_port) {
    using Kind = Update::Kind;
    Update u;
    const Json* type = msg.find("type");
    if (type == nullptr || !type->is_string()) return u;
    const std::string& t = type->as_string();
    if (t == "quit") {
        u.kind = Kind::quit;
    } else if (t == "camera") {
        u.kind = Kind::camera;
        if (const Json* seq = msg.find("seq"); seq != nullptr && !seq->is_null())
            u.seq = member_to_integer("seq", *seq);
        if (const Json* cam = msg.find("camera"); cam != nullptr && !cam->is_null()) {
            u.camera = _object_member("camera", *cam);
            u.host_camera = decode_host_camera(*u.camera);
        }
        u.visible = _flag(msg, "visible");
        u.point_size = _number(msg, "point_size");
        u.transform = _transform(msg);
    } else if (t == "settings") {
        u.kind = Kind::settings;
        u.visible = _flag(msg, "visible");
        u.point_size = _number(msg, "point_size");
        u.auto_snap = _flag(msg, "auto_snap");
        u.snap_reply_port = _integer(msg, "snap_reply_port");
        u.snap_radius = _number(msg, "snap_radius");
    } else if (t == "transform") {
        u.kind = Kind::transform;
        u.transform = _transform(msg);
    } else if (t == "margins") {
        u.kind = Kind::margins;
        if (const Json* v = msg.find("margins"))
            u.margins = decode_margins(_object_member("margins", *v));
    } else if (t == "recenter") {
        u.kind = Kind::recenter;
    } else if (t == "snap_pick") {
        u.kind = Kind::snap_pick;
        u.snap = decode_snap_request(msg, sender_ip, sender_port);
    }
    // "snap_proxy_ready" and unknown types are read and ignored.
    return u;
}

void _apply(State& s, Update&& u) {
    using Kind = Update::Kind;
    if (u.kind == Kind::ignore) return;
    if (u.kind == Kind::quit) {
        s.quit.store(true);
        return;
    }
    std::lock_guard guard(s.lock);
    switch (u.kind) {
        case Kind::camera:
            if (u.seq >= s.last_camera_seq) {
                s.camera = std::move(u.camera);
                s.host_camera = std::move(u.host_camera);
                if (u.visible) s.visible = *u.visible;
                if (u.point_size) s.point_size = *u.point_size;
                if (u.transform) s.transform = std::move(*u.transform);
                s.last_camera_seq = u.seq;
            }
            if (++s.camera_count == 1)
                log("FIRST CAMERA PACKET: " +
                    (s.camera ? s.camera->to_text() : std::string("None")));
            break;
        case Kind::settings:
            if (u.visible) s.visible = *u.visible;
            if (u.point_size) s.point_size = *u.point_size;
            if (u.auto_snap) s.auto_snap = *u.auto_snap;
            if (u.snap_reply_port) s.auto_snap_reply_port = *u.snap_reply_port;
            if (u.snap_radius) s.auto_snap_radius = *u.snap_radius;
            break;
        case Kind::transform:
            if (u.transform) s.transform = std::move(*u.transform);
            break;
        case Kind::margins:
            if (u.margins) s.margins = std::move(*u.margins);
            s.recenter = true;
            break;
        case Kind::recenter:
            s.recenter = true;
            break;
        case Kind::snap_pick:
            s.pending_snap = std::move(u.snap);
            break;  // a newer one wins
        case Kind::ignore:
        case Kind::quit:
            break;
    }
}

// A pick member with its default: a problem (first one wins) leaves the default in place.
template <class T, class Convert>
void _pick_member(const Json& msg, std::string_view key, T& out, std::string& problem,
                  Convert convert) {
    const Json* v = msg.find(key);
    if (v == nullptr) return;
    try {
        out = convert(key, *v);
    } catch (const Error& e) {
        if (problem.empty()) problem = e.what();
    }
}

double _pick_number(std::string_view key, const Json& v) {
    const double n = member_to_number(key, v);
    // NaN and infinity pass the number rule but have no pixel to round to.
    if (!std::isfinite(n))
        throw Error("member '" + std::string(key) + "' is not a finite number: " + v.to_text());
    return n;
}

}  // namespace

SnapRequest decode_snap_request(const Json& msg, std::string_view sender_ip, int sender_port) {
    SnapRequest req;
    // Read in the order the pick has always reported them, so the first problem named is the same.
    _pick_member(msg, "radius_px", req.radius_px, req.problem, _pick_number);
    _pick_member(msg, "x", req.x, req.problem, _pick_number);
    _pick_member(msg, "y", req.y, req.problem, _pick_number);
    _pick_member(msg, "request_id", req.request_id, req.problem, member_to_integer);
    req._sender_ip = std::string(sender_ip);
    // A bad reply_port fails the datagram itself: there is nowhere to send the failure.
    const Json* reply_port = msg.find("reply_port");
    req._reply_port = (reply_port != nullptr && reply_port->truthy())
                          ? member_to_integer("reply_port", *reply_port)
                          : sender_port;
    return req;
}

void apply_datagram(State& state, std::span<const std::byte> datagram, std::string_view sender_ip,
                    int sender_port) {
    const Json msg = Json::parse(
        std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()));
    if (!msg.is_object())
        throw Error("datagram is not a JSON object: " + msg.to_text().substr(0, 60));
    _apply(state, _decode(msg, sender_ip, sender_port));
}

void receive_datagrams(State& state, const DatagramSource& receive) {
    using namespace std::chrono;
    const auto now = [] {
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    };
    // A bad datagram is a different kind of problem from a failing socket: each has its own
    // bound. A socket that fails on every call is also waited on, longer each time.
    LogRateLimit datagram_warnings(3, 1.0), socket_errors(1, 1.0);
    double backoff = 0.0;
    std::vector<std::byte> buffer(MAX_DATAGRAM_BYTES);
    while (!state.quit.load()) {
        std::optional<net::DatagramInfo> got;
        try {
            got = receive(buffer);
            backoff = 0.0;
        } catch (...) {
            const std::string message = error_message(std::current_exception());
            if (socket_errors.admit("UDP warning: " + message_kind(message), now()))
                log("UDP warning: " + message);
            backoff = std::min(backoff > 0 ? backoff * 2 : UDP_ERROR_BACKOFF_FIRST_S,
                               UDP_RECEIVE_TIMEOUT_S);
            std::this_thread::sleep_for(duration<double>(backoff));
            continue;
        }
        if (!got) {  // time-out: look at `quit` again
            datagram_warnings.flush(now());
            socket_errors.flush(now());
            continue;
        }
        try {
            apply_datagram(state, std::span(buffer.data(), got->size), got->sender_ip,
                           got->sender_port);
        } catch (...) {
            const std::string message = error_message(std::current_exception());
            if (datagram_warnings.admit("UDP warning: " + message_kind(message), now()))
                log("UDP warning: " + message);
        }
    }
    datagram_warnings.flush(std::numeric_limits<double>::infinity());
    socket_errors.flush(std::numeric_limits<double>::infinity());
}

void udp_loop(int port, State& state, ListenerReady on_ready) {
    net::Socket sock;
    int bound = 0;
    try {
        sock = net::open_udp_socket();
        net::bind_ipv4(sock, "127.0.0.1", port);
        net::set_receive_timeout(sock, UDP_RECEIVE_TIMEOUT_S);
        bound = net::local_port(sock);
    } catch (...) {
        // The renderer goes on without control datagrams.
        log("UDP listener failure: " + error_message(std::current_exception()));
        if (on_ready) on_ready(0);
        return;
    }
    try {
        net::set_receive_buffer(sock, UDP_RECEIVE_BUFFER_BYTES);
    } catch (const Error&) {
        // The OS default buffer still works; a burst may then lose more datagrams.
    }
    log("UDP listening on 127.0.0.1:" + std::to_string(bound));
    if (on_ready) on_ready(bound);
    receive_datagrams(state, [&sock](std::span<std::byte> buffer) {
        return net::receive_datagram(sock, buffer);
    });
}

}  // namespace ovr
