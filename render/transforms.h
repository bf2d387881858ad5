// Camera and model matrices: the host camera record and the model transform turned into the
// `u_mvp` and `u_model` the cloud is drawn with.
//
// All matrices are 4x4 single precision for column vectors (p' = M * p) and glm::mat4 keeps them
// column-major, as GL wants them. Products are formed in single precision; the two projections are
// computed in double and stored as floats. Pure arithmetic: any thread may call these, though only
// the main loop does.
//
// The camera record and the transform come from control datagrams, decoded where they arrive
// (control/decode.h): a value that could not be used (a field of view of 0 or 180, a string where a
// number belongs, a vector of two numbers, NaN, a camera that is not an object) already holds that
// key's default and is described among the record's problems, which the derivation passes on in
// `FrameMatrices::problems`. The matrices it returns are always finite.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "base/camera.h"

namespace ovr {

// View matrix: rotation rows s, u, -f times a translation by -eye. A zero-length direction gives a
// zero row rather than a division by zero (eye == target, or `up` along the view direction).
glm::mat4 look_at(const glm::vec3& eye, const glm::vec3& target, const glm::vec3& up);

// `fov` in degrees: the vertical angle when `fov_is_height`, else the horizontal one. The aspect is
// floored at 1e-8. z_near/z_far rather than near/far: windef.h defines those two as macros.
glm::mat4 perspective(double fov, double aspect, double z_near, double z_far,
                      bool fov_is_height = true);

// `height` is the full visible height in world units; half height and half width floored at 1e-6.
glm::mat4 ortho(double height, double aspect, double z_near, double z_far);

// Right-handed rotations, angle in radians.
glm::mat4 rot_x(double a);
glm::mat4 rot_y(double a);
glm::mat4 rot_z(double a);

// T(tx, ty, tz) * rot_z(rz) * rot_y(ry) * rot_x(rx) * S(scale): scale first, then x, y, z
// rotations, then the translation.
glm::mat4 model_matrix(const ModelTransform& t);

// The camera used while no camera record is held: from (1.8 R, -1.8 R, 1.3 R) towards the origin,
// z up, perspective with a 45 degree vertical field of view.
HostCamera fallback_camera(double cloud_radius);

struct FrameMatrices {
    glm::mat4 mvp{1.0f};    // projection * view
    glm::mat4 model{1.0f};  // model_matrix(transform)
    glm::mat4 view{1.0f};
    glm::mat4 projection{1.0f};
    double z_near = 0, z_far = 0;
    // One sentence per unusable value, in the order met; empty for a sound record.
    std::vector<std::string> problems;
};

// The per-frame derivation. `camera` is the snapshot's camera record, or none for the fallback
// camera; (w, h) is the frame size, used for the aspect when the record has no viewport size.
// `problems` holds the camera's problems, then the transform's, plus one for a combination that
// overflows single precision (the fallback camera or the identity is then used).
FrameMatrices derive_frame_matrices(const std::optional<HostCamera>& camera, double cloud_radius,
                                    int w, int h, const ModelTransform& transform);

// The one log line for a derivation's problems: "Camera/transform warning: " followed by the
// problems joined with "; ". Empty when there are none.
std::string format_derivation_warning(const std::vector<std::string>& problems);

}  // namespace ovr
