// The state shared by the main thread and the two listener threads (control datagrams and
// occluder stream), and the two records handed over through it.
//
// Threads: the listeners write under `lock` while they apply one decoded message; the main loop
// takes one `Snapshot` per iteration with `take_snapshot` and otherwise locks only briefly
// (camera log, placement reading `margins`/`camera`, clearing `recenter`). `quit` is read and
// written without the lock. Never make a GL, socket or window call while holding `lock`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/camera.h"
#include "base/geometry.h"
#include "base/occluder_packet.h"
#include "base/snap.h"
#include "base/view_aids.h"
#include "control/json.h"

namespace ovr {

// The fields the main loop copies from `State` in every snapshot, with their initial values.
struct StateFields {
    bool visible = true;
    double point_size = 2.0;  // pixels; main sets --point-size before the listeners start
    // Decoded where it arrives; a value that could not be used is among its `problems`.
    ModelTransform transform;
    bool recenter = false;
    std::int64_t camera_count = 0;
    std::int64_t occluder_revision = 0;
    bool auto_snap = false;
    std::int64_t auto_snap_reply_port = 17896;
    double auto_snap_radius = 9.0;  // pixels
    std::int64_t last_camera_seq = 0;
    // The visual aids (base/view_aids.h): eye-dome lighting, the section box (none: every point
    // shows) and the colour mode asked for with its elevation range. `colour_requests` counts the
    // datagrams that asked for a mode, so that the renderer answers each request once, even one
    // for the mode already asked for.
    EdlSettings edl;
    std::optional<ClipBox> clip;
    ColourMode colour_mode = ColourMode::rgb;
    std::int64_t colour_requests = 0;
    ColourRange colour_range;
    // +1 for every applied datagram that can change what a frame shows (all but picks and
    // ignored ones), for the renderer's on-change redraw.
    std::int64_t view_revision = 0;
    // +1 for every message a listener applied, picks included: what wait_for_news waits for.
    std::uint64_t news = 0;
};

struct State : StateFields {
    std::mutex lock;
    // The host camera record as sent (a JSON object, for the log lines), or none, and the same
    // record decoded (present exactly when `camera` is). An empty object counts as none.
    std::optional<Json> camera;
    std::optional<HostCamera> host_camera;
    // Viewport margins in pixels, decoded where they arrive: the host may have sent a record that
    // lacks some of `left`, `top`, `right`, `bottom` (its `problem` then fails the placement).
    Margins margins;
    std::atomic<bool> quit{false};  // read and written without the lock
    std::optional<OccluderPacket> pending_occluder_packet;
    std::optional<SnapRequest> pending_snap;
    // Signalled by the listeners after they applied a message (`news` counts them).
    std::condition_variable news_arrived;
};

// Listeners: counts one applied message; call with `lock` held, and tell_news after letting go.
inline void count_news(State& state) {
    ++state.news;
}
inline void tell_news(State& state) {
    state.news_arrived.notify_all();
}

// Main loop: sleeps up to `seconds`, or less when a listener applies a message that a snapshot
// whose `news` was `seen` did not hold yet (or `quit` is set).
void wait_for_news(State& state, std::uint64_t seen, double seconds);

// What the main loop takes from `State` once per iteration: copies, plus the two hand-overs.
struct Snapshot : StateFields {
    std::optional<HostCamera> camera;               // none when none or an empty object
    std::optional<SnapRequest> snap;                // taken: State's is now none
    std::optional<OccluderPacket> occluder_packet;  // taken: State's is now none
};

// Takes the lock, copies the fields and takes (clears) `pending_snap` and
// `pending_occluder_packet` in the same critical section. Main thread.
Snapshot take_snapshot(State& state);

// True when `camera` holds a record to draw from: present and not an empty object.
bool has_camera_record(const std::optional<HostCamera>& camera);

}  // namespace ovr
