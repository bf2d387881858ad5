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

#include "control/json.h"

namespace ovr {

// One pick to be answered in a drawn frame. The four members are kept as the datagram sent them
// (empty when absent) so that the pick converts them when it answers, with the defaults
// `request_id` 0, `x`/`y` 0 and `radius_px` 12.0 for absent members; a null or non-numeric member
// fails that pick (see control/convert.h for the conversion rules).
struct SnapRequest {
    std::optional<Json> request_id;
    std::optional<Json> x;
    std::optional<Json> y;
    std::optional<Json> radius_px;
    std::string _sender_ip;        // where the reply goes, dotted IPv4
    std::int64_t _reply_port = 0;  // checked for 0..65535 when the reply is sent
};

enum class OccluderMode { reset, patch };
std::string_view occluder_mode_name(OccluderMode mode);  // "reset" / "patch"

// Vertices of one chunk: k x 3 floats (x, y, z in world units), k a multiple of 3, maybe 0.
// Shared and immutable so that merging packets moves pointers, never vertex data.
using OccluderVertices = std::shared_ptr<const std::vector<float>>;
using OccluderChunks = std::map<std::uint64_t, OccluderVertices>;

// Under `reset` the chunks are the complete new occluder set; under `patch` they replace or add
// only their keys, and a key with no vertices removes its chunk.
struct OccluderPacket {
    OccluderMode mode = OccluderMode::reset;
    OccluderChunks chunks;
};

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
