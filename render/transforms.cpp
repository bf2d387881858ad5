/*
 * Turns a camera record and a model transform into the matrices for one frame.
 * derive_frame_matrices chooses the record or the fallback camera, builds view and projection
 * through _camera_matrices, and multiplies them. Inputs are doubles but the matrices hold floats,
 * so values that are fine alone can overflow once stored or multiplied; the finite checks
 * therefore run on the results. A bad camera product is replaced first by the fallback camera and
 * then by the identity, while the model matrix is checked separately. No state is kept between
 * calls.
 */
#include "render/transforms.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace ovr {
namespace {

constexpr double kPi = 3.14159265358979323846;

double _radians(double degrees) {
    return degrees * (kPi / 180.0);
}

// glm indexes [column][row]; the formulas here are written by (row, column).
void _set(glm::mat4& m, int row, int col, double v) {
    m[col][row] = static_cast<float>(v);
}

// perspective starts from zero rather than the identity because its bottom-right element must be
// 0.
glm::mat4 _zero() {
    return glm::mat4(0.0f);
}

float _length(const glm::vec3& v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

glm::vec3 _cross(const glm::vec3& a, const glm::vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

bool _finite(const glm::mat4& m) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            if (!std::isfinite(m[c][r])) return false;
    return true;
}

struct CameraMatrices {
    glm::mat4 view, projection;
    double z_near, z_far;
};

glm::vec3 _to_f(const std::array<double, 3>& v) {
    return glm::vec3(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
}

CameraMatrices _camera_matrices(const HostCamera& cam, int w, int h) {
    CameraMatrices out;
    out.view = look_at(_to_f(cam.eye), _to_f(cam.target), _to_f(cam.up));

    // A viewport size of 0 counts as not given, and each dimension falls back to the frame size on
    // its own.
    const double vw = cam.vpwidth != 0.0 ? cam.vpwidth : w;
    const double vh = cam.vpheight != 0.0 ? cam.vpheight : h;
    const double aspect = vw / std::max(vh, 1.0);

    const double dx = cam.eye[0] - cam.target[0], dy = cam.eye[1] - cam.target[1],
                 dz = cam.eye[2] - cam.target[2];
    const double dist = std::sqrt(dx * dx + dy * dy + dz * dz);
    // The depth range scales with the viewing distance: 100 gives 0.01 to 1000000. The floors take
    // over up close: a distance of 0 gives 0.001 to 10000, so near and far never coincide and the
    // projection divisors stay non-zero.
    out.z_near = std::max(dist / 10000.0, 0.001);
    out.z_far = std::max(dist * 10000.0, 10000.0);

    if (cam.perspective) {
        out.projection = perspective(cam.fov, aspect, out.z_near, out.z_far, cam.fov_is_height);
    } else {
        out.projection = ortho(cam.ortho_height, aspect, out.z_near, out.z_far);
    }
    return out;
}

}  // namespace

glm::mat4 look_at(const glm::vec3& eye, const glm::vec3& target, const glm::vec3& up) {
    glm::vec3 f = target - eye;
    f /= std::max(_length(f), 1e-8f);
    const glm::vec3 u0 = up / std::max(_length(up), 1e-8f);
    glm::vec3 s = _cross(f, u0);
    s /= std::max(_length(s), 1e-8f);
    // Recomputing up from s and f makes the axes perpendicular even when the given `up` is tilted.
    // Both are unit length and at right angles, so no further normalising is needed.
    const glm::vec3 u = _cross(s, f);

    glm::mat4 rot(1.0f);
    for (int c = 0; c < 3; ++c) {
        rot[c][0] = s[c];
        rot[c][1] = u[c];
        // The view direction is negated because the camera looks along negative z in view space.
        rot[c][2] = -f[c];
    }
    glm::mat4 trans(1.0f);
    trans[3][0] = -eye.x;
    trans[3][1] = -eye.y;
    trans[3][2] = -eye.z;
    // The translation applies first and moves the eye to the origin, so the rotation turns about
    // the eye.
    return rot * trans;
}

glm::mat4 perspective(double fov, double aspect, double z_near, double z_far, bool fov_is_height) {
    // A 90 degree angle gives f = 1. At aspect 2 the x and y scales are then 0.5 and 1 for a
    // vertical angle, or 1 and 2 for a horizontal one.
    const double f = 1.0 / std::tan(_radians(fov) / 2.0);
    const double a = std::max(aspect, 1e-8);
    glm::mat4 m = _zero();
    if (fov_is_height) {
        _set(m, 0, 0, f / a);
        _set(m, 1, 1, f);
    } else {
        _set(m, 0, 0, f);
        _set(m, 1, 1, f * a);
    }
    // Together with the next two entries this maps view z = -z_near to -1 and z = -z_far to 1
    // after the divide by w. For near 1 and far 3 the entries are -2 and -3: z = -3 gives 6 - 3 =
    // 3, divided by w = 3.
    _set(m, 2, 2, (z_far + z_near) / (z_near - z_far));
    _set(m, 2, 3, (2.0 * z_far * z_near) / (z_near - z_far));
    _set(m, 3, 2, -1.0);
    return m;
}

glm::mat4 ortho(double height, double aspect, double z_near, double z_far) {
    // A height of 10 at aspect 2 gives half sizes 5 and 10, hence scales 0.2 in y and 0.1 in x.
    const double half_h = std::max(height / 2.0, 1e-6);
    const double half_w = std::max(half_h * aspect, 1e-6);
    glm::mat4 m(1.0f);
    _set(m, 0, 0, 1.0 / half_w);
    _set(m, 1, 1, 1.0 / half_h);
    _set(m, 2, 2, -2.0 / (z_far - z_near));
    _set(m, 2, 3, -(z_far + z_near) / (z_far - z_near));
    return m;
}

glm::mat4 rot_x(double a) {
    const double c = std::cos(a), s = std::sin(a);
    glm::mat4 m(1.0f);
    _set(m, 1, 1, c);
    _set(m, 1, 2, -s);
    _set(m, 2, 1, s);
    _set(m, 2, 2, c);
    return m;
}

// The sine signs are mirrored compared with rot_x and rot_z because a positive turn about y
// carries +z towards +x.
glm::mat4 rot_y(double a) {
    const double c = std::cos(a), s = std::sin(a);
    glm::mat4 m(1.0f);
    _set(m, 0, 0, c);
    _set(m, 0, 2, s);
    _set(m, 2, 0, -s);
    _set(m, 2, 2, c);
    return m;
}

glm::mat4 rot_z(double a) {
    const double c = std::cos(a), s = std::sin(a);
    glm::mat4 m(1.0f);
    _set(m, 0, 0, c);
    _set(m, 0, 1, -s);
    _set(m, 1, 0, s);
    _set(m, 1, 1, c);
    return m;
}

glm::mat4 model_matrix(const ModelTransform& t) {
    glm::mat4 tr(1.0f);
    _set(tr, 0, 3, t.tx);
    _set(tr, 1, 3, t.ty);
    _set(tr, 2, 3, t.tz);
    glm::mat4 sc(1.0f);
    _set(sc, 0, 0, t.scale);
    _set(sc, 1, 1, t.scale);
    _set(sc, 2, 2, t.scale);
    // With scale 2, rz = 90 and tx = 5, the point (1, 0, 0) goes to (2, 0, 0), then (0, 2, 0),
    // then (5, 2, 0): the translation is neither scaled nor rotated.
    return tr * rot_z(_radians(t.rz)) * rot_y(_radians(t.ry)) * rot_x(_radians(t.rx)) * sc;
}

HostCamera fallback_camera(double cloud_radius) {
    const double r = cloud_radius;
    HostCamera cam;
    // The eye sits about 2.86 R from the origin. A sphere of radius R there needs about 2.61 R to
    // fit a 45 degree angle, so it fits with a small margin.
    cam.eye = {1.8 * r, -1.8 * r, 1.3 * r};
    cam.target = {0.0, 0.0, 0.0};
    cam.up = {0.0, 0.0, 1.0};
    cam.perspective = true;
    cam.fov = 45.0;
    return cam;
}

FrameMatrices derive_frame_matrices(const std::optional<HostCamera>& camera, double cloud_radius,
                                    int w, int h, const ModelTransform& transform) {
    FrameMatrices out;
    const HostCamera fallback = fallback_camera(cloud_radius);
    const HostCamera* cam = &fallback;
    if (camera) {
        // Copied even when the record asks for the fallback, so its problems are still reported.
        out.problems = camera->problems;
        if (!camera->use_fallback) cam = &*camera;
    }
    CameraMatrices cm = _camera_matrices(*cam, w, h);
    glm::mat4 mvp = cm.projection * cm.view;
    if (!_finite(mvp)) {
        // Each value was usable on its own but together they overflow single precision (a view
        // direction of length 1e38, a viewport 1e30 pixels wide).
        out.problems.push_back(
            "camera: the record gives a view or projection that is not finite;"
            " using the fallback camera");
        // Replaces the whole set, so the depth range returned belongs to the same camera as the
        // matrices.
        cm = _camera_matrices(fallback, w, h);
        mvp = cm.projection * cm.view;
        if (!_finite(mvp)) {  // only for a non-finite cloud radius; never draw NaN
            cm = {glm::mat4(1.0f), glm::mat4(1.0f), 0.001, 10000.0};
            mvp = glm::mat4(1.0f);
        }
    }
    out.view = cm.view;
    out.projection = cm.projection;
    out.z_near = cm.z_near;
    out.z_far = cm.z_far;
    out.mvp = mvp;

    out.problems.insert(out.problems.end(), transform.problems.begin(), transform.problems.end());
    out.model = model_matrix(transform);
    // Judged apart from the camera, so a bad transform leaves a good view in place.
    if (!_finite(out.model)) {
        out.problems.push_back(
            "transform: the model matrix is not finite; using the identity transform");
        out.model = glm::mat4(1.0f);
    }
    return out;
}

std::string format_derivation_warning(const std::vector<std::string>& problems) {
    if (problems.empty()) return {};
    std::string out = "Camera/transform warning: ";
    for (size_t i = 0; i < problems.size(); ++i) {
        // Puts the separator before every problem but the first: "a" and "b" end as "a; b".
        if (i) out += "; ";
        out += problems[i];
    }
    return out;
}

}  // namespace ovr
