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
    enum class Kind {
        ignore,
        quit,
        camera,
        settings,
        transform,
        margins,
        recenter,
        snap_pick,
        clip
    };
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
    std::optional<EdlSettings> edl;
    std::optional<ColourMode> colour_mode;
    std::optional<ColourRange> colour_range;
    std::optional<ClipBox> clip;  // `clip`: the box, or none to remove it
};

const Json& _object_member(std::string_view key, const Json& value) {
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

[[noreturn]] void _refuse(std::string_view key, const Json& v, std::string_view why) {
    throw Error("member '" + std::string(key) + "' " + std::string(why) + ": " + v.to_text());
}

double _finite_number(std::string_view key, const Json& v) {
    const double n = member_to_number(key, v);
    if (!std::isfinite(n)) _refuse(key, v, "is not a finite number");
    return n;
}

// `edl`: an object turns it on with its `strength` and `radius` (each optional), anything else
// counts by its JSON truth with the defaults.
std::optional<EdlSettings> _edl(const Json& msg) {
    const Json* v = msg.find("edl");
    if (v == nullptr) return std::nullopt;
    EdlSettings e;
    e.on = v->is_object() || v->truthy();
    if (!v->is_object()) return e;
    if (const Json* s = v->find("strength")) {
        e.strength = _finite_number("strength", *s);
        if (e.strength < 0 || e.strength > EdlSettings::MAX_STRENGTH)
            _refuse("strength", *s, "is outside 0..100");
    }
    if (const Json* r = v->find("radius")) {
        e.radius = _finite_number("radius", *r);
        if (e.radius < 1 || e.radius > EdlSettings::MAX_RADIUS)
            _refuse("radius", *r, "is outside 1..8 pixels");
    }
    return e;
}

std::optional<ColourMode> _colour_mode(const Json& msg) {
    const Json* v = msg.find("colour");
    if (v == nullptr) return std::nullopt;
    if (v->is_string())
        if (auto m = colour_mode_from_name(v->as_string())) return m;
    _refuse("colour", *v,
            "is not one of \"rgb\", \"elevation\", \"intensity\", \"classification\"");
}

// `colour_range`: [lo, hi] with lo < hi, or null for the cloud's own range.
std::optional<ColourRange> _colour_range(const Json& msg) {
    const Json* v = msg.find("colour_range");
    if (v == nullptr) return std::nullopt;
    if (v->is_null()) return ColourRange{};
    if (!v->is_array() || v->as_array().size() != 2) _refuse("colour_range", *v, "is not [lo, hi]");
    const double lo = _finite_number("colour_range", v->as_array()[0]);
    const double hi = _finite_number("colour_range", v->as_array()[1]);
    if (!(lo < hi)) _refuse("colour_range", *v, "does not have lo below hi");
    return ColourRange{std::array<double, 2>{lo, hi}};
}

// One corner of the box: three numbers or nulls (an unbounded side), or null for all three.
void _box_corner(const Json& box, std::string_view key, std::array<double, 3>& out) {
    const Json* v = box.find(key);
    if (v == nullptr) _refuse("box", box, "has no '" + std::string(key) + "'");
    if (v->is_null()) return;
    if (!v->is_array() || v->as_array().size() != 3)
        _refuse(key, *v, "is not three numbers or nulls");
    for (std::size_t k = 0; k < 3; ++k) {
        const Json& c = v->as_array()[k];
        if (!c.is_null()) out[k] = _finite_number(key, c);
    }
}

// `clip`: `box` {min, max} in the host's world coordinates, or null to remove it.
ClipBox _clip_box(const Json& box) {
    ClipBox b;
    if (!box.is_object()) _refuse("box", box, "is not an object or null");
    _box_corner(box, "min", b.min);
    _box_corner(box, "max", b.max);
    for (int k = 0; k < 3; ++k)
        if (b.min[k] > b.max[k]) _refuse("box", box, "has min above max");
    return b;
}

// `msg` gives up its camera record to the update.
Update _decode(Json& msg, std::string_view sender_ip, int sender_port) {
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
        if (Json* cam = msg.find("camera"); cam != nullptr && !cam->is_null()) {
            u.host_camera = decode_host_camera(_object_member("camera", *cam));
            u.camera = std::move(*cam);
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
        u.edl = _edl(msg);
        u.colour_mode = _colour_mode(msg);
        u.colour_range = _colour_range(msg);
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
    } else if (t == "clip") {
        u.kind = Kind::clip;
        const Json* box = msg.find("box");
        if (box == nullptr) throw Error("clip datagram has no member 'box'");
        if (!box->is_null()) u.clip = _clip_box(*box);
    }
    // "snap_proxy_ready" and unknown types are read and ignored.
    return u;
}

// Applies a decoded update other than `quit` and `ignore` with `s.lock` held. What the update
// replaces is swapped into it, so that the caller frees it after letting go of the lock.
void _apply_locked(State& s, Update& u) {
    using Kind = Update::Kind;
    if (u.kind != Kind::snap_pick && (u.kind != Kind::camera || u.seq >= s.last_camera_seq))
        ++s.view_revision;
    switch (u.kind) {
        case Kind::camera:
            if (u.seq >= s.last_camera_seq) {
                std::swap(s.camera, u.camera);
                std::swap(s.host_camera, u.host_camera);
                if (u.visible) s.visible = *u.visible;
                if (u.point_size) s.point_size = *u.point_size;
                if (u.transform) std::swap(s.transform, *u.transform);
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
            if (u.edl) s.edl = *u.edl;
            if (u.colour_mode) {
                s.colour_mode = *u.colour_mode;
                ++s.colour_requests;
            }
            if (u.colour_range) s.colour_range = *u.colour_range;
            break;
        case Kind::clip:
            s.clip = u.clip;
            break;
        case Kind::transform:
            if (u.transform) std::swap(s.transform, *u.transform);
            break;
        case Kind::margins:
            if (u.margins) std::swap(s.margins, *u.margins);
            s.recenter = true;
            break;
        case Kind::recenter:
            s.recenter = true;
            break;
        case Kind::snap_pick:
            std::swap(s.pending_snap, u.snap);  // a newer one wins
            break;
        case Kind::ignore:
        case Kind::quit:
            break;
    }
}

Update _decode_datagram(std::span<const std::byte> datagram, std::string_view sender_ip,
                        int sender_port, JsonReading reading) {
    const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    Json msg = reading == JsonReading::fast_first ? Json::parse(text) : Json::parse_general(text);
    if (!msg.is_object())
        throw Error("datagram is not a JSON object: " + msg.to_text().substr(0, 60));
    return _decode(msg, sender_ip, sender_port);
}

double _now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Decodes the datagrams of a batch in their order and applies them, taking the state's lock once
// for each run of good ones: a bad datagram is logged (bounded by `warnings`) between the runs
// before and after it, and a `quit` ends the batch, as when they came one at a time.
void _apply_batch(State& state, const net::DatagramBatch& batch, std::vector<Update>& run,
                  LogRateLimit& warnings, JsonReading reading) {
    const auto apply_run = [&] {
        if (run.empty()) return;
        {
            std::lock_guard guard(state.lock);
            for (Update& u : run) _apply_locked(state, u);
            count_news(state);
        }
        tell_news(state);
        run.clear();  // frees what the updates replaced, outside the lock
    };
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const net::DatagramInfo& info = batch.info(i);
        try {
            Update u = _decode_datagram(batch.bytes(i), info.sender_ip, info.sender_port, reading);
            if (u.kind == Update::Kind::ignore) continue;
            if (u.kind == Update::Kind::quit) {
                apply_run();
                state.quit.store(true);
                tell_news(state);
                return;
            }
            run.push_back(std::move(u));
        } catch (...) {
            apply_run();
            const std::string message = error_message(std::current_exception());
            if (warnings.admit("UDP warning: " + message_kind(message), _now()))
                log("UDP warning: " + message);
        }
    }
    apply_run();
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
    // Read in this fixed order, so that of several bad members the same one is named first.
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
                    int sender_port, JsonReading reading) {
    Update u = _decode_datagram(datagram, sender_ip, sender_port, reading);
    if (u.kind == Update::Kind::ignore) return;
    if (u.kind == Update::Kind::quit) {
        state.quit.store(true);
        return;
    }
    {
        std::lock_guard guard(state.lock);
        _apply_locked(state, u);
        count_news(state);
    }
    tell_news(state);
}

void receive_batches(State& state, net::DatagramBatch& batch, const DatagramBatchSource& receive,
                     JsonReading reading) {
    // A bad datagram is a different kind of problem from a failing socket: each has its own
    // bound. A socket that fails on every call is also waited on, longer each time.
    LogRateLimit datagram_warnings(3, 1.0), socket_errors(1, 1.0);
    double backoff = 0.0;
    std::vector<Update> run;
    run.reserve(batch.capacity());
    while (!state.quit.load()) {
        try {
            receive(batch);
            backoff = 0.0;
        } catch (...) {
            const std::string message = error_message(std::current_exception());
            if (socket_errors.admit("UDP warning: " + message_kind(message), _now()))
                log("UDP warning: " + message);
            backoff = std::min(backoff > 0 ? backoff * 2 : UDP_ERROR_BACKOFF_FIRST_S,
                               UDP_RECEIVE_TIMEOUT_S);
            std::this_thread::sleep_for(std::chrono::duration<double>(backoff));
            continue;
        }
        if (batch.size() == 0) {  // time-out: look at `quit` again
            datagram_warnings.flush(_now());
            socket_errors.flush(_now());
            continue;
        }
        _apply_batch(state, batch, run, datagram_warnings, reading);
    }
    datagram_warnings.flush(std::numeric_limits<double>::infinity());
    socket_errors.flush(std::numeric_limits<double>::infinity());
}

void receive_batches_of_one(State& state, const DatagramSource& receive, JsonReading reading) {
    net::DatagramBatch batch(1, MAX_DATAGRAM_BYTES);
    receive_batches(
        state, batch,
        [&receive](net::DatagramBatch& b) {
            b.set_size(0);
            if (std::optional<net::DatagramInfo> got = receive(b.slot(0))) {
                b.info(0) = std::move(*got);
                b.set_size(1);
            }
        },
        reading);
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
    net::DatagramBatch batch(UDP_BATCH_DATAGRAMS, MAX_DATAGRAM_BYTES);
    receive_batches(state, batch, [&sock](net::DatagramBatch& b) { net::receive_batch(sock, b); });
}

}  // namespace ovr
