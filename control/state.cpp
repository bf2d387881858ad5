#include "control/state.h"

namespace ovr {

bool has_camera_record(const std::optional<Json>& camera) {
    return camera.has_value() && !(camera->is_object() && camera->as_object().empty());
}

Snapshot take_snapshot(State& state) {
    Snapshot snap;
    std::lock_guard guard(state.lock);
    if (has_camera_record(state.camera)) snap.camera = state.camera;
    snap.camera_count = state.camera_count;
    snap.visible = state.visible;
    snap.point_size = state.point_size;
    snap.transform = state.transform;
    snap.recenter = state.recenter;
    snap.auto_snap = state.auto_snap;
    snap.auto_snap_reply_port = state.auto_snap_reply_port;
    snap.auto_snap_radius = state.auto_snap_radius;
    snap.last_camera_seq = state.last_camera_seq;
    snap.occluder_revision = state.occluder_revision;
    // Hand-overs: moved out, so the chunk vertex data is never copied here.
    snap.snap = std::move(state.pending_snap);
    state.pending_snap.reset();
    snap.occluder_packet = std::move(state.pending_occluder_packet);
    state.pending_occluder_packet.reset();
    return snap;
}

}  // namespace ovr
