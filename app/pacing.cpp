/*
 * Computes both pacing answers from one PacingInput, without clocks or state.
 */
#include "app/pacing.h"

#include <algorithm>

namespace ovr {

bool frame_due(const PacingInput& in) {
    if (in.snap_frame) return true;
    if (!in.on_change) return in.elapsed >= in.target_dt;
    return (in.needs_frame && in.elapsed >= in.target_dt) || in.elapsed >= KEEP_ALIVE_S;
}

double pre_sleep_seconds(const PacingInput& in) {
    const bool waiting = in.on_change ? in.needs_frame : in.content_changed;
    if (!in.can_draw || frame_due(in) || !waiting) return 0.0;
    // With 0.010 s elapsed of 1/60 s, about 0.0067 s remain, so the 0.002 s cap applies.
    return std::min(in.target_dt - in.elapsed, MAX_PRE_SLEEP_S);
}

}  // namespace ovr
