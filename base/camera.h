// The host camera and the model transform as typed values: decoded once where the control
// datagram arrives (control/decode.h), carried through the shared state and read by the renderer
// and the placement without any further conversion. Values only.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace ovr {

// The host viewport's size as the placement reads it from a camera record: whole pixels (a
// fraction cut toward zero, a numeric string read as its number), 0 when there is no record or the
// key is missing or false. `problem` says why a present value cannot be used; the placement fails
// with it, while drawing goes on.
struct ViewportSize {
    int w = 0, h = 0;
    std::string problem;
    friend bool operator==(const ViewportSize&, const ViewportSize&) = default;
};

// The camera record with every key read and its default in place. A present value that cannot be
// used keeps the default and adds one sentence to `problems` (in the order eye, target, up,
// vpwidth, vpheight, then fov or ortho_height, whichever the projection reads).
struct HostCamera {
    std::array<double, 3> eye{0.0, 0.0, 10.0};
    std::array<double, 3> target{0.0, 0.0, 0.0};
    std::array<double, 3> up{0.0, 0.0, 1.0};
    bool perspective = true;
    double fov = 35.0;  // degrees, strictly between 0 and 180
    bool fov_is_height = true;
    double ortho_height = 10.0;  // world units
    // The host viewport size for the aspect; 0 means the frame's own width or height.
    double vpwidth = 0.0, vpheight = 0.0;
    // True when the record was not an object at all: the fallback camera is drawn instead.
    bool use_fallback = false;
    // An empty object counts as no camera.
    bool empty = false;
    std::vector<std::string> problems;
    ViewportSize viewport;  // the placement's reading of vpwidth and vpheight
    friend bool operator==(const HostCamera&, const HostCamera&) = default;
};

// Places the cloud in the host's world: translation in world units, rotation angles in degrees
// about x, y and z, and a uniform scale. A missing key counts as 0 (`scale` as 1); a present value
// that is not a finite number keeps that default and adds one sentence to `problems`.
struct ModelTransform {
    double tx = 0.0, ty = 0.0, tz = 0.0;
    double rx = 0.0, ry = 0.0, rz = 0.0;  // degrees
    double scale = 1.0;
    std::vector<std::string> problems;
    friend bool operator==(const ModelTransform&, const ModelTransform&) = default;
};

}  // namespace ovr
