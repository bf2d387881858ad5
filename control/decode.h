// The camera record, the model transform and the viewport margins of control datagrams, decoded
// once where they arrive into the typed values of base/ (HostCamera, ModelTransform, Margins).
//
// Decoding never throws: a value that cannot be used keeps its default and is described in the
// record's problems, so that a bad value costs only what uses it (the frame's warning line, or the
// placement) and never the datagram. Any thread may call these.
#pragma once

#include "base/camera.h"
#include "base/geometry.h"
#include "control/json.h"

namespace ovr {

// Every key of the camera record with its default. The numbers follow the protocol's number rule
// (numbers and numeric strings); `perspective` and `fov_is_height` follow JSON truth. A record that
// is not an object gives `use_fallback` and one problem.
HostCamera decode_host_camera(const Json& record);

// `tx`, `ty`, `tz`, `rx`, `ry`, `rz` and `scale`; a value that is not an object gives the identity
// transform and one problem.
ModelTransform decode_model_transform(const Json& transform);

// `left`, `top`, `right` and `bottom`, each an integer (a fraction cut toward zero, a numeric
// string read as its number) in the int range, all four required.
Margins decode_margins(const Json& margins);

}  // namespace ovr
