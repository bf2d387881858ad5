// Texts of the main loop's periodic camera line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "control/json.h"

namespace ovr {

// A value as the log shows it: True/False, None, whole numbers without a fraction, floats in their
// shortest form, strings quoted, lists in brackets.
std::string log_value_text(const Json* value);

// "Camera packets={count}; perspective=...; vp={w}x{h}; eye=...; target=..." for a held record,
// or "No SketchUp camera packet yet -> using fallback auto-fit camera" when there is none (an
// empty object counts as none).
std::string camera_log_line(std::int64_t camera_count, const std::optional<Json>& camera);

}  // namespace ovr
