// Control datagrams from an untrusted sender: decode (camera, transform, margins and pick requests
// are turned into typed values there), apply to a State, then take the main loop's snapshot.
//
// Also a differential check of the listener's two JSON readers: where the fast reader takes the
// text, RapidJSON must read the same value, and applying the datagram through either must give the
// same error (or none). A difference aborts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "control/json.h"
#include "control/state.h"
#include "control/udp.h"

namespace {

// The error applying the datagram gives, or empty.
std::string apply_error(ovr::State& state, std::span<const std::byte> bytes,
                        ovr::JsonReading reading) {
    try {
        ovr::apply_datagram(state, bytes, "127.0.0.1", 40000, reading);
    } catch (const ovr::Error& e) {
        return e.what();
    }
    return {};
}

bool same(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

// What the datagram left in the state, compared field by field (NaN equal to NaN).
bool same_state(ovr::State& a, ovr::State& b) {
    const auto text = [](const std::optional<ovr::Json>& j) {
        return j ? j->to_text() : std::string("none");
    };
    const auto pick = [](const std::optional<ovr::SnapRequest>& p) {
        return p ? std::to_string(p->request_id) + " " + p->problem + " " +
                       std::to_string(p->_reply_port)
                 : std::string("none");
    };
    return text(a.camera) == text(b.camera) && a.camera_count == b.camera_count &&
           a.last_camera_seq == b.last_camera_seq && a.visible == b.visible &&
           same(a.point_size, b.point_size) && a.auto_snap == b.auto_snap &&
           a.auto_snap_reply_port == b.auto_snap_reply_port &&
           same(a.auto_snap_radius, b.auto_snap_radius) && a.recenter == b.recenter &&
           a.quit.load() == b.quit.load() && a.margins.problem == b.margins.problem &&
           a.transform.problems == b.transform.problems &&
           pick(a.pending_snap) == pick(b.pending_snap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = std::as_bytes(std::span(data, size));
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const std::optional<ovr::Json> fast = ovr::Json::parse_fast(text)) {
        const ovr::Json general = ovr::Json::parse_general(text);  // throws: a difference too
        if (!(general == *fast) || general.to_text() != fast->to_text()) std::abort();
    }
    ovr::State general_state;
    const std::string general_error =
        apply_error(general_state, bytes, ovr::JsonReading::general_only);

    ovr::State state;
    const std::string error = apply_error(state, bytes, ovr::JsonReading::fast_first);
    if (error != general_error || !same_state(state, general_state)) std::abort();
    if (!error.empty()) return 0;
    ovr::Snapshot snap = ovr::take_snapshot(state);
    if (snap.camera) (void)snap.camera->problems.size();
    return 0;
}
