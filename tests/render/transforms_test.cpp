/*
 * Checks the camera and model matrices on the CPU: first the view, projection and model builders
 * with hand-computed elements, then the derivation that combines them into one frame's matrices.
 * Most inputs are JSON text that goes through the control decoders first, so a derivation test
 * covers decoding, defaults and matrix arithmetic together. Input that cannot be used is expected
 * to come back as a default plus an entry in a problems list, not as an exception. The fallback
 * tests compare the result with that of an equivalent sound record instead of spelling out the
 * elements.
 */
#include "render/transforms.h"

#include <cmath>

#include <gtest/gtest.h>
#include <glm/vec4.hpp>

#include "control/decode.h"

namespace ovr {
namespace {

// Used to recompute focal factors independently: degrees * kPi / 360 is half the angle in radians.
constexpr double kPi = 3.14159265358979323846;

// (row, column) as the formulas are written; glm stores [column][row].
float at(const glm::mat4& m, int row, int col) {
    return m[col][row];
}

// Drops w without dividing by it, so this suits view and model matrices, whose last row is 0 0 0
// 1. A projected point has to be divided by w separately, as the orthographic test does.
glm::vec3 apply(const glm::mat4& m, glm::vec3 p) {
    const glm::vec4 r = m * glm::vec4(p, 1.0f);
    return {r.x, r.y, r.z};
}

bool all_finite(const glm::mat4& m) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            if (!std::isfinite(m[c][r])) return false;
    return true;
}

// The records as the control listener decodes them from a datagram's JSON.
ModelTransform transform_of(const char* json) {
    return decode_model_transform(Json::parse(json));
}

// The defaults give an 800 x 600 frame and an empty transform record, so a test spells out only
// what it varies. The fixed 1.0 is the argument that the fallback camera test raises to 10 to move
// the eye.
FrameMatrices derive(const char* camera_json, int w = 800, int h = 600,
                     const char* transform_json = "{}") {
    return derive_frame_matrices(decode_host_camera(Json::parse(camera_json)), 1.0, w, h,
                                 transform_of(transform_json));
}

// Compares exactly, without a tolerance, so both matrices must come from the same arithmetic on
// the same values. A NaN on either side fails too, since NaN equals nothing.
void expect_same(const glm::mat4& a, const glm::mat4& b) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) EXPECT_EQ(a[c][r], b[c][r]) << "row " << r << " col " << c;
}

TEST(LookAt, MapsEyeToOriginAndTargetDownNegativeZ) {
    // The eye is 5 units from the target along -z, hence the expected view depth of -5.
    const glm::mat4 v = look_at({3, 4, 5}, {3, 4, 0}, {0, 1, 0});
    const glm::vec3 e = apply(v, {3, 4, 5});
    const glm::vec3 t = apply(v, {3, 4, 0});
    EXPECT_NEAR(glm::length(e), 0.0f, 1e-6f);
    EXPECT_NEAR(t.z, -5.0f, 1e-6f);
    EXPECT_NEAR(apply(v, {4, 4, 0}).x, 1.0f, 1e-6f);  // world +x is screen right
    EXPECT_NEAR(apply(v, {3, 5, 0}).y, 1.0f, 1e-6f);  // world +y is screen up
}

TEST(LookAt, DegenerateDirectionsGiveZeroRowsNotErrors) {
    // Eye on the target: every rotation row is zero.
    const glm::mat4 same = look_at({1, 2, 3}, {1, 2, 3}, {0, 0, 1});
    // All four columns are checked, so the translation must vanish along with the rotation. Row 3
    // is left out because it keeps its 1.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(at(same, r, c), 0.0f) << r << "," << c;
    EXPECT_TRUE(all_finite(same));

    // Up along the view direction: s and u vanish, the -f row survives.
    const glm::mat4 parallel = look_at({0, 0, 10}, {0, 0, 0}, {0, 0, 1});
    // Here f = (0, 0, -1) and up = (0, 0, 1), so their cross product s is zero, and u, built from
    // s, is zero as well. Row 2 holds -f = (0, 0, 1), which gives the 1 expected at (2, 2).
    EXPECT_TRUE(all_finite(parallel));
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(at(parallel, 0, c), 0.0f);
        EXPECT_EQ(at(parallel, 1, c), 0.0f);
    }
    EXPECT_EQ(at(parallel, 2, 2), 1.0f);
}

TEST(Projection, PerspectiveElements) {
    // With false the 90 degrees span the width: f = 1 / tan(45) = 1 goes to x, and y gets f *
    // aspect = 2. The depth row is (far + near) / (near - far) = 101 / -99 and 2 * far * near /
    // (near - far) = 200 / -99.
    const glm::mat4 p = perspective(90.0, 2.0, 1.0, 100.0, false);
    EXPECT_NEAR(at(p, 0, 0), 1.0f, 1e-6f);
    EXPECT_NEAR(at(p, 1, 1), 2.0f, 1e-6f);
    EXPECT_FLOAT_EQ(at(p, 2, 2), static_cast<float>(101.0 / -99.0));
    EXPECT_FLOAT_EQ(at(p, 2, 3), static_cast<float>(200.0 / -99.0));
    // The -1 here and the 0 at (3, 3) make clip w equal to minus the view z, which is what the
    // perspective divide relies on.
    EXPECT_EQ(at(p, 3, 2), -1.0f);
    EXPECT_EQ(at(p, 3, 3), 0.0f);

    // The same angle now spans the height, so y gets f = 1 and x gets f / aspect = 0.5.
    const glm::mat4 v = perspective(90.0, 2.0, 1.0, 100.0);  // vertical by default
    EXPECT_NEAR(at(v, 0, 0), 0.5f, 1e-6f);
    EXPECT_NEAR(at(v, 1, 1), 1.0f, 1e-6f);
}

TEST(Projection, OrthoElementsAndFloors) {
    // Height 10 at aspect 2 is 20 wide, so the scales are 2 / 20 and 2 / 10. Depth is -2 / (101 -
    // 1) = -0.02 with offset -(101 + 1) / 100 = -1.02.
    const glm::mat4 o = ortho(10.0, 2.0, 1.0, 101.0);
    EXPECT_FLOAT_EQ(at(o, 0, 0), 0.1f);
    EXPECT_FLOAT_EQ(at(o, 1, 1), 0.2f);
    EXPECT_FLOAT_EQ(at(o, 2, 2), -0.02f);
    EXPECT_FLOAT_EQ(at(o, 2, 3), -1.02f);
    EXPECT_EQ(at(o, 3, 3), 1.0f);
    // Zero height and aspect would divide by zero; a scale of 1e6 corresponds to a half extent
    // held at 1e-6.
    const glm::mat4 flat = ortho(0.0, 0.0, 1.0, 2.0);
    EXPECT_FLOAT_EQ(at(flat, 0, 0), 1e6f);
    EXPECT_FLOAT_EQ(at(flat, 1, 1), 1e6f);
}

TEST(ModelMatrix, PlacesCloudPoints) {
    struct Case {
        const char* transform;
        glm::vec3 in, out;
    };
    // The combined case pins the order: (0, 1, 0) scales to (0, 3, 0), the x rotation takes it to
    // (0, 0, 3), the z rotation leaves it there, and tz adds 5 to give 8. Rotating about z first
    // would end on the x axis, and scaling after the translation would give 18.
    const Case cases[] = {
        {R"({"rz": 90})", {1, 0, 0}, {0, 1, 0}},
        {R"({"scale": 2, "tx": 1})", {1, 0, 0}, {3, 0, 0}},
        {R"({"rx": 90})", {0, 1, 0}, {0, 0, 1}},
        {R"({"ry": 90})", {0, 0, 1}, {1, 0, 0}},
        // Scale, then x, then z rotation, then translation.
        {R"({"rx": 90, "rz": 90, "scale": 3, "tz": 5})", {0, 1, 0}, {0, 0, 8}},
        {R"({})", {1, 2, 3}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        const ModelTransform t = transform_of(c.transform);
        const glm::mat4 m = model_matrix(t);
        const glm::vec3 got = apply(m, c.in);
        // An empty list shows that the values were really accepted and not replaced by defaults.
        EXPECT_TRUE(t.problems.empty()) << c.transform;
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], c.out[i], 1e-5f) << c.transform << " " << i;
    }
}

TEST(FrameDerivation, ViewportSizeFromRecordOrFrame) {
    // Missing, null and 0 all fall back to the frame; the aspect is the host viewport's.
    for (const char* cam : {R"({})", R"({"vpwidth": null, "vpheight": 0})"}) {
        const FrameMatrices m = derive(cam, 800, 400);
        // 35 degrees is the default field of view, taken vertically. The 800 x 400 frame has
        // aspect 2, so x gets half of f.
        const double f = 1.0 / std::tan(35.0 * kPi / 360.0);
        EXPECT_FLOAT_EQ(at(m.projection, 0, 0), static_cast<float>(f / 2.0)) << cam;
        EXPECT_FLOAT_EQ(at(m.projection, 1, 1), static_cast<float>(f)) << cam;
    }
    // A square host viewport wins over the 2:1 frame, so both scales are equal.
    const FrameMatrices host = derive(R"({"vpwidth": 300, "vpheight": 300})", 800, 400);
    EXPECT_FLOAT_EQ(at(host.projection, 0, 0), at(host.projection, 1, 1));
}

TEST(FrameDerivation, NearFarFromDistance) {
    // With eye and target together the distance is 0, which would collapse both planes onto the
    // eye; fixed values take over.
    const FrameMatrices same = derive(R"({"eye": [1, 1, 1], "target": [1, 1, 1]})");
    EXPECT_EQ(same.z_near, 0.001);
    EXPECT_EQ(same.z_far, 10000.0);
    EXPECT_TRUE(all_finite(same.mvp));
    EXPECT_TRUE(same.problems.empty());

    // At distance 50 the planes are 50 / 10000 and 50 * 10000.
    const FrameMatrices far = derive(R"({"eye": [0, 0, 50], "target": [0, 0, 0]})");
    EXPECT_DOUBLE_EQ(far.z_near, 0.005);
    EXPECT_DOUBLE_EQ(far.z_far, 500000.0);
}

TEST(FrameDerivation, OrthographicDefaultsToTenUnitsHigh) {
    // The record must name up: the default up [0, 0, 1] lies along the view from the default eye
    // [0, 0, 10], which would zero the view's x and y rows.
    const FrameMatrices m =
        derive(R"({"perspective": false, "up": [0, 1, 0], "vpwidth": 200, "vpheight": 100})");
    EXPECT_FLOAT_EQ(at(m.projection, 1, 1), 0.2f);
    EXPECT_FLOAT_EQ(at(m.projection, 0, 0), 0.1f);
    // A point 5 units above the target sits on the top edge.
    const glm::vec4 clip = m.mvp * glm::vec4(0, 5, 0, 1);
    EXPECT_NEAR(clip.y / clip.w, 1.0f, 1e-5f);
}

TEST(FrameDerivation, FallbackCameraIgnoresWhereTheCloudWasAligned) {
    const FrameMatrices fb = derive_frame_matrices(std::nullopt, 1.0, 640, 480, ModelTransform{});
    EXPECT_TRUE(fb.problems.empty());
    // The fallback camera written out as a record. It has no viewport size, so both sides take
    // their aspect from the 640 x 480 frame.
    const FrameMatrices spelled = derive(
        R"({"eye": [1.8, -1.8, 1.3], "target": [0, 0, 0], "up": [0, 0, 1], "fov": 45})", 640, 480);
    expect_same(fb.mvp, spelled.mvp);
    const double f = 1.0 / std::tan(45.0 * kPi / 360.0);
    EXPECT_FLOAT_EQ(at(fb.projection, 1, 1), static_cast<float>(f));
    EXPECT_NEAR(glm::length(apply(fb.view, {1.8f, -1.8f, 1.3f})), 0.0f, 1e-6f);

    // Ten times the size puts the eye ten times as far out in the same direction.
    const FrameMatrices big = derive_frame_matrices(std::nullopt, 10.0, 640, 480, ModelTransform{});
    EXPECT_NEAR(glm::length(apply(big.view, {18.0f, -18.0f, 13.0f})), 0.0f, 1e-5f);
}

TEST(FrameDerivation, NumericStringsCountAsNumbers) {
    // None of these values is a default (35 and [0, 0, 10]), so a silently rejected string would
    // change the matrix. The spaces around 9 must be tolerated.
    const FrameMatrices s = derive(R"({"fov": "45", "eye": ["0", "1", " 9 "]})");
    const FrameMatrices n = derive(R"({"fov": 45, "eye": [0, 1, 9]})");
    EXPECT_TRUE(s.problems.empty());
    expect_same(s.mvp, n.mvp);
}

// A record value the derivation cannot use falls back to that key's default, is reported, and
// never produces a NaN or infinity.
TEST(FrameDerivation, BadValuesFallBackPerKeyWithOneProblemEach) {
    struct Case {
        const char* camera;  // nullptr: no camera record
        const char* transform;
        const char* same_as_camera;  // the sound record it must equal; nullptr: the fallback camera
        const char* same_as_transform;
        const char* problem;  // the one problem, whole
    };
    // A bad key costs only that key, while a record that is no object, or whose matrices overflow,
    // is replaced whole. Single precision ends near 3.4e38: 1e39 already fails as a component,
    // whereas 3e38 and -3e38 pass and then differ by 6e38. Likewise a vpwidth of 1e300 is a finite
    // number, but with a horizontal field of view the aspect multiplies the y scale and overflows
    // it. The boolean true does not count as the number 1.
    const Case cases[] = {
        {R"({"fov": 0})", "{}", "{}", "{}",
         "camera key fov: 0 is not a usable field of view; using 35.0"},
        {R"({"fov": 180})", "{}", "{}", "{}",
         "camera key fov: 180 is not a usable field of view; using 35.0"},
        {R"({"fov": -20})", "{}", "{}", "{}",
         "camera key fov: -20 is not a usable field of view; using 35.0"},
        {R"({"fov": 1e-300})", "{}", "{}", "{}",
         "camera key fov: 1e-300 is not a usable field of view; using 35.0"},
        {R"({"fov": "wide"})", "{}", "{}", "{}",
         "camera key fov: \"wide\" is not a usable field of view; using 35.0"},
        {R"({"fov": NaN})", "{}", "{}", "{}",
         "camera key fov: nan is not a usable field of view; using 35.0"},
        {R"({"eye": null})", "{}", "{}", "{}",
         "camera key eye: null is not a vector of three finite numbers; using [0.0, 0.0, 10.0]"},
        {R"({"eye": [1, 2]})", "{}", "{}", "{}",
         "camera key eye: [1, 2] is not a vector of three finite numbers; using [0.0, 0.0, 10.0]"},
        {R"({"target": [1, 2, 3, 4]})", "{}", "{}", "{}",
         "camera key target: [1, 2, 3, 4] is not a vector of three finite numbers; using [0.0, "
         "0.0, 0.0]"},
        {R"({"up": [0, "y", 1]})", "{}", "{}", "{}",
         "camera key up: [0, \"y\", 1] is not a vector of three finite numbers; using [0.0, 0.0, "
         "1.0]"},
        {R"({"up": [0, 0, Infinity]})", "{}", "{}", "{}",
         "camera key up: [0, 0, inf] is not a vector of three finite numbers; using [0.0, 0.0, "
         "1.0]"},
        {R"({"eye": [1e39, 0, 0]})", "{}", "{}", "{}",
         "camera key eye: [1e+39, 0, 0] is not a vector of three finite numbers; using [0.0, 0.0, "
         "10.0]"},
        {R"({"eye": {"x": 1}})", "{}", "{}", "{}",
         "camera key eye: {\"x\": 1} is not a vector of three finite numbers; using [0.0, 0.0, "
         "10.0]"},
        {R"({"vpwidth": "wide"})", "{}", "{}", "{}",
         "camera key vpwidth: \"wide\" is not a finite number; using the frame width"},
        {R"({"vpheight": -Infinity})", "{}", "{}", "{}",
         "camera key vpheight: -inf is not a finite number; using the frame height"},
        {R"({"perspective": false, "ortho_height": true})", "{}", R"({"perspective": false})", "{}",
         "camera key ortho_height: true is not a finite number; using 10.0"},
        {"5", "{}", nullptr, "{}", "camera: 5 is not an object; using the fallback camera"},
        {"[1, 2, 3]", "{}", nullptr, "{}",
         "camera: [1, 2, 3] is not an object; using the fallback camera"},
        // Usable one by one, but the direction overflows single precision.
        {R"({"eye": [3e38, 0, 0], "target": [-3e38, 0, 0]})", "{}", nullptr, "{}",
         "camera: the record gives a view or projection that is not finite; using the fallback "
         "camera"},
        {R"({"fov": 90, "fov_is_height": false, "vpwidth": 1e300})", "{}", nullptr, "{}",
         "camera: the record gives a view or projection that is not finite; using the fallback "
         "camera"},
        {"{}", "null", "{}", "{}",
         "transform: null is not an object; using the identity transform"},
        {"{}", "\"x\"", "{}", "{}",
         "transform: \"x\" is not an object; using the identity transform"},
        {"{}", R"({"tx": null, "ty": 2})", "{}", R"({"ty": 2})",
         "transform key tx: null is not a finite number; using 0.0"},
        {"{}", R"({"scale": NaN})", "{}", "{}",
         "transform key scale: nan is not a finite number; using 1.0"},
        {"{}", R"({"rz": "quarter"})", "{}", "{}",
         "transform key rz: \"quarter\" is not a finite number; using 0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.camera) + " / " + c.transform);
        const FrameMatrices bad = derive(c.camera, 800, 600, c.transform);
        // The fallback branch passes the same 1.0 as derive does, otherwise the two eyes would
        // differ.
        const FrameMatrices good = c.same_as_camera
                                       ? derive(c.same_as_camera, 800, 600, c.same_as_transform)
                                       : derive_frame_matrices(std::nullopt, 1.0, 800, 600,
                                                               transform_of(c.same_as_transform));
        // Must stop the test on failure, because the next check indexes the first entry.
        ASSERT_EQ(bad.problems.size(), 1u);
        EXPECT_EQ(bad.problems[0], c.problem);
        EXPECT_TRUE(all_finite(bad.mvp));
        EXPECT_TRUE(all_finite(bad.model));
        expect_same(bad.mvp, good.mvp);
        // Compared separately because the default camera looks along its own up vector: the x and
        // y rows of its view are zero, so tx, ty or rz would leave no trace in mvp.
        expect_same(bad.model, good.model);
    }
}

TEST(FrameDerivation, SeveralProblemsMakeOneWarningLine) {
    // The record names fov before up, yet up is reported first: the order follows the derivation,
    // with vectors before the field of view and the transform last.
    const FrameMatrices m = derive(R"({"fov": 0, "up": null})", 800, 600, R"({"tx": "a"})");
    ASSERT_EQ(m.problems.size(), 3u);
    const std::string line = format_derivation_warning(m.problems);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line,
              "Camera/transform warning: camera key up: null is not a vector of three finite "
              "numbers; using [0.0, 0.0, 1.0]; camera key fov: 0 is not a usable field of view; "
              "using 35.0; transform key tx: \"a\" is not a finite number; using 0.0");
    // No problems give an empty string, without the prefix.
    EXPECT_EQ(format_derivation_warning({}), "");
}

}  // namespace
}  // namespace ovr
