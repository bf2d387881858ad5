#include "render/transforms.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "control/convert.h"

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

// A finite value that still fits a float once converted.
bool _fits_float(double v) {
    return std::isfinite(v) && std::fabs(v) <= std::numeric_limits<float>::max();
}

using Vec3d = std::array<double, 3>;

// The protocol's number rule (numbers and numeric strings), without the throw: empty when the
// value does not convert. May be NaN or infinite: callers check.
std::optional<double> _number(const Json& v) {
    if (v.is_number()) return v.as_double();
    if (!v.is_string()) return std::nullopt;
    try {
        return json_to_number(v);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::string _vec_text(const Vec3d& v) {
    return "[" + format_float(v[0]) + ", " + format_float(v[1]) + ", " + format_float(v[2]) + "]";
}

// Reads one camera vector: missing gives the default silently; anything but three finite numbers
// gives the default and a problem.
Vec3d _camera_vec(const Json& cam, std::string_view key, const Vec3d& fallback,
                  std::vector<std::string>& problems) {
    const Json* v = cam.find(key);
    if (!v) return fallback;
    if (v->is_array() && v->as_array().size() == 3) {
        Vec3d out{};
        bool ok = true;
        for (size_t i = 0; i < 3; ++i) {
            auto n = _number(v->as_array()[i]);
            if (!n || !_fits_float(*n)) {
                ok = false;
                break;
            }
            out[i] = *n;
        }
        if (ok) return out;
    }
    problems.push_back("camera key " + std::string(key) + ": " + v->to_text() +
                       " is not a vector of three finite numbers; using " + _vec_text(fallback));
    return fallback;
}

// Reads a number key whose default also covers null (and, for the viewport size, 0).
double _camera_number(const Json& cam, std::string_view key, double fallback, bool zero_is_missing,
                      const std::string& fallback_text, std::vector<std::string>& problems) {
    const Json* v = cam.find(key);
    if (!v || v->is_null()) return fallback;
    auto n = _number(*v);
    if (n && std::isfinite(*n)) return (zero_is_missing && *n == 0.0) ? fallback : *n;
    problems.push_back("camera key " + std::string(key) + ": " + v->to_text() +
                       " is not a finite number; using " + fallback_text);
    return fallback;
}

bool _camera_flag(const Json& cam, std::string_view key) {
    const Json* v = cam.find(key);
    return v ? v->truthy() : true;
}

struct CameraMatrices {
    glm::mat4 view, projection;
    double z_near, z_far;
};

CameraMatrices _camera_matrices(const Json& cam, int w, int h, std::vector<std::string>& problems) {
    const Vec3d eye = _camera_vec(cam, "eye", {0, 0, 10}, problems);
    const Vec3d target = _camera_vec(cam, "target", {0, 0, 0}, problems);
    const Vec3d up = _camera_vec(cam, "up", {0, 0, 1}, problems);
    auto to_f = [](const Vec3d& v) {
        return glm::vec3(static_cast<float>(v[0]), static_cast<float>(v[1]),
                         static_cast<float>(v[2]));
    };
    CameraMatrices out;
    out.view = look_at(to_f(eye), to_f(target), to_f(up));

    const double vw = _camera_number(cam, "vpwidth", w, true, "the frame width", problems);
    const double vh = _camera_number(cam, "vpheight", h, true, "the frame height", problems);
    const double aspect = vw / std::max(vh, 1.0);

    const double dx = eye[0] - target[0], dy = eye[1] - target[1], dz = eye[2] - target[2];
    const double dist = std::sqrt(dx * dx + dy * dy + dz * dz);
    out.z_near = std::max(dist / 10000.0, 0.001);
    out.z_far = std::max(dist * 10000.0, 10000.0);

    if (_camera_flag(cam, "perspective")) {
        double fov = 35.0;
        const Json* f = cam.find("fov");
        if (f && !f->is_null()) {
            auto n = _number(*f);
            // The cotangent of half the angle must exist and be positive: strictly between 0 and
            // 180 degrees, and not so small that the cotangent overflows a float.
            if (n && std::isfinite(*n) && *n > 0.0 && *n < 180.0 &&
                _fits_float(1.0 / std::tan(_radians(*n) / 2.0))) {
                fov = *n;
            } else {
                problems.push_back("camera key fov: " + f->to_text() +
                                   " is not a usable field of view; using 35.0");
            }
        }
        out.projection =
            perspective(fov, aspect, out.z_near, out.z_far, _camera_flag(cam, "fov_is_height"));
    } else {
        const double height = _camera_number(cam, "ortho_height", 10.0, false, "10.0", problems);
        out.projection = ortho(height, aspect, out.z_near, out.z_far);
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
    const glm::vec3 u = _cross(s, f);

    glm::mat4 rot(1.0f);
    for (int c = 0; c < 3; ++c) {
        rot[c][0] = s[c];
        rot[c][1] = u[c];
        rot[c][2] = -f[c];
    }
    glm::mat4 trans(1.0f);
    trans[3][0] = -eye.x;
    trans[3][1] = -eye.y;
    trans[3][2] = -eye.z;
    return rot * trans;
}

glm::mat4 perspective(double fov, double aspect, double z_near, double z_far, bool fov_is_height) {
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
    _set(m, 2, 2, (z_far + z_near) / (z_near - z_far));
    _set(m, 2, 3, (2.0 * z_far * z_near) / (z_near - z_far));
    _set(m, 3, 2, -1.0);
    return m;
}

glm::mat4 ortho(double height, double aspect, double z_near, double z_far) {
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
    return tr * rot_z(_radians(t.rz)) * rot_y(_radians(t.ry)) * rot_x(_radians(t.rx)) * sc;
}

ModelTransform parse_model_transform(const Json& transform, std::vector<std::string>& problems) {
    ModelTransform t;
    if (!transform.is_object()) {
        problems.push_back("transform: " + transform.to_text() +
                           " is not an object; using the identity transform");
        return t;
    }
    struct Key {
        std::string_view name;
        double* field;
    };
    const Key keys[] = {{"tx", &t.tx}, {"ty", &t.ty}, {"tz", &t.tz},      {"rx", &t.rx},
                        {"ry", &t.ry}, {"rz", &t.rz}, {"scale", &t.scale}};
    for (const Key& k : keys) {
        const Json* v = transform.find(k.name);
        if (!v) continue;
        auto n = _number(*v);
        if (n && _fits_float(*n)) {
            *k.field = *n;
        } else {
            problems.push_back("transform key " + std::string(k.name) + ": " + v->to_text() +
                               " is not a finite number; using " + format_float(*k.field));
        }
    }
    return t;
}

Json fallback_camera(double cloud_radius) {
    const double r = cloud_radius;
    auto vec = [](double x, double y, double z) {
        return Json::array({Json::number(x), Json::number(y), Json::number(z)});
    };
    return Json::object({{"eye", vec(1.8 * r, -1.8 * r, 1.3 * r)},
                         {"target", vec(0, 0, 0)},
                         {"up", vec(0, 0, 1)},
                         {"perspective", Json::boolean(true)},
                         {"fov", Json::number(45.0)}});
}

FrameMatrices derive_frame_matrices(const std::optional<Json>& camera, double cloud_radius, int w,
                                    int h, const Json& transform) {
    FrameMatrices out;
    const Json fallback = fallback_camera(cloud_radius);
    const Json* cam = &fallback;
    if (camera) {
        if (camera->is_object()) {
            cam = &*camera;
        } else {
            out.problems.push_back("camera: " + camera->to_text() +
                                   " is not an object; using the fallback camera");
        }
    }
    CameraMatrices cm = _camera_matrices(*cam, w, h, out.problems);
    glm::mat4 mvp = cm.projection * cm.view;
    if (!_finite(mvp)) {
        // Each value was usable on its own but together they overflow single precision (a view
        // direction of length 1e38, a viewport 1e30 pixels wide).
        out.problems.push_back(
            "camera: the record gives a view or projection that is not finite;"
            " using the fallback camera");
        std::vector<std::string> ignored;
        cm = _camera_matrices(fallback, w, h, ignored);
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

    out.model = model_matrix(parse_model_transform(transform, out.problems));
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
        if (i) out += "; ";
        out += problems[i];
    }
    return out;
}

}  // namespace ovr
