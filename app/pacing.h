// Frame pacing: whether an iteration draws a frame now, and how long it may wait first.
//
// Frames are presented at most once per `target_present_dt` (the swap interval is 0, so pacing is
// ours), except that a snap frame is always drawn at once. When new content (a new camera or
// occluder revision) is waiting for the frame slot, the iteration sleeps a little (at most 2 ms)
// before it decides again, so the new content is drawn as soon as the interval allows. Pure logic.
#pragma once

#include <cstdint>

namespace ovr {

inline constexpr double TARGET_PRESENT_DT = 1.0 / 60.0;
inline constexpr double MAX_PRE_SLEEP_S = 0.002;
inline constexpr double IDLE_SLEEP_S = 0.001;
// With on-change redraw, the frame drawn while nothing changes, so that a lost present or a
// surface the system dropped is mended within a second.
inline constexpr double KEEP_ALIVE_S = 1.0;
// With on-change redraw and nothing to draw, an iteration waits this long for a message from a
// listener instead of sleeping IDLE_SLEEP_S (a message ends the wait at once): the loop's own
// work (events, snapshot, placement) is then done 50 times a second. With auto-snap on it waits
// at most ON_CHANGE_CURSOR_WAIT_S, so the cursor is still followed at the tracker's rate.
inline constexpr double ON_CHANGE_IDLE_WAIT_S = 0.02;
inline constexpr double ON_CHANGE_CURSOR_WAIT_S = 0.01;

struct PacingInput {
    double elapsed = 0;  // monotonic seconds since the last presented frame
    bool snap_frame = false;
    bool can_draw = false;  // visible, and the frame has a size
    bool content_changed =
        false;  // camera sequence or occluder revision differs from the last frame
    double target_dt = TARGET_PRESENT_DT;
    // On-change redraw: a frame is due only when `needs_frame` (something that can change its
    // pixels happened since the last frame) and the interval has passed, for a snap frame, or
    // after KEEP_ALIVE_S.
    bool on_change = false;
    bool needs_frame = false;
};

bool frame_due(const PacingInput& in);

// Frames are drawn every interval (the default), or on change (opt-in).
enum class RedrawMode { paced, on_change };

// The pre-sleep before deciding again: min(target - elapsed, 2 ms) when a drawable frame is not
// due yet but new content waits; 0 otherwise.
double pre_sleep_seconds(const PacingInput& in);

}  // namespace ovr
