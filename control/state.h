// The state shared by the main thread and the two listener threads (control datagrams and
// occluder stream), and the two records handed over through it.
//
// Threads: the listeners write under `lock` while they apply one decoded message; the main loop
// takes one `Snapshot` per iteration with `take_snapshot` and otherwise locks only briefly
// (camera log, placement reading `margins`/`camera`, clearing `recenter`). `quit` is read and
// written without the lock. Never make a GL, socket or window call while holding `lock`.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/occluder_packet.h"
#include "base/snap.h"
#include "control/json.h"

namespace ovr {

inline Json default_margins() {
    return Json::object({{"left", Json::integer(0)},
                         {"top", Json::integer(100)},
                         {"right", Json::integer(0)},
                         {"bottom", Json::integer(0)}});
}

struct State {
    std::mutex lock;
    // The host camera record (a JSON object), or none. An empty object also counts as none.
    std::optional<Json> camera;
    bool visible = true;
    double point_size = 2.0;  // pixels; main sets --point-size before the listeners start
    // Model transform as sent: always a JSON object (empty = all zeros, scale 1). Convert per
    // frame with model_transform_from_json (control/model_transform.h).
    Json transform = Json::object({});
    // Viewport margins in pixels: always a JSON object, but the host may have sent one that lacks
    // some of `left`, `top`, `right`, `bottom` (placement then fails).
    Json margins = default_margins();
    std::atomic<bool> quit{false};  // read and written without the lock
    bool recenter = false;
    std::int64_t camera_count = 0;
    std::optional<OccluderPacket> pending_occluder_packet;
    std::int64_t occluder_revision = 0;
    std::optional<SnapRequest> pending_snap;
    bool auto_snap = false;
    std::int64_t auto_snap_reply_port = 17896;
    double auto_snap_radius = 9.0;  // pixels
    std::int64_t last_camera_seq = 0;
};

// What the main loop takes from `State` once per iteration: copies, plus the two hand-overs.
struct Snapshot {
    std::optional<Json> camera;  // none when none or an empty object
    std::int64_t camera_count = 0;
    bool visible = true;
    double point_size = 2.0;
    Json transform;
    bool recenter = false;
    bool auto_snap = false;
    std::int64_t auto_snap_reply_port = 17896;
    double auto_snap_radius = 9.0;
    std::int64_t last_camera_seq = 0;
    std::int64_t occluder_revision = 0;
    std::optional<SnapRequest> snap;                // taken: State's is now none
    std::optional<OccluderPacket> occluder_packet;  // taken: State's is now none
};

// Takes the lock, copies the fields and takes (clears) `pending_snap` and
// `pending_occluder_packet` in the same critical section. Main thread.
Snapshot take_snapshot(State& state);

// True when `camera` holds a record to draw from: present and not an empty object.
bool has_camera_record(const std::optional<Json>& camera);

}  // namespace ovr
