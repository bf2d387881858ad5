/*
 * Passes state from the listeners to the main loop under one lock: wait_for_news sleeps until the
 * counter moves, and take_snapshot copies the fields and takes the hand-overs.
 */
#include "control/state.h"

#include <chrono>

namespace ovr {

bool has_camera_record(const std::optional<HostCamera>& camera) {
    return camera.has_value() && !camera->empty;
}

Snapshot take_snapshot(State& state) {
    Snapshot snap;
    std::lock_guard guard(state.lock);
    static_cast<StateFields&>(snap) = state;
    if (has_camera_record(state.host_camera)) snap.camera = state.host_camera;
    // Hand-overs: moved out, so the chunk vertex data is never copied here.
    snap.snap = std::move(state.pending_snap);
    // A moved-from optional still holds a value, so without the reset the request would be taken
    // again.
    state.pending_snap.reset();
    snap.occluder_packet = std::move(state.pending_occluder_packet);
    state.pending_occluder_packet.reset();
    return snap;
}

void wait_for_news(State& state, std::uint64_t seen, double seconds) {
    std::unique_lock hold(state.lock);
    // The condition is tested before sleeping, so news that came earlier is not missed.
    state.news_arrived.wait_for(hold, std::chrono::duration<double>(seconds),
                                [&] { return state.news != seen || state.quit.load(); });
}

}  // namespace ovr
