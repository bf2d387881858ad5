#include "app/pacing.h"

#include <algorithm>

namespace ovr {

bool frame_due(const PacingInput& in) {
    return in.elapsed >= in.target_dt || in.snap_frame;
}

double pre_sleep_seconds(const PacingInput& in) {
    if (!in.can_draw || frame_due(in) || !in.content_changed) return 0.0;
    return std::min(in.target_dt - in.elapsed, MAX_PRE_SLEEP_S);
}

}  // namespace ovr
