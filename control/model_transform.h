// The record that places the cloud in the host's world: translation in world units, rotation
// angles in degrees about x, y and z, and a uniform scale.
//
// The shared state keeps the transform as the JSON object the host sent (so a bad value only
// fails the frame that uses it); the render code turns it into numbers once per frame with
// `model_transform_from_json`. Any thread may call it.
#pragma once

#include "control/json.h"

namespace ovr {

struct ModelTransform {
    double tx = 0.0, ty = 0.0, tz = 0.0;
    double rx = 0.0, ry = 0.0, rz = 0.0;  // degrees
    double scale = 1.0;
    friend bool operator==(const ModelTransform&, const ModelTransform&) = default;
};

// A missing key counts as 0 (`scale` as 1); present values follow the number rule of
// control/convert.h (numbers and numeric strings). Throws ovr::Error when `transform` is not an
// object or a value is null or not a number, naming the key.
ModelTransform model_transform_from_json(const Json& transform);

}  // namespace ovr
