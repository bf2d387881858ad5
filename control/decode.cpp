/*
 * Turns the JSON records for the camera, the model transform and the margins into typed values,
 * describing what it could not use instead of failing. Camera and transform keys are decoded one
 * by one: a bad one keeps its default and adds a line to the problems. The viewport size and the
 * margins are whole or nothing, and one bad member zeroes the rest. The integer helpers report
 * errors by throwing, and the callers that build those two values catch them and store the
 * message.
 */
#include "control/decode.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"
#include "control/convert.h"

namespace ovr {
namespace {

using Vec3d = std::array<double, 3>;

// A finite value that still fits a float once converted.
bool _fits_float(double v) {
    // 1e39 is finite as a double but above the largest float, about 3.4e38, so it is refused.
    return std::isfinite(v) && std::fabs(v) <= std::numeric_limits<float>::max();
}

double _radians(double degrees) {
    return degrees * (3.14159265358979323846 / 180.0);
}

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

// One camera vector: missing keeps the default silently; anything but three finite numbers keeps
// the default and adds a problem.
void _camera_vec(const Json& cam, std::string_view key, Vec3d& out,
                 std::vector<std::string>& problems) {
    const Json* v = cam.find(key);
    if (!v) return;
    if (v->is_array() && v->as_array().size() == 3) {
        // Read into a local first, so that a bad later element cannot leave the vector half
        // changed: [1, 2, "x"] keeps the whole default.
        Vec3d read{};
        bool ok = true;
        for (size_t i = 0; i < 3; ++i) {
            auto n = _number(v->as_array()[i]);
            if (!n || !_fits_float(*n)) {
                ok = false;
                break;
            }
            read[i] = *n;
        }
        if (ok) {
            out = read;
            return;
        }
    }
    problems.push_back("camera key " + std::string(key) + ": " + v->to_text() +
                       " is not a vector of three finite numbers; using " + _vec_text(out));
}

// A number key whose default also covers null (and, for the viewport size, 0).
void _camera_number(const Json& cam, std::string_view key, double& out, bool zero_is_missing,
                    const std::string& fallback_text, std::vector<std::string>& problems) {
    const Json* v = cam.find(key);
    if (!v || v->is_null()) return;
    auto n = _number(*v);
    if (n && std::isfinite(*n)) {
        // With zero_is_missing, both 0 and "0" keep the default and add no problem, just as a
        // missing key does.
        if (!(zero_is_missing && *n == 0.0)) out = *n;
        return;
    }
    problems.push_back("camera key " + std::string(key) + ": " + v->to_text() +
                       " is not a finite number; using " + fallback_text);
}

bool _camera_flag(const Json& cam, std::string_view key) {
    // A missing key counts as true but null as false, and the string "false" is true because it is
    // not empty.
    const Json* v = cam.find(key);
    return v ? v->truthy() : true;
}

int _to_int(std::string_view name, const Json& value) {
    // The conversion cuts 2.9 to 2 and throws for what is no integer. 3000000000 passes it but
    // exceeds an int, so the range test below throws.
    const std::int64_t n = member_to_integer(name, value);
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
        throw Error(fmt::format("member '{}' out of range: {}", name, n));
    return static_cast<int>(n);
}

// vpwidth / vpheight as the placement reads them: 0 when the key is missing or false (null, 0, "").
int _viewport_extent(const Json& cam, std::string_view key) {
    const Json* v = cam.find(key);
    if (!v || !v->truthy()) return 0;
    return _to_int(key, *v);
}

ViewportSize _viewport_size(const Json& cam) {
    ViewportSize size;
    // find returns null on anything but an object, so without this test a wrong record would pass
    // for one that merely lacks a size.
    if (!cam.is_object()) {
        size.problem = fmt::format("camera record is not an object: {}", cam.to_text());
        return size;
    }
    try {
        size.w = _viewport_extent(cam, "vpwidth");
        size.h = _viewport_extent(cam, "vpheight");
    } catch (const Error& e) {
        // Also drops a width already read: 800 with a height of [1] gives 0 by 0 and the problem.
        size = ViewportSize{0, 0, e.what()};
    }
    return size;
}

}  // namespace

HostCamera decode_host_camera(const Json& record) {
    HostCamera cam;
    // The size is read twice, here as ints for the placement and below as doubles for the camera.
    // Each keeps its own problems, so a vpwidth of [1] is described in both.
    cam.viewport = _viewport_size(record);
    if (!record.is_object()) {
        cam.use_fallback = true;
        cam.problems.push_back("camera: " + record.to_text() +
                               " is not an object; using the fallback camera");
        return cam;
    }
    cam.empty = record.as_object().empty();
    _camera_vec(record, "eye", cam.eye, cam.problems);
    _camera_vec(record, "target", cam.target, cam.problems);
    _camera_vec(record, "up", cam.up, cam.problems);
    _camera_number(record, "vpwidth", cam.vpwidth, true, "the frame width", cam.problems);
    _camera_number(record, "vpheight", cam.vpheight, true, "the frame height", cam.problems);
    cam.perspective = _camera_flag(record, "perspective");
    cam.fov_is_height = _camera_flag(record, "fov_is_height");
    // Only the key of the chosen projection is read, so a bad fov in an orthographic record adds
    // no problem.
    if (cam.perspective) {
        const Json* f = record.find("fov");
        if (f && !f->is_null()) {
            // For 90 degrees the half angle is 45 and the cotangent 1, which passes. For 1e-40
            // degrees the cotangent is about 1e42, beyond a float, so the default stays.
            auto n = _number(*f);
            // The cotangent of half the angle must exist and be positive: strictly between 0 and
            // 180 degrees, and not so small that the cotangent overflows a float.
            if (n && std::isfinite(*n) && *n > 0.0 && *n < 180.0 &&
                _fits_float(1.0 / std::tan(_radians(*n) / 2.0))) {
                cam.fov = *n;
            } else {
                cam.problems.push_back("camera key fov: " + f->to_text() +
                                       " is not a usable field of view; using 35.0");
            }
        }
    } else {
        _camera_number(record, "ortho_height", cam.ortho_height, false, "10.0", cam.problems);
    }
    return cam;
}

ModelTransform decode_model_transform(const Json& transform) {
    ModelTransform t;
    if (!transform.is_object()) {
        t.problems.push_back("transform: " + transform.to_text() +
                             " is not an object; using the identity transform");
        return t;
    }
    struct Key {
        std::string_view name;
        double* field;
    };
    // The entries point into t, which already holds the defaults, so a key that is missing or bad
    // leaves its field as it is and the others are still read.
    const Key keys[] = {{"tx", &t.tx}, {"ty", &t.ty}, {"tz", &t.tz},      {"rx", &t.rx},
                        {"ry", &t.ry}, {"rz", &t.rz}, {"scale", &t.scale}};
    for (const Key& k : keys) {
        const Json* v = transform.find(k.name);
        if (!v) continue;
        // Unlike in _camera_number, null is not taken as missing here: it does not convert and
        // adds a problem.
        auto n = _number(*v);
        if (n && _fits_float(*n)) {
            *k.field = *n;
        } else {
            t.problems.push_back("transform key " + std::string(k.name) + ": " + v->to_text() +
                                 " is not a finite number; using " + format_float(*k.field));
        }
    }
    return t;
}

Margins decode_margins(const Json& margins) {
    Margins m;
    if (!margins.is_object()) {
        m.problem = fmt::format("margins is not an object: {}", margins.to_text());
        return m;
    }
    try {
        auto get = [&](std::string_view key) {
            const Json* v = margins.find(key);
            // Thrown only as far as the catch below, like the errors of _to_int, so the first bad
            // side ends the reading.
            if (!v) throw Error(fmt::format("margins has no '{}'", key));
            return _to_int(key, *v);
        };
        m.left = get("left");
        m.top = get("top");
        m.right = get("right");
        m.bottom = get("bottom");
    } catch (const Error& e) {
        // Replaces the whole value: with a left of 10 and no top, the 10 is dropped too and all
        // four sides are 0.
        m = Margins{0, 0, 0, 0, e.what()};
    }
    return m;
}

}  // namespace ovr
