// Finalisation: non-finite rows, colour scaling, recentring, thinning, radius and the log lines.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"
#include "cloud/finalize.h"
#include "cloud/ply.h"
#include "ply_fixtures.h"
#include "tests/support/heap_meter.h"

namespace ovr {
namespace {

using test::capture_log;

// NaN compares unequal to itself, so results that may hold it are checked with std::isnan or byte
// by byte. INF also serves as the start value when LargeCloudMatchesTheRule looks for bounds.
const float NaN = std::numeric_limits<float>::quiet_NaN();
const float INF = std::numeric_limits<float>::infinity();

// A cloud whose point i is at (i, 0, 0), with 8-bit colours (i, 0, 0) when asked for.
ArrayCloud line_cloud(int n, bool colours) {
    // The colour is built even when it is then left out. A cast to 8 bits wraps above 255, so with
    // colours n should stay at 256 or less for red to identify the point; the tests use 10 points.
    std::vector<float> xyz;
    std::vector<std::uint8_t> rgb;
    for (int i = 0; i < n; ++i) {
        xyz.insert(xyz.end(), {static_cast<float>(i), 0.0f, 0.0f});
        rgb.insert(rgb.end(), {static_cast<std::uint8_t>(i), 0, 0});
    }
    if (!colours) return ArrayCloud(std::move(xyz), std::monostate{});
    return ArrayCloud(std::move(xyz), std::move(rgb));
}

// Runs the finalisation with its log lines captured and dropped, for tests that look at the result
// alone. The "PLY" tag shows up in log lines and error texts.
LoadedCloud quiet_finalize(const RawCloud& raw, std::int64_t budget,
                           const OptionalCenter& target = std::nullopt) {
    LoadedCloud out;
    capture_log([&] { out = _finalize_cloud(raw, budget, target, "PLY"); });
    return out;
}

// The file positions of the kept rows (the line cloud is centred by a shift of -(n-1)/2).
std::vector<float> kept_x(const LoadedCloud& c, float shift) {
    std::vector<float> x;
    // A finished row is six floats, x y z r g b, so point i starts at 6 * i. Taking the shift away
    // again turns a centred x into the input x, which in a line cloud is also the point's index.
    // The shift of -4.5 for ten points is exact in binary, so the comparison can be exact.
    for (std::size_t i = 0; i < c.cloud.size(); ++i) x.push_back(c.cloud.rows[6 * i] - shift);
    return x;
}

// One scale for all colours, chosen by the largest of them; the values come in rows of three
// (a case's last value repeated to fill its last row).
TEST(FinalizeCloud, ColourScaleFollowsTheLargestValue) {
    struct Case {
        const char* name;
        std::vector<float> in, out;
    };
    // Three scales are told apart by the largest value: up to 1.5 is left as it is, up to 255 is
    // divided by 255, anything larger by 65535. Clamping to 0..1 comes after scaling. For {INF, 3}
    // the largest is infinite, so the divisor is 65535: INF stays infinite and clamps to 1, while
    // 3 becomes 3/65535.
    const Case cases[] = {
        {"8-bit", {0, 51, 255}, {0, 0.2f, 1}},
        {"just above 1.5", {1.6f, 0.0f}, {1.6f / 255.0f, 0}},
        {"16-bit", {0, 256, 65535}, {0, 256.0f / 65535.0f, 1}},
        {"at most 1.5 stays, then clamps", {0.5f, 1.2f}, {0.5f, 1.0f}},
        {"exactly 1.5 is not scaled", {1.5f, 1.0f}, {1.0f, 1.0f}},
        {"exactly 255 is 8-bit", {255, 1}, {1, 1.0f / 255.0f}},
        {"negative clamps to 0", {-5, 100}, {0, 100.0f / 255.0f}},
        {"NaN ignored for the scale and kept", {NaN, 100}, {NaN, 100.0f / 255.0f}},
        {"all NaN: taken as 0..1", {NaN, NaN}, {NaN, NaN}},
        {"infinity counts when a value is finite", {INF, 3}, {1, 3.0f / 65535.0f}},
        {"no finite value: taken as 0..1", {INF, -INF, NaN}, {1, 0, NaN}},
        {"over several rows",
         {0, 1, 2, 3, 300, 4, 5},
         {0, 1 / 65535.0f, 2 / 65535.0f, 3 / 65535.0f, 300 / 65535.0f, 4 / 65535.0f, 5 / 65535.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Repeating a value that is already there cannot change the largest one, so the padding
        // leaves the choice of scale alone: {1.6, 0} becomes {1.6, 0, 0} and is still divided by
        // 255.
        std::vector<float> colours = c.in;
        while (colours.size() % 3 != 0) colours.push_back(c.in.back());
        const std::size_t rows = colours.size() / 3;
        std::vector<float> xyz;
        for (std::size_t i = 0; i < rows; ++i) xyz.insert(xyz.end(), {float(i), 0.0f, 0.0f});
        // A budget of 0 means no thinning, so the rows come out in input order and can be indexed
        // directly below.
        const LoadedCloud got = quiet_finalize(ArrayCloud(std::move(xyz), std::move(colours)), 0);
        // This has to stop the test on a mismatch, because the loop below indexes rows by the
        // expected count.
        ASSERT_EQ(got.cloud.size(), rows);
        // Runs over the expected values, so the padding is not compared. Value i sits in row i /
        // 3, channel i % 3, behind the three coordinates: i = 4 is green of row 1, at index 6 + 3
        // + 1 = 10.
        for (std::size_t i = 0; i < c.out.size(); ++i) {
            const float v = got.cloud.rows[6 * (i / 3) + 3 + i % 3];
            if (std::isnan(c.out[i])) {
                EXPECT_TRUE(std::isnan(v)) << i;
            } else {
                EXPECT_EQ(v, c.out[i]) << i;
            }
        }
    }
}

TEST(FinalizeCloud, ThinningBudget) {
    struct Case {
        std::int64_t budget;
        std::vector<float> kept;
    };
    // Kept row i of a thinned cloud is floor(i * count / budget). With 10 points and a budget of 4
    // the step is 2.5, giving 0, 2.5, 5, 7.5 and so rows 0, 2, 5, 7. Zero, or a budget of at least
    // the point count, keeps the whole cloud; a negative budget keeps nothing.
    const Case cases[] = {
        {4, {0, 2, 5, 7}},
        {3, {0, 3, 6}},
        {1, {0}},
        {0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {11, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {-1, {}},
    };
    const ArrayCloud cloud = line_cloud(10, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.budget);
        const auto out = quiet_finalize(cloud, c.budget);
        // The shift is -4.5 whatever the budget, because the centre comes from the bounds before
        // thinning. Centring on the kept rows 0, 2, 5, 7 would have given -3.5 instead.
        EXPECT_EQ(kept_x(out, -4.5f), c.kept);
        for (std::size_t i = 0; i < out.cloud.size(); ++i)  // colours travel with their points
            EXPECT_EQ(out.cloud.rows[6 * i + 3], c.kept[i] / 255.0f);
        // With no rows left there is no extent to measure, and the radius falls back to 1.
        if (c.budget < 0) {
            EXPECT_EQ(out.radius, 1.0f);
        }
    }
}

TEST(FinalizeCloud, SinglePointLogLines) {
    const ArrayCloud one({1, 2, 3}, std::monostate{});
    LoadedCloud out;
    const std::string log =
        capture_log([&] { out = _finalize_cloud(one, 5000000, std::nullopt, "PLY"); });
    // The whole log is compared, so the order of the lines and their number formats are fixed too.
    // Without a target the centre goes to the origin, which makes the shift the negated point.
    EXPECT_EQ(log,
              "[ZELVANE V3.15.9] PLY bounds min=[1.0, 2.0, 3.0] max=[1.0, 2.0, 3.0]\n"
              "[ZELVANE V3.15.9] PLY original center=[1.0, 2.0, 3.0]\n"
              "[ZELVANE V3.15.9] PLY aligned to SketchUp center=[0.0, 0.0, 0.0] with "
              "shift=[-1.0, -2.0, -3.0]\n"
              "[ZELVANE V3.15.9] PLY total=1, finite=1, rendered=1, radius=1.000 m\n");
    // A cloud without colours comes out white, hence the three ones after the centred position.
    EXPECT_EQ(out.cloud.rows, (FloatArray{0, 0, 0, 1, 1, 1}));
    // A lone point has no extent; the radius is then 1 and not 0.
    EXPECT_EQ(out.radius, 1.0f);
}

TEST(FinalizeCloud, NonFiniteRowsDropWithTheirColours) {
    // Rows 1, 3 and 5 each have one non-finite coordinate and must go as a whole, taking their
    // colours along. If colours were packed separately from positions, the second kept point would
    // wrongly get 60000 in place of 1000, 2000, 3000.
    ArrayCloud cloud({0, 0, 0, NaN, 1, 1, 2, 0, 0, 5, INF, 5, 4, 0, 0, 6, 6, -INF},
                     std::vector<std::uint16_t>{1, 2, 3, 60000, 60000, 60000, 1000, 2000, 3000, 4,
                                                5, 6, 300, 0, 0, 7, 8, 9});
    LoadedCloud out;
    const std::string log = capture_log([&] {
        out = _finalize_cloud(cloud, 0, {{10, 20, 30}}, "E57");
    });
    // The finite coordinates of dropped rows do not count either: the 5 and 6 in rows 3 and 5
    // would otherwise push the maximum beyond (4, 0, 0).
    EXPECT_NE(log.find("E57 bounds min=[0.0, 0.0, 0.0] max=[4.0, 0.0, 0.0]\n"), std::string::npos)
        << log;
    // The bounds have their centre at (2, 0, 0), so reaching the target (10, 20, 30) takes a shift
    // of (8, 20, 30).
    EXPECT_NE(
        log.find(
            "E57 aligned to SketchUp center=[10.0, 20.0, 30.0] with shift=[8.0, 20.0, 30.0]\n"),
        std::string::npos)
        << log;
    // The total counts the input rows, dropped ones included, while the radius of 2 is the
    // distance from the centre at x = 2 to the kept points at 0 and 4.
    EXPECT_NE(log.find("E57 total=6, finite=3, rendered=3, radius=2.000 m\n"), std::string::npos)
        << log;
    // The colour scale comes from the kept rows only (largest 3000 > 255: 16-bit).
    const FloatArray expected = {8,
                                 20,
                                 30,
                                 1 / 65535.0f,
                                 2 / 65535.0f,
                                 3 / 65535.0f,
                                 10,
                                 20,
                                 30,
                                 1000 / 65535.0f,
                                 2000 / 65535.0f,
                                 3000 / 65535.0f,
                                 12,
                                 20,
                                 30,
                                 300 / 65535.0f,
                                 0,
                                 0};
    EXPECT_EQ(out.cloud.rows, expected);
}

TEST(FinalizeCloud, ColoursMissingOrMismatchedAreWhite) {
    const ArrayCloud none({1, 2, 3, 4, 5, 6}, std::monostate{});
    // One colour for two points. The mismatch discards the colours as a whole: the first point
    // turns white as well, although a colour for it is present.
    const ArrayCloud short_colours({1, 2, 3, 4, 5, 6}, std::vector<float>{0.1f, 0.2f, 0.3f});
    for (const RawCloud* raw :
         {static_cast<const RawCloud*>(&none), static_cast<const RawCloud*>(&short_colours)}) {
        const auto out = quiet_finalize(*raw, 0);
        for (std::size_t i = 0; i < 2; ++i)
            for (int k = 3; k < 6; ++k) EXPECT_EQ(out.cloud.rows[6 * i + k], 1.0f);
    }
}

TEST(FinalizeCloud, AlignCentreAndRadius) {
    // Bounds (-1, 0, 2) .. (3, 4, 2): centre (1, 2, 2) moves to (10, 20, 30).
    const ArrayCloud cloud({-1, 0, 2, 3, 4, 2, 1, 2, 2}, std::monostate{});
    // The third input point lies exactly on the centre and so has to land exactly on the target;
    // the two corner points land 2 away from it in x and in y.
    const auto out = quiet_finalize(cloud, 0, {{10, 20, 30}});
    EXPECT_EQ(out.cloud.rows,
              (FloatArray{8, 18, 30, 1, 1, 1, 12, 22, 30, 1, 1, 1, 10, 20, 30, 1, 1, 1}));
    // The corner points are (2, 2, 0) from the centre, so the radius is sqrt(4 + 4). The
    // comparison allows for rounding in the square root.
    EXPECT_FLOAT_EQ(out.radius, std::sqrt(8.0f));
}

TEST(FinalizeCloud, EmptyAndAllNonFiniteFail) {
    const ArrayCloud empty;
    // Two rows, each spoiled by a single coordinate. The cloud is not empty, so it has to fail
    // with the second message, after the finite rows have been looked for.
    const ArrayCloud nan({NaN, 0, 0, 0, INF, 0}, std::monostate{});
    struct Case {
        const RawCloud* raw;
        const char* message;
    };
    for (const Case& c : {Case{&empty, "LAS/LAZ: point cloud contains no valid points"},
                          Case{&nan, "LAS/LAZ: no finite XYZ points"}}) {
        try {
            capture_log([&] { _finalize_cloud(*c.raw, 0, std::nullopt, "LAS/LAZ"); });
            // Reached when nothing was thrown; without it a finalisation that wrongly succeeds
            // would pass the test unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// The scale is decided over every kept colour: a single large value in the last row of a big
// cloud still switches 0..255 colours to the 16-bit scale, from arrays and from a binary PLY.
TEST(FinalizeCloud, ColourScaleSeesTheLastRow) {
    const std::size_t n = 200'000;
    std::vector<float> xyz(3 * n);
    std::vector<std::uint16_t> rgb16(3 * n);
    for (std::size_t i = 0; i < 3 * n; ++i) {
        xyz[i] = static_cast<float>(i % 1000);
        // Values run from 0 to 199, so on their own they would be divided by 255. A scale judged
        // from a sample of the leading rows would settle on that.
        rgb16[i] = static_cast<std::uint16_t>(i % 200);
    }
    // The blue value of the last row, and the one value above 255 in the cloud.
    rgb16[3 * n - 1] = 300;
    std::string ply = "ply\nformat binary_big_endian 1.0\nelement vertex " + std::to_string(n) +
                      "\nproperty float x\nproperty float y\nproperty float z\n"
                      "property ushort red\nproperty ushort green\nproperty ushort blue\n"
                      "end_header\n";
    for (std::size_t i = 0; i < n; ++i) {
        // The rows are interleaved in the order the header declares, coordinates first and then
        // colours. The last argument must agree with the big-endian format named in the header.
        for (int k = 0; k < 3; ++k) test::put<float>(ply, xyz[3 * i + k], true);
        for (int k = 0; k < 3; ++k) test::put<std::uint16_t>(ply, rgb16[3 * i + k], true);
    }
    const ArrayCloud as_uint16(xyz, rgb16);
    // The same numbers held as floats: the scale has to follow the values and not the element type
    // they are stored in.
    const ArrayCloud as_float(xyz, std::vector<float>(rgb16.begin(), rgb16.end()));
    const auto from_ply = read_ply(test::bytes_of(ply), "c.ply");
    for (const RawCloud* raw :
         std::vector<const RawCloud*>{&as_uint16, &as_float, from_ply.get()}) {
        const auto out = quiet_finalize(*raw, 0);
        ASSERT_EQ(out.cloud.size(), n);
        // Red of row 1 is value 3. It would be 3/255 if the large value at the very end had been
        // missed.
        EXPECT_EQ(out.cloud.rows[6 * 1 + 3], 3 / 65535.0f);
        EXPECT_EQ(out.cloud.rows[6 * (n - 1) + 5], 300 / 65535.0f);
    }
}

// Large enough for the multi-threaded, block-wise passes: non-finite rows at block edges and at
// random, thinning on and off, from arrays and from a binary PLY in both decoding paths. The
// result must equal the rule applied in the plainest way.
TEST(FinalizeCloud, LargeCloudMatchesTheRule) {
    // Not a multiple of 1024: 292 runs of 1024 rows leave a last one of 999, so the short final
    // block is covered as well.
    const std::size_t n = 300'007;
    std::vector<float> xyz(3 * n);
    std::vector<std::uint8_t> rgb(3 * n);
    std::uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed gives the same cloud on each run. The
    // unsigned arithmetic wraps modulo 2^32 by definition.
    auto rnd = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (std::size_t i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) {
            // The range moves down by 5000 per axis, so x, y and z have clearly different bounds
            // and a mixed-up axis would show in the shift.
            xyz[3 * i + k] =
                static_cast<float>(rnd() % 100000) / 7.0f - 5000.0f * static_cast<float>(k);
            rgb[3 * i + k] = static_cast<std::uint8_t>(rnd() >> 24);
        }
        // Some blocks start or end with a dropped row, a few have one inside, most have none.
        const bool edge = (i / 1024) % 3 == 0 && (i % 1024 == 0 || i % 1024 == 1023);
        // One coordinate is spoiled, chosen at random, which is enough to drop the row. On an edge
        // row the short circuit skips the 1-in-5000 draw, so changing this condition changes all
        // the rows generated after it.
        if (edge || rnd() % 5000 == 0) xyz[3 * i + rnd() % 3] = (rnd() % 2) ? NaN : -INF;
    }
    // The rule, plainly.
    std::vector<std::size_t> finite;
    // Inverted limits let the first finite row set both bounds without a special case.
    float lo[3] = {INF, INF, INF}, hi[3] = {-INF, -INF, -INF};
    for (std::size_t i = 0; i < n; ++i) {
        if (!(std::isfinite(xyz[3 * i]) && std::isfinite(xyz[3 * i + 1]) &&
              std::isfinite(xyz[3 * i + 2])))
            continue;
        finite.push_back(i);
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], xyz[3 * i + k]);
            hi[k] = std::max(hi[k], xyz[3 * i + k]);
        }
    }
    // The bounds above cover all finite rows and are used unchanged for each budget; thinning
    // picks from the finite rows, so its indices count those and not the file's rows.
    auto expected_rows = [&](std::int64_t budget) {
        std::vector<std::size_t> keep = finite;
        if (budget > 0 && finite.size() > static_cast<std::size_t>(budget)) {
            keep.clear();
            // The step is a double and is multiplied by i afresh, so no rounding error builds up
            // over 290,000 additions. As i stays below the budget, i * step stays below the finite
            // count and the index is in range.
            const double step = static_cast<double>(finite.size()) / static_cast<double>(budget);
            for (std::int64_t i = 0; i < budget; ++i)
                keep.push_back(
                    finite[static_cast<std::size_t>(std::floor(static_cast<double>(i) * step))]);
        }
        FloatArray rows;
        // The shift is worked out first, in single precision, and then added. The results are
        // compared for equality, so another grouping, such as subtracting lo and hi separately,
        // could differ in the last bit.
        for (std::size_t i : keep) {
            for (int k = 0; k < 3; ++k)
                rows.push_back(xyz[3 * i + k] + (0.0f - (lo[k] + hi[k]) / 2.0f));
            for (int k = 0; k < 3; ++k) rows.push_back(rgb[3 * i + k] / 255.0f);
        }
        return rows;
    };

    std::string ply = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(n) +
                      "\nproperty float x\nproperty float y\nproperty float z\n"
                      "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
    std::string ply_be =
        "ply\nformat binary_big_endian 1.0\nelement vertex " + std::to_string(n) +
        "\nproperty double x\nproperty double y\nproperty double z\n"
        "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
    for (std::size_t i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) test::put<float>(ply, xyz[3 * i + k]);
        // Widening a float to double loses nothing, so after narrowing again this file holds the
        // same coordinates as the other, NaN and infinity included.
        for (int k = 0; k < 3; ++k) test::put<double>(ply_be, xyz[3 * i + k], true);
        for (int k = 0; k < 3; ++k) {
            test::put<std::uint8_t>(ply, rgb[3 * i + k]);
            test::put<std::uint8_t>(ply_be, rgb[3 * i + k]);
        }
    }
    const ArrayCloud arrays(xyz, rgb);
    const auto from_le = read_ply(test::bytes_of(ply), "le.ply");
    const auto from_be = read_ply(test::bytes_of(ply_be), "be.ply");
    // Both non-zero budgets lie below the finite count. 100,000 keeps roughly one row in three;
    // 290,000 gives a step just above 1, where mostly neighbouring rows are kept and one is
    // skipped now and then.
    for (const std::int64_t budget :
         {std::int64_t{0}, std::int64_t{100'000}, std::int64_t{290'000}}) {
        const auto expected = expected_rows(budget);
        for (const RawCloud* raw :
             std::vector<const RawCloud*>{&arrays, from_le.get(), from_be.get()}) {
            SCOPED_TRACE(budget);
            LoadedCloud out;
            const std::string log =
                capture_log([&] { out = _finalize_cloud(*raw, budget, std::nullopt, "PLY"); });
            ASSERT_EQ(out.cloud.rows.size(), expected.size());
            // Plain equality is enough here: non-finite rows are gone and the colours come from
            // bytes, so no NaN can be present.
            EXPECT_TRUE(out.cloud.rows == expected);
            // Builds the thousands separator by hand. Adding 1000 and cutting the first digit
            // keeps leading zeros: a remainder of 51 becomes 1051 and then "051".
            EXPECT_NE(log.find("PLY total=300,007, finite=" + std::to_string(finite.size() / 1000) +
                               "," + std::to_string(finite.size() % 1000 + 1000).substr(1)),
                      std::string::npos)
                << log;
        }
    }
}

}  // namespace
}  // namespace ovr

namespace ovr {
namespace {

// A RawCloud served in parts: part p holds `part_rows` rows (the last one the rest), each handed
// out in blocks of `block` rows. Colours are divided by `prescale` in the whole-array form, so
// that both finalisations see the same colours.
class PartsOf final : public PartedCloud {
  public:
    // Keeps a reference to the cloud, not a copy, so the cloud must outlive this object.
    PartsOf(const RawCloud& raw, std::size_t part_rows, std::size_t block, float prescale = 1.0f)
        : raw_(raw), part_rows_(part_rows), block_(block), prescale_(prescale) {}
    std::size_t size() const override { return raw_.size(); }
    // Rounds up so that a remainder gets a part of its own: 5000 rows in parts of 700 make 8
    // parts. No rows make no parts.
    std::size_t parts() const override { return (raw_.size() + part_rows_ - 1) / part_rows_; }
    // Also valid for p equal to parts(), where it gives the row count: 8 * 700 = 5600 is cut to
    // 5000. That lets decode take part_first(p + 1) as the end of the last part.
    std::size_t part_first(std::size_t p) const override {
        return std::min(p * part_rows_, raw_.size());
    }
    // A colour count that differs from the row count counts as no colours, the same rule that
    // makes such a cloud white in the whole-array form.
    bool has_colours() const override { return raw_.colour_rows() == raw_.size(); }
    float colour_prescale() const override { return prescale_; }
    std::optional<StatedBounds> stated_bounds() const override { return stated; }
    // The buffers are local, so calls for different parts do not share them. They are refilled for
    // the next block, which means the pointers given to the sink hold their data only during that
    // call.
    void decode(std::size_t p, const Sink& sink) const override {
        std::vector<float> xyz(3 * block_), rgb(3 * block_);
        for (std::size_t r = part_first(p); r < part_first(p + 1); r += block_) {
            // The last block of a part is cut at the part's end: 700 rows in blocks of 256 are
            // handed out as 256, 256 and 188.
            const std::size_t n = std::min(block_, part_first(p + 1) - r);
            raw_.read(r, n, xyz.data(), has_colours() ? rgb.data() : nullptr);
            // Scales the colours up, and colour_prescale() tells the receiver what to divide by.
            // In a short block the values beyond 3 * n are left over from the block before; they
            // are not part of the n rows handed out.
            for (float& v : rgb) v *= prescale_;
            sink(n, xyz.data(), has_colours() ? rgb.data() : nullptr);
        }
    }

    std::optional<StatedBounds> stated;

  private:
    const RawCloud& raw_;
    std::size_t part_rows_, block_;
    float prescale_;
};

// n rows on a curve, 16-bit or 8-bit colours; every `bad`-th row (when bad > 0) is not finite.
ArrayCloud curve_cloud(int n, int bad, bool colours, float colour_max) {
    std::vector<float> xyz, rgb;
    for (int i = 0; i < n; ++i) {
        const float t = static_cast<float>(i);
        // The large z offset leaves few bits for the fraction in single precision, so a different
        // order of additions in the two finalisations would be likely to show up in the bytes.
        xyz.insert(xyz.end(), {t * 0.37f, std::sin(t) * 50.0f, 1e5f + t * t * 1e-3f});
        // Hits rows 3, 3 + bad, 3 + 2 * bad and so on, so bad must be above 3 to have an effect.
        // With bad = 5 these are rows 3, 8, 13, spoiled in x, z and y: NaN in odd rows, minus
        // infinity in even ones.
        if (bad > 0 && i % bad == 3) xyz[3 * i + (i % 3)] = (i % 2) ? NaN : -INF;
        // Row 0 has c = 0 and therefore green = colour_max. The largest value is reached right
        // away, in a row that is not made non-finite, so colour_max alone settles the scale.
        const float c = std::fmod(t * 7.0f, colour_max);
        rgb.insert(rgb.end(), {c, colour_max - c, std::fmod(c * 3.0f, colour_max)});
    }
    if (!colours) return ArrayCloud(std::move(xyz), std::monostate{});
    return ArrayCloud(std::move(xyz), std::move(rgb));
}

bool same_bytes(const FloatArray& a, const FloatArray& b) {
    // Bytes, not values: a NaN must match itself. memcmp may not see a null pointer, which an
    // empty result has.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Decoding in parts and keeping the selected rows as they come gives the whole-array result byte
// for byte: with and without dropped rows (which make it select again), colours of any scale or
// none, a prescale, parts that split blocks, every kind of budget. Both finalisations give the
// same values as separate position and colour arrays as they give as rows.
TEST(FinalizeParts, SameResultAsTheWholeArray) {
    struct Case {
        const char* name;
        int n, bad;
        bool colours;
        float colour_max, prescale;
        std::size_t part_rows, block;
    };
    const Case cases[] = {
        {"finite, 16-bit", 5000, 0, true, 65535.0f, 1.0f, 700, 256},
        {"dropped rows, 8-bit", 5000, 9, true, 255.0f, 1.0f, 1024, 100},
        {"no colours, one part", 3000, 0, false, 1.0f, 1.0f, 3000, 1024},
        {"grey over a prescale, dropped rows", 4000, 17, true, 1.0f, 4000.0f, 333, 64},
        {"one row per part", 40, 5, true, 255.0f, 1.0f, 1, 1},
        {"on several threads, dropped rows", 70000, 13, true, 255.0f, 1.0f, 9000, 512},
    };
    for (const Case& c : cases) {
        const ArrayCloud whole = curve_cloud(c.n, c.bad, c.colours, c.colour_max);
        const PartsOf parts(whole, c.part_rows, c.block, c.prescale);
        // With no dropped rows, n - 1 gives a step barely above 1 and loses just the last row.
        // With dropped rows the finite count is below n - 1, so nothing may be thinned, although a
        // selection planned on the total row count would have started to.
        for (const std::int64_t budget : {0, 1, 7, 999, c.n - 1, c.n, -1}) {
            SCOPED_TRACE(std::string(c.name) + ", budget " + std::to_string(budget));
            LoadedCloud want, got;
            const std::string want_log = capture_log([&] {
                want = _finalize_cloud(whole, budget, std::array{5.0, 6.0, 7.0}, "LAS/LAZ");
            });
            const std::string got_log = capture_log([&] {
                got = _finalize_parts(parts, budget, std::array{5.0, 6.0, 7.0}, "LAS/LAZ");
            });
            EXPECT_EQ(got_log, want_log);
            EXPECT_TRUE(same_bytes(got.cloud.rows, want.cloud.rows));
            EXPECT_EQ(got.radius, want.radius);
            EXPECT_EQ(got.finite, want.finite);

            FloatArray positions, colours;
            // Takes the interleaved result apart, three floats of position and then three of
            // colour, as the reference for the separate layout.
            for (std::size_t i = 0; i < want.cloud.rows.size(); i += 6) {
                positions.insert(positions.end(), &want.cloud.rows[i], &want.cloud.rows[i + 3]);
                colours.insert(colours.end(), &want.cloud.rows[i + 3], &want.cloud.rows[i + 6]);
            }
            for (const bool parted : {false, true}) {
                SCOPED_TRACE(parted ? "separate arrays, in parts" : "separate arrays, whole");
                LoadedCloud split;
                const std::string split_log = capture_log([&] {
                    split = parted ? _finalize_parts(parts, budget, std::array{5.0, 6.0, 7.0},
                                                     "LAS/LAZ", CloudLayout::separate)
                                   : _finalize_cloud(whole, budget, std::array{5.0, 6.0, 7.0},
                                                     "LAS/LAZ", CloudLayout::separate);
                });
                EXPECT_EQ(split_log, want_log);
                // In the separate layout the interleaved array stays empty; the data is in
                // positions and colours.
                EXPECT_TRUE(split.cloud.rows.empty());
                EXPECT_TRUE(same_bytes(split.positions, positions));
                EXPECT_TRUE(same_bytes(split.colours, colours));
                EXPECT_EQ(split.radius, want.radius);
                EXPECT_EQ(split.finite, want.finite);
            }
        }
    }
}

// A streamed load's recentring, as its sink is told it.
class ShiftSink final : public CloudRowSink {
  public:
    // Keeps the shift from the stream's opening call and ignores the rows themselves, as they play
    // no part in this comparison.
    void begin(const StreamedCloudInfo& info) override { shift = info.shift; }
    void rows(unsigned, std::uint64_t, std::size_t, const float*, const float*,
              const std::uint16_t*, const std::uint8_t*) override {}
    std::array<float, 3> shift{};
};

// Stated bounds that hold every row read (half a scale step of slack allowed) are the ones the
// cloud is centred on, in the load and in the streamed load; any others are logged and the rows'
// own bounds taken. The rows: x from 0 to 9, y = z = 0.
TEST(FinalizeParts, StatedBoundsThatHoldTheRowsAreTheCentre) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double min_x, max_x;
        float shift_x;
        const char* line;  // the line saying why the stated bounds are not taken, or ""
    };
    // The slack in x is 0.005. A stated minimum of 0.004 still holds the row at 0, so the centre
    // is (0.004 + 9) / 2 = 4.502; 0.006 does not, and the rows' own centre 4.5 is used. The value
    // -1e39 is finite as a double but beyond the range of a float, which is why it is logged as
    // -inf.
    const Case cases[] = {
        {"wider", -10.0, 20.0, -5.0f, ""},
        {"a row within the slack below", 0.004, 9.0, -4.502f, ""},
        {"a row beyond the slack", 0.006, 9.0, -4.5f,
         "LAS/LAZ header bounds min=[0.006, 0.0, 0.0] max=[9.0, 0.0, 0.0] do not hold every point "
         "read (min=[0.0, 0.0, 0.0] max=[9.0, 0.0, 0.0]): centred on the points read"},
        {"not a number", nan, 9.0, -4.5f, "min=[nan, 0.0, 0.0] max=[9.0, 0.0, 0.0] are not finite"},
        {"beyond single precision", -1e39, 9.0, -4.5f,
         "min=[-inf, 0.0, 0.0] max=[9.0, 0.0, 0.0] are not finite"},
        {"the minimum above the maximum", 0.0, -1.0, -4.5f,
         "min=[0.0, 0.0, 0.0] max=[-1.0, 0.0, 0.0] have a minimum above the maximum"},
    };
    const ArrayCloud line = line_cloud(10, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartsOf parts(line, 4, 2);
        parts.stated = StatedBounds{{c.min_x, 0.0, 0.0}, {c.max_x, 0.0, 0.0}, {0.005, 0.5, 0.5}};
        LoadedCloud got;
        const std::string log =
            capture_log([&] { got = _finalize_parts(parts, 0, std::nullopt, "LAS/LAZ"); });
        EXPECT_EQ(got.placement.shift, (std::array{c.shift_x, 0.0f, 0.0f}));
        // The first row was at x = 0, so its final x is the shift itself. This shows the reported
        // shift is the one applied.
        EXPECT_EQ(got.cloud.rows[0], c.shift_x);
        // Checks both directions: a refused header must be reported, and an accepted one must not
        // be mentioned.
        EXPECT_EQ(log.find("header bounds") != std::string::npos, *c.line != '\0') << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        ShiftSink sink;
        const std::string streamed = capture_log([&] {
            // The scope sends the load to the sink for as long as it lives, so it has to exist
            // before the call. The returned cloud is not used.
            const StreamScope scope(sink);
            _finalize_parts(parts, 0, std::nullopt, "LAS/LAZ");
        });
        EXPECT_EQ(sink.shift, got.placement.shift);
        EXPECT_NE(streamed.find(c.line), std::string::npos) << streamed;
    }
}

// The placement judged from a sample of the rows that states the bounds of all of them is the
// whole load's: the same shift, colour scale and bounds lines; the radius is the sample's, and
// the last line gives the whole load's counts.
TEST(FinalizeParts, PlacementFromASampleIsTheWholeLoads) {
    const ArrayCloud whole = curve_cloud(5000, 0, true, 65535.0f);
    // Row i of a curve cloud depends on i and the colour range, not on n, so these are exactly the
    // first 600 rows of the whole cloud.
    const ArrayCloud first = curve_cloud(600, 0, true, 65535.0f);
    // Slightly wider than the rows: x ends at 4999 * 0.37 = 1849.63 against 1850, and z near
    // 124,990 against 125,000. The slack is zero, so bounds any tighter than the rows would be
    // refused and each load would be centred on its own rows.
    const StatedBounds stated{{0.0, -50.0, 1e5}, {5000 * 0.37, 50.0, 1e5 + 25000.0}, {}};
    PartsOf all(whole, 700, 256), sample(first, 100, 64);
    all.stated = sample.stated = stated;
    const std::array target{5.0, 6.0, 7.0};
    LoadedCloud want, sample_load;
    const std::string want_log =
        capture_log([&] { want = _finalize_parts(all, 0, target, "LAS/LAZ"); });
    // A normal load of the sample, done for its radius, which the placement must reproduce.
    capture_log([&] { sample_load = _finalize_parts(sample, 0, target, "LAS/LAZ"); });
    SamplePlacement got;
    const std::string log =
        capture_log([&] { got = _place_from_sample(sample, 5000, target, "LAS/LAZ"); });
    EXPECT_EQ(got.placement.shift, want.placement.shift);
    // The sample can find the same divisor because its row 0 already holds the full 65535 in
    // green.
    EXPECT_EQ(got.placement.colour_divisor, want.placement.colour_divisor);
    EXPECT_EQ(got.placement.colour_prescale, want.placement.colour_prescale);
    EXPECT_TRUE(got.placement.coloured);
    EXPECT_EQ(got.radius, sample_load.radius);
    for (int k = 0; k < 3; ++k) {
        // The placed bounds are the stated ones moved by the shift. They are narrowed to float
        // before the addition, and the comparison is exact, so that order matters.
        EXPECT_EQ(got.lo[k], static_cast<float>(stated.min[k]) + want.placement.shift[k]) << k;
        EXPECT_EQ(got.hi[k], static_cast<float>(stated.max[k]) + want.placement.shift[k]) << k;
    }
    // The part of the log before the totals, with the bounds, centre and shift lines, must match
    // the whole load's word for word.
    const std::string bounds = want_log.substr(0, want_log.find("LAS/LAZ total="));
    EXPECT_EQ(log.substr(0, log.find("LAS/LAZ total=")), bounds);
    // The counts come from the 5000 passed in, although 600 rows were read; the radius is that of
    // the sample.
    EXPECT_NE(log.find(fmt::format("LAS/LAZ total=5,000, finite=5,000, rendered=5,000, "
                                   "radius={:.3f} m",
                                   sample_load.radius)),
              std::string::npos)
        << log;
}

TEST(FinalizeParts, FailuresAreThoseOfTheWholeArray) {
    const ArrayCloud empty;
    // The handler checks the text and then throws again. EXPECT_THROW needs to see the exception
    // leave the block, and it is also what fails the test when nothing is thrown.
    EXPECT_THROW(
        {
            try {
                _finalize_parts(PartsOf(empty, 10, 10), 0, std::nullopt, "LAS/LAZ");
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "LAS/LAZ: point cloud contains no valid points");
                throw;
            }
        },
        Error);
    // Ten rows of NaN in parts of three, blocks of two. No part holds a finite row, which can only
    // be known once the results of the parts are put together.
    const ArrayCloud nan(std::vector<float>(30, NaN), std::monostate{});
    EXPECT_THROW(
        {
            try {
                capture_log([&] { _finalize_parts(PartsOf(nan, 3, 2), 0, std::nullopt, "E57"); });
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "E57: no finite XYZ points");
                throw;
            }
        },
        Error);
}

// A part that fails to decode fails the load with its error, whichever thread decoded it.
TEST(FinalizeParts, PartErrorPassesThrough) {
    class Failing final : public PartedCloud {
      public:
        // The numbers must agree: 64 parts of 1 << 14 rows are 1 << 20 rows, and part_first(64) is
        // the end of the last part.
        std::size_t size() const override { return 1u << 20; }
        std::size_t parts() const override { return 64; }
        std::size_t part_first(std::size_t p) const override { return p << 14; }
        bool has_colours() const override { return false; }
        void decode(std::size_t p, const Sink& sink) const override {
            // One part in the middle fails while the others deliver valid rows, so the error has
            // to win over work that succeeded.
            if (p == 41) throw Error("f.laz: byte 9: LAZ chunk 41: bad");
            std::vector<float> xyz(3 << 14, 1.0f);
            sink(1u << 14, xyz.data(), nullptr);
        }
    };
    try {
        capture_log([] { _finalize_parts(Failing(), 0, std::nullopt, "LAS/LAZ"); });
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        // The text must arrive unchanged. The "LAS/LAZ" tag is not put in front, unlike in the
        // errors the finalisation raises itself.
        EXPECT_STREQ(e.what(), "f.laz: byte 9: LAZ chunk 41: bad");
    }
}

// Memory follows the budget: 4 million rows decoded part by part, of which 1,000 are kept, cost
// the kept rows and a part's buffers on each thread that decodes, not the rows of the file.
constexpr std::size_t ROWS = 4u << 20, PART = 1u << 14;
TEST(FinalizeParts, HeapFollowsTheBudgetNotTheRowCount) {
    class Generated final : public PartedCloud {
      public:
        std::size_t size() const override { return ROWS; }
        std::size_t parts() const override { return ROWS / PART; }
        std::size_t part_first(std::size_t p) const override { return p * PART; }
        bool has_colours() const override { return true; }
        void decode(std::size_t p, const Sink& sink) const override {
            // Allocated inside decode, so these buffers count towards the measured peak, one pair
            // for each part being decoded at that moment.
            std::vector<float> xyz(3 * PART), rgb(3 * PART);
            for (std::size_t i = 0; i < 3 * PART; ++i) {
                // The largest value is 3 * ROWS - 1 = 12,582,911, below 2^24, so each coordinate
                // is an exact float and all rows are finite and distinct.
                xyz[i] = static_cast<float>(p * PART * 3 + i);
                rgb[i] = static_cast<float>(i % 256);
            }
            sink(PART, xyz.data(), rgb.data());
        }
    };
    LoadedCloud out;
    const std::size_t peak = test::peak_heap_of([&] {
        capture_log([&] { out = _finalize_parts(Generated(), 1000, std::nullopt, "PLY"); });
    });
    EXPECT_EQ(out.cloud.size(), 1000u);
    const std::size_t kept_rows = 1000 * 6 * sizeof(float);
    // Two buffers of three floats per row: 6 * 16,384 * 4 = 393,216 bytes, or 384 KiB per thread.
    const std::size_t part_buffers = 2 * 3 * PART * sizeof(float);
    const std::size_t bookkeeping = 256 << 10;  // per-part counts, the log line
    // The limit grows with the number of threads, not with ROWS. On 8 threads it is 24,000 + 8 *
    // 393,216 + 262,144 bytes, about 3.3 MiB, against 96 MiB for the whole cloud, so keeping all
    // rows even for a moment would fail.
    EXPECT_LT(peak, kept_rows + thread_count() * part_buffers + bookkeeping)
        << "on " << thread_count() << " threads; the whole cloud would be " << 24 * ROWS / (1 << 20)
        << " MiB";
}

}  // namespace
}  // namespace ovr
