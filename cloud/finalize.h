// The finalisation every reader ends with. Internal to cloud/ (the readers and their tests): the
// rest of the program loads clouds through `load_point_cloud` (cloud/cloud.h).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "cloud/cloud.h"

namespace ovr {

// Finalisation (drop non-finite rows, colours to 0..1 or white, recentre on `target_center` or
// the origin, thin to `max_points`, radius) with its log lines, `source_name` being "PLY",
// "LAS/LAZ" or "E57". Colours are used only when their row count equals the position count;
// otherwise every point is white.
LoadedCloud _finalize_cloud(const RawCloud& raw, std::int64_t max_points,
                            const OptionalCenter& target_center, std::string_view source_name);

// Colour scaling over a whole array of colour values: divide by 65535 when the largest non-NaN
// value is above 255, by 255 when it is above 1.5, else leave; then clamp to 0..1 (NaN stays
// NaN). The largest value counts only when at least one value is finite, else it is taken as 1.
std::vector<float> _normalize_colors(std::vector<float> colours);

}  // namespace ovr
