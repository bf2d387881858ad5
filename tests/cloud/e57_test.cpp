// The E57 reader: small files built here for the cases real files do not show (poses, packets
// split mid-value, several scans, failing attribute reads, damaged bytes), then every E57 sample
// written by other software, checked against the facts recorded beside it (e57/FACTS.jsonl) and
// the counts their source projects publish.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <rapidjson/document.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "cloud/cloud.h"
#include "cloud/e57.h"
#include "cloud/e57_compressed_vector.h"
#include "cloud/e57_internal.h"
#include "cloud/finalize.h"
#include "cloud/mapped_file.h"
#include "e57_fixtures.h"
#include "ply_fixtures.h"
#include "tests/support/heap_meter.h"

namespace ovr {
namespace {

using test::Bytes;
using test::capture_log;
using test::f32;
using test::f64;
using test::Field;
using test::make_e57;
using test::pack;
using test::raw;
using test::Scan;
using test::u8;
using test::xyz_scan;

// The message of the ovr::Error that fn throws (fn captures any log lines itself).
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("not an ovr::Error: ") + e.what();
    }
    return "no error";
}

E57ScanData read_fixture(const Bytes& file, bool colours = true, bool intensity = true) {
    E57File e57(file, "fixture.e57");
    return e57.read_scan(0, colours, intensity);
}

LoadedCloud load_fixture(const Bytes& file, std::string* log = nullptr) {
    LoadedCloud out;
    const std::string text =
        capture_log([&] { out = load_e57_bytes(file, "fixture.e57", 0, std::nullopt); });
    if (log != nullptr) *log = text;
    return out;
}

// What a load must give for a file whose scans show RGB or neutral grey: every scan read whole
// with its best attempt, joined and finalised, with the same log lines. Empty when a scan shows
// intensity (not compared here).
std::optional<std::pair<LoadedCloud, std::string>> load_whole(std::span<const std::uint8_t> bytes,
                                                              std::int64_t budget) {
    std::optional<std::pair<LoadedCloud, std::string>> out;
    std::string text = capture_log([&] {
        E57File file(bytes, "whole.e57");
        log(fmt::format("E57 scan_count={}", file.scans().size()));
        std::vector<float> xyz, rgb;
        for (std::size_t i = 0; i < file.scans().size(); ++i) {
            E57ScanData d = _e57_read_best(file, i);
            if (d.intensity && !d.rgb) return;
            const char* mode = d.rgb ? "RGB" : "default-gray";
            if (d.rgb && d.size() > 0) {
                float lo = INFINITY, hi = -INFINITY;
                for (float v : *d.rgb)
                    if (!std::isnan(v)) lo = std::min(lo, v), hi = std::max(hi, v);
                if (lo > hi) lo = hi = NAN;
                log(fmt::format("E57 scan {}: RGB detected, raw range={:.3f}..{:.3f}", i, lo, hi));
            } else if (!d.rgb) {
                log(fmt::format("E57 scan {}: no RGB/intensity fields; using neutral gray", i));
            }
            log(fmt::format("E57 scan {}: {} points, display={}", i,
                            format_count(static_cast<std::int64_t>(d.size())), mode));
            xyz.insert(xyz.end(), d.xyz.begin(), d.xyz.end());
            if (d.rgb) {
                rgb.insert(rgb.end(), d.rgb->begin(), d.rgb->end());
            } else {
                rgb.insert(rgb.end(), d.xyz.size(), 0.7f);
            }
        }
        const ArrayCloud raw(std::move(xyz), std::move(rgb));
        out.emplace(_finalize_cloud(raw, budget, std::array{1.0, 2.0, 3.0}, "E57"), "");
    });
    if (out) out->second = text;
    return out;
}

// Loads `bytes` as the loader does and compares it with `load_whole`, for several budgets.
// Returns false when the file was not compared.
bool expect_load_as_whole(std::span<const std::uint8_t> bytes, const std::string& what) {
    for (const std::int64_t budget : {0, 1, 3, 1000, -1}) {
        SCOPED_TRACE(what + ", budget " + std::to_string(budget));
        const auto want = load_whole(bytes, budget);
        if (!want) return false;
        LoadedCloud got;
        const std::string text = capture_log([&] {
            got = load_e57_bytes(bytes, "whole.e57", budget, std::array{1.0, 2.0, 3.0});
        });
        EXPECT_EQ(text, want->second);
        const LoadedCloud& w = want->first;
        EXPECT_EQ(got.radius, w.radius);
        EXPECT_EQ(got.finite, w.finite);
        // memcmp may not see a null pointer, which an empty result has.
        EXPECT_TRUE(
            got.cloud.rows.size() == w.cloud.rows.size() &&
            (w.cloud.rows.empty() || std::memcmp(got.cloud.rows.data(), w.cloud.rows.data(),
                                                 w.cloud.rows.size() * sizeof(float)) == 0));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Fixtures

TEST(E57Crc, KnownValueAndTheFallbackAgrees) {
    // The CRC-32C check value: the nine digits "123456789".
    const std::string digits = "123456789";
    EXPECT_EQ(e57_crc32c(test::bytes_of(digits)), 0xE3069283u);
    EXPECT_EQ(_e57_crc32c_portable(test::bytes_of(digits)), 0xE3069283u);
    // The instruction path (where the processor has it) and the tables agree at every length and
    // alignment, each run in a buffer of its own size.
    std::uint32_t state = 12345;
    Bytes data(1100);
    for (auto& b : data)
        b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
    for (std::size_t start : {0, 1, 3, 7}) {
        for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 1020, 1093}) {
            const Bytes run(data.begin() + static_cast<std::ptrdiff_t>(start),
                            data.begin() + static_cast<std::ptrdiff_t>(start + n));
            EXPECT_EQ(e57_crc32c(run), _e57_crc32c_portable(run)) << start << " " << n;
        }
    }
}

TEST(E57Codec, BitPackedIntegersAcrossBytesAndPackets) {
    // 19-bit scaled coordinates, a 3-bit integer and a full-range 64-bit integer, each stream cut
    // into three packets in the middle of values, with empty packets in between.
    std::vector<std::uint64_t> raw19, raw3, raw64;
    std::vector<double> want_x, want_y;
    for (std::uint64_t i = 0; i < 37; ++i) {
        raw19.push_back((i * 40503u + 7) % (1u << 19));
        raw3.push_back(i % 5);
        raw64.push_back(0xF123456789ABCDEFull * (i + 1));
        want_x.push_back((static_cast<double>(raw19.back()) - 262144.0) * 0.001 + 10.0);
        want_y.push_back(static_cast<double>(i % 5) - 2.0);
    }
    Scan scan;
    scan.records = 37;
    scan.packets = 3;
    scan.fields = {
        {"<cartesianX type=\"ScaledInteger\" minimum=\"-262144\" maximum=\"262143\" "
         "scale=\"0.001\" offset=\"10\"/>",
         pack(raw19, 19)},
        {"<cartesianY type=\"Integer\" minimum=\"-2\" maximum=\"3\"/>", pack(raw3, 3)},
        {"<cartesianZ type=\"Float\" precision=\"single\"/>", raw(std::vector<float>(37, 1.5f))},
        {"<intensity type=\"Integer\"/>", pack(raw64, 64)},
    };
    const E57ScanData data = read_fixture(make_e57({scan}));
    ASSERT_EQ(data.size(), 37u);
    ASSERT_TRUE(data.intensity.has_value());
    for (std::size_t i = 0; i < 37; ++i) {
        EXPECT_EQ(data.xyz[3 * i], static_cast<float>(want_x[i])) << i;
        EXPECT_EQ(data.xyz[3 * i + 1], static_cast<float>(want_y[i])) << i;
        EXPECT_EQ(data.xyz[3 * i + 2], 1.5f) << i;
        const auto v = static_cast<std::int64_t>(raw64[i] + 0x8000000000000000ull);
        EXPECT_EQ((*data.intensity)[i], static_cast<float>(v)) << i;
    }
}

TEST(E57Codec, ConstantIntegersAndDoublesTakeNoOrFullBytes) {
    Scan scan;
    scan.records = 3;
    scan.fields = {f64("cartesianX", {1.25, -2.5, 1e300}),
                   f64("cartesianY", {0, 0, 0}),
                   f64("cartesianZ", {3, 4, 5}),
                   {"<intensity type=\"Integer\" minimum=\"7\" maximum=\"7\"/>", {}}};
    const E57ScanData data = read_fixture(make_e57({scan}));
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data.xyz[0], 1.25f);
    EXPECT_EQ(data.xyz[3], -2.5f);
    EXPECT_TRUE(std::isinf(data.xyz[6]));  // beyond float: dropped later by the finalisation
    EXPECT_EQ(*data.intensity, (std::vector<float>{7, 7, 7}));
}

// A load decodes a scan in parts, each from its first record on: every part must give exactly
// the points of the whole read. Values of every width straddle packets and bytes; whole-byte
// values (floats, 8-, 16- and 32-bit integers) run across pages and packets; the points are
// taken as they are, turned by a pose, or some dropped by their invalid state.
TEST(E57Codec, PartsFromAnyRecordEqualTheWholeRead) {
    constexpr std::size_t N = 3000;
    std::vector<float> x(N);
    std::vector<std::uint64_t> y(N), z(N), red(N), green(N), blue(N), state(N);
    std::vector<double> intensity(N);
    for (std::size_t i = 0; i < N; ++i) {
        x[i] = static_cast<float>(i) * 0.25f - 7.0f;
        y[i] = i % 1004;
        z[i] = (i * 7919) % 405001;
        red[i] = i % 256;
        green[i] = (i * 131) % 65536;
        blue[i] = i * 2654435761u % 4294967296u;
        state[i] = i % 11 == 3 ? 1 : 0;
        intensity[i] = static_cast<double>(i) * 0.5;
    }
    const std::string pose =
        "<pose type=\"Structure\"><rotation type=\"Structure\"><w type=\"Float\">0.6</w>"
        "<x type=\"Float\"/><y type=\"Float\">0.8</y><z type=\"Float\"/></rotation>"
        "<translation type=\"Structure\"><x type=\"Float\">1</x><y type=\"Float\"/>"
        "<z type=\"Float\">-2</z></translation></pose>";
    for (const bool posed : {false, true}) {
        for (const bool with_state : {false, true}) {
            SCOPED_TRACE(fmt::format("pose {}, invalid states {}", posed, with_state));
            Scan scan;
            scan.records = N;
            scan.packets = 7;
            scan.pose_xml = posed ? pose : "";
            scan.fields = {
                f32("cartesianX", x),
                {"<cartesianY type=\"Integer\" minimum=\"-3\" maximum=\"1000\"/>", pack(y, 10)},
                {"<cartesianZ type=\"ScaledInteger\" minimum=\"-5000\" maximum=\"400000\" "
                 "scale=\"0.001\" offset=\"2\"/>",
                 pack(z, 19)},
                u8("colorRed", red),
                {"<colorGreen type=\"Integer\" minimum=\"0\" maximum=\"65535\"/>", pack(green, 16)},
                {"<colorBlue type=\"Integer\" minimum=\"0\" maximum=\"4294967295\"/>",
                 pack(blue, 32)},
                f64("intensity", intensity)};
            if (with_state) {
                scan.fields.push_back(
                    {"<cartesianInvalidState type=\"Integer\" minimum=\"0\" maximum=\"2\"/>",
                     pack(state, 2)});
            }
            const Bytes bytes = make_e57({scan});
            E57File e57(bytes, "fixture.e57");
            const E57ScanData whole = e57.read_scan(0, true, true);
            ASSERT_TRUE(whole.rgb && whole.intensity);
            const E57PacketMap map(e57, _e57_open_section(e57, 0), scan.fields.size());
            for (const auto& [first, n] : std::vector<std::pair<std::size_t, std::size_t>>{
                     {0, N}, {1, 1}, {7, 993}, {1234, 1766}, {2999, 1}}) {
                SCOPED_TRACE(fmt::format("records {} + {}", first, n));
                std::vector<float> xyz, rgb, in;
                _e57_read_records(e57, 0, map, first, n, true, true, [&](const E57Points& p) {
                    xyz.insert(xyz.end(), p.xyz, p.xyz + 3 * p.n);
                    rgb.insert(rgb.end(), p.rgb, p.rgb + 3 * p.n);
                    in.insert(in.end(), p.intensity, p.intensity + p.n);
                });
                // The points of records [first, first + n) among the whole read's.
                std::size_t a = 0, b = 0;
                for (std::size_t i = 0; i < first + n; ++i) {
                    const bool kept = !with_state || state[i] == 0;
                    a += kept && i < first;
                    b += kept;
                }
                EXPECT_EQ(xyz,
                          std::vector<float>(whole.xyz.begin() + 3 * a, whole.xyz.begin() + 3 * b));
                EXPECT_EQ(rgb, std::vector<float>(whole.rgb->begin() + 3 * a,
                                                  whole.rgb->begin() + 3 * b));
                EXPECT_EQ(in, std::vector<float>(whole.intensity->begin() + a,
                                                 whole.intensity->begin() + b));
            }
            // The whole read's own values, for the fields every variant shares.
            if (!posed && !with_state) {
                ASSERT_EQ(whole.size(), N);
                for (std::size_t i : {0u, 1u, 1500u, 2999u}) {
                    EXPECT_EQ(whole.xyz[3 * i], x[i]);
                    EXPECT_EQ(whole.xyz[3 * i + 1], static_cast<float>(y[i]) - 3.0f);
                    EXPECT_EQ(
                        whole.xyz[3 * i + 2],
                        static_cast<float>(
                            static_cast<double>(static_cast<std::int64_t>(z[i]) - 5000) * 0.001 +
                            2.0));
                    EXPECT_EQ((*whole.rgb)[3 * i + 2], static_cast<float>(blue[i]));
                }
            }
        }
    }
}

TEST(E57Read, PoseIsAppliedWithTheQuaternionNormalised) {
    // A quarter turn about +z written with a quaternion of length 2, then a translation.
    Scan scan = xyz_scan({1, 0}, {0, 2}, {0, 3});
    const double h = std::sqrt(2.0);
    scan.pose_xml = "<pose type=\"Structure\"><rotation type=\"Structure\"><w type=\"Float\">" +
                    std::to_string(h) + "</w><x type=\"Float\"/><y type=\"Float\"/><z " +
                    "type=\"Float\">" + std::to_string(h) +
                    "</z></rotation><translation type=\"Structure\"><x type=\"Float\">10</x>"
                    "<y type=\"Float\">20</y><z type=\"Float\">30</z></translation></pose>";
    const E57ScanData data = read_fixture(make_e57({scan}));
    const float want[6] = {10, 21, 30, 8, 20, 33};
    ASSERT_EQ(data.xyz.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(data.xyz[i], want[i], 1e-5) << i;
}

TEST(E57Read, SphericalCoordinatesAndInvalidStates) {
    const double pi = std::acos(-1.0);
    Scan spherical;
    spherical.records = 4;
    spherical.fields = {f64("sphericalRange", {2, 1, 5, 3}),
                        f64("sphericalAzimuth", {pi / 2, 0, 0, pi}),
                        f64("sphericalElevation", {0, pi / 2, 0, 0}),
                        {"<sphericalInvalidState type=\"Integer\" minimum=\"0\" maximum=\"2\"/>",
                         pack({0, 0, 1, 2}, 2)}};
    const E57ScanData s = read_fixture(make_e57({spherical}));
    ASSERT_EQ(s.size(), 2u);  // range unknown (1) and nothing known (2) are dropped
    const float want[6] = {0, 2, 0, 0, 0, 1};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(s.xyz[i], want[i], 1e-6) << i;

    // A float invalid state is read like an integer one.
    Scan cartesian = xyz_scan({1, 2, 3}, {1, 2, 3}, {1, 2, 3});
    cartesian.fields.push_back(f32("cartesianInvalidState", {0, 2, 0}));
    const E57ScanData c = read_fixture(make_e57({cartesian}));
    EXPECT_EQ(c.xyz, (std::vector<float>{1, 1, 1, 3, 3, 3}));
}

TEST(E57Load, TwoScansShareOneColourScale) {
    Scan rgb = xyz_scan({0, 1}, {0, 0}, {0, 0});
    rgb.fields.push_back(u8("colorRed", {255, 0}));
    rgb.fields.push_back(u8("colorGreen", {0, 51}));
    rgb.fields.push_back(u8("colorBlue", {0, 0}));
    Scan grey = xyz_scan({2, 3, 4}, {0, 0, 0}, {0, 0, 0});
    grey.fields.push_back(
        {"<intensity type=\"Float\" precision=\"single\"/>", raw(std::vector<float>{10, 20, 30})});
    std::string log;
    const LoadedCloud out = load_fixture(make_e57({rgb, grey}), &log);
    ASSERT_EQ(out.cloud.size(), 5u);
    const auto& r = out.cloud.rows;
    EXPECT_FLOAT_EQ(r[3], 1.0f);
    EXPECT_FLOAT_EQ(r[6 + 4], 0.2f);
    // The second scan's greys 0, 0.5, 1 are divided by 255 like the first scan's colours.
    for (int i = 0; i < 3; ++i) {
        const float g = 0.5f * static_cast<float>(i) / 255.0f;
        for (int k = 3; k < 6; ++k) EXPECT_FLOAT_EQ(r[6 * (2 + i) + k], g) << i;
    }
    for (const char* line :
         {"E57 scan_count=2\n", "E57 scan 0 fields: RGB=True, intensity=False\n",
          "E57 scan 0: RGB detected, raw range=0.000..255.000\n",
          "E57 scan 0: 2 points, display=RGB\n", "E57 scan 1 fields: RGB=False, intensity=True\n",
          "E57 scan 1: no RGB; using intensity range=10.000..30.000\n",
          "E57 scan 1: 3 points, display=intensity\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
}

// Scans are decoded one at a time and only the rows the budget keeps are held; the result and
// the log lines are those of reading every scan whole: RGB and grey scans, an empty scan, and
// invalid states that drop points (which makes the loader select again).
TEST(E57Load, ScanByScanLoadEqualsTheWholeRead) {
    Scan rgb = xyz_scan({0, 1, 2, 3, 4, 5}, {6, 5, 4, 3, 2, 1}, {1, 1, 2, 2, 3, 3});
    rgb.fields.push_back(u8("colorRed", {255, 0, 1, 2, 3, 4}));
    rgb.fields.push_back(u8("colorGreen", {0, 51, 1, 1, 1, 1}));
    rgb.fields.push_back(u8("colorBlue", {0, 0, 9, 9, 9, 9}));
    Scan dropping = rgb;
    dropping.fields.push_back(f32("cartesianInvalidState", {0, 2, 0, 1, 0, 0}));
    Scan nan = xyz_scan({1, NAN, 3}, {1, 2, 3}, {1, 2, 3});
    Scan empty = xyz_scan({}, {}, {});
    struct Case {
        const char* name;
        std::vector<Scan> scans;
    };
    const Case cases[] = {{"rgb", {rgb}},
                          {"grey then rgb, an empty scan between", {nan, empty, rgb}},
                          {"invalid states", {rgb, dropping, nan}}};
    for (const Case& c : cases) EXPECT_TRUE(expect_load_as_whole(make_e57(c.scans), c.name));
}

TEST(E57Load, GreyWhenIntensityIsFlatMissingOrNotFinite) {
    struct Case {
        std::vector<Field> extra;
        std::string line;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {{f32("intensity", {4, 4, 4})}, "E57 scan 0: no RGB; using intensity range=4.000..4.000"},
        {{f32("intensity", {nan, nan, nan})},
         "E57 scan 0: intensity exists but contains no finite values"},
        {{}, "E57 scan 0: no RGB/intensity fields; using neutral gray"},
    };
    for (const Case& c : cases) {
        Scan scan = xyz_scan({1, 2, 3}, {0, 0, 0}, {0, 0, 0});
        scan.fields.insert(scan.fields.end(), c.extra.begin(), c.extra.end());
        std::string log;
        const LoadedCloud out = load_fixture(make_e57({scan}), &log);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        for (std::size_t i = 0; i < 3; ++i) {
            for (int k = 3; k < 6; ++k) EXPECT_FLOAT_EQ(out.cloud.rows[6 * i + k], 0.7f) << c.line;
        }
    }
}

TEST(E57Load, ColourReadFailureFallsBackToIntensity) {
    // colorBlue's stream holds one value for two records.
    Scan scan = xyz_scan({0, 1}, {0, 0}, {0, 0});
    scan.fields.push_back(u8("colorRed", {1, 2}));
    scan.fields.push_back(u8("colorGreen", {1, 2}));
    scan.fields.push_back(u8("colorBlue", {1}));
    scan.fields.push_back(f32("intensity", {0, 8}));
    std::string log;
    const LoadedCloud out = load_fixture(make_e57({scan}), &log);
    const std::string failed = "fixture.e57: scan 0: colorBlue: the data ends after 1 records";
    EXPECT_NE(log.find("E57 scan 0: read of [cartesianX, cartesianY, cartesianZ, colorRed, "
                       "colorGreen, colorBlue, intensity] failed: " +
                       failed),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("E57 scan 0: read of [cartesianX, cartesianY, cartesianZ, colorRed, "
                       "colorGreen, colorBlue] failed: " +
                       failed),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("E57 scan 0: 2 points, display=intensity"), std::string::npos) << log;
    EXPECT_FLOAT_EQ(out.cloud.rows[6 + 3], 1.0f);

    // When the coordinates themselves cannot be read, the last attempt's error is the error.
    Scan broken = xyz_scan({0, 1}, {0, 0}, {0});
    EXPECT_EQ(error_of([&] { load_fixture(make_e57({broken})); }),
              "fixture.e57: scan 0: cartesianZ: the data ends after 1 records");
}

// A scan's intensities reach the cloud scaled onto 0..65535 over its intensityLimits, else over
// the range of its own values, through the scan-by-scan load (RGB scans) and the whole read
// (scans shown by intensity); the points of a scan without intensity have 0, and a thinned load
// keeps the values of the points it keeps.
TEST(E57Load, IntensityScaledOverEachScansLimitsOrValues) {
    const auto limits = [](const std::string& type, const std::string& lo, const std::string& hi,
                           const std::string& more = "") {
        return "<intensityLimits type=\"Structure\"><intensityMinimum type=\"" + type + "\"" +
               more + ">" + lo + "</intensityMinimum><intensityMaximum type=\"" + type + "\"" +
               more + ">" + hi + "</intensityMaximum></intensityLimits>";
    };
    // n points at x = first, first + 1, ..., with colours unless `rgb` is false.
    const auto scan = [](std::size_t n, float first, bool rgb) {
        std::vector<float> x(n), zero(n, 0.0f);
        for (std::size_t i = 0; i < n; ++i) x[i] = first + static_cast<float>(i);
        Scan s = xyz_scan(x, zero, zero);
        if (rgb)
            for (const char* c : {"colorRed", "colorGreen", "colorBlue"})
                s.fields.push_back(u8(c, std::vector<std::uint64_t>(n, 9)));
        return s;
    };
    const auto with = [](Scan s, Field intensity, const std::string& limits_xml = "") {
        s.fields.push_back(std::move(intensity));
        s.pose_xml = limits_xml;
        return s;
    };
    const Field ints = {"<intensity type=\"Integer\" minimum=\"0\" maximum=\"255\"/>",
                        pack({10, 20, 30, 15}, 8)};
    Scan dropping = with(scan(4, 0, true), f32("intensity", {0, 10, 20, 5}));
    dropping.fields.push_back(u8("cartesianInvalidState", {0, 1, 0, 0}));
    struct Case {
        const char* name;
        std::vector<Scan> scans;
        std::vector<std::uint16_t> want;
    };
    const Case cases[] = {
        {"RGB, float limits",
         {with(scan(4, 0, true), f32("intensity", {0, 1000, 4000, 5000}),
               limits("Float", "0", "4000"))},
         {0, 16384, 65535, 65535}},
        {"RGB, integers without limits", {with(scan(4, 0, true), ints)}, {0, 32768, 65535, 16384}},
        {"intensity alone, floats without limits",
         {with(scan(4, 0, false), f32("intensity", {0.5, 1.5, 1, 0.75}))},
         {0, 65535, 32768, 16384}},
        {"intensity alone, scaled integer limits",
         {with(scan(4, 0, false), f32("intensity", {0, 5, 10, 2.5}),
               limits("ScaledInteger", "0", "100", " scale=\"0.1\""))},
         {0, 32768, 65535, 16384}},
        {"limits that are no numbers count as none",
         {with(scan(2, 0, false), f32("intensity", {1, 3}), limits("Float", "abc", "4"))},
         {0, 65535}},
        {"each RGB scan its own scale, 0 without intensity",
         {with(scan(2, 0, true), f32("intensity", {1, 3})), scan(2, 10, true),
          with(scan(2, 20, true), f32("intensity", {100, 300}), limits("Integer", "0", "400"))},
         {0, 65535, 0, 0, 16384, 49151}},
        {"points dropped by their state, with their values", {dropping}, {0, 65535, 16384}},
        {"an intensity scan and an RGB scan without",
         {with(scan(2, 0, false), f32("intensity", {2, 4})), scan(2, 10, true)},
         {0, 65535, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = make_e57(c.scans);
        LoadedCloud all, thinned;
        capture_log([&] {
            all = load_e57_bytes(file, "fixture.e57", 0, std::nullopt);
            thinned = load_e57_bytes(file, "fixture.e57", 2, std::nullopt);
        });
        EXPECT_EQ(std::vector<std::uint16_t>(all.attributes.intensity.begin(),
                                             all.attributes.intensity.end()),
                  c.want);
        EXPECT_TRUE(all.attributes.classification.empty());
        // The thinned load's points among all of them, found by x.
        ASSERT_EQ(thinned.attributes.intensity.size(), 2u);
        for (std::size_t k = 0; k < 2; ++k) {
            std::size_t i = 0;
            while (i < all.cloud.size() &&
                   all.cloud.rows[6 * i] - all.placement.shift[0] !=
                       thinned.cloud.rows[6 * k] - thinned.placement.shift[0])
                ++i;
            ASSERT_LT(i, all.cloud.size());
            EXPECT_EQ(thinned.attributes.intensity[k], c.want[i]) << k;
        }
    }
}

TEST(E57Load, NoScansOrNoPoints) {
    EXPECT_EQ(error_of([&] { load_fixture(make_e57({})); }), "fixture.e57: E57 contains no scans");
    EXPECT_EQ(error_of([&] { load_fixture(make_e57({xyz_scan({}, {}, {})})); }),
              "E57: point cloud contains no valid points");
}

TEST(E57Errors, DamagedFiles) {
    const Bytes good = make_e57({xyz_scan({1, 2, 3}, {4, 5, 6}, {7, 8, 9})});
    ASSERT_EQ(good.size(), 1024u);
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        std::string message;
    };
    const Case cases[] = {
        {"signature", [](Bytes& b) { b[0] = 'X'; },
         "fixture.e57: not an E57 file (no ASTM-E57 signature)"},
        {"version", [](Bytes& b) { b[8] = 2; }, "fixture.e57: unsupported E57 version 2.0"},
        {"page byte", [](Bytes& b) { b[100] ^= 1; },
         "fixture.e57: page 0 at byte 0: CRC-32C mismatch"},
        {"length", [](Bytes& b) { b[17] = 8; },
         "fixture.e57: file is truncated: 1024 bytes, its header says 2048"},
    };
    for (const Case& c : cases) {
        Bytes b = good;
        c.damage(b);
        EXPECT_EQ(error_of([&] { E57File(b, "fixture.e57"); }), c.message) << c.what;
    }

    // A damaged page among the points is found when the points are read.
    std::vector<float> many(400);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(i);
    Bytes two_pages = make_e57({xyz_scan(many, many, many)});
    ASSERT_GT(two_pages.size(), 3 * 1024u);
    two_pages[1024 + 500] ^= 0x40;
    E57File e57(two_pages, "fixture.e57");
    EXPECT_EQ(error_of([&] { e57.read_scan(0, false, false); }),
              "fixture.e57: page 1 at byte 1024: CRC-32C mismatch");
}

TEST(E57Errors, BadSectionsAndValues) {
    // Section id, rewritten in the logical bytes before the pages are made.
    Scan scan = xyz_scan({1}, {2}, {3});
    Bytes file = make_e57({scan});
    file[48] = 0xb6;
    const std::uint32_t crc = e57_crc32c({file.data(), 1020});
    for (int i = 0; i < 4; ++i) file[1020 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    EXPECT_EQ(error_of([&] { read_fixture(file); }),
              "fixture.e57: scan 0: binary section at byte 48 is not a CompressedVector section "
              "(id 182)");

    // A packed value above the field's maximum means the stream is corrupt.
    Scan over = xyz_scan({1, 2}, {2, 2}, {3, 3});
    over.fields.push_back(
        {"<intensity type=\"Integer\" minimum=\"0\" maximum=\"4\"/>", pack({1, 7}, 3)});
    EXPECT_EQ(error_of([&] { read_fixture(make_e57({over})); }),
              "fixture.e57: scan 0: intensity: record 1 is above the field's maximum 4");

    // A record count larger than the section could hold is refused before allocating.
    Scan huge = xyz_scan({1}, {2}, {3});
    huge.records = 1ull << 40;
    EXPECT_EQ(error_of([&] { read_fixture(make_e57({huge})); }),
              "fixture.e57: scan 0: 1099511627776 records cannot fit in a binary section of 72 "
              "bytes");
}

// Record counts the data cannot back fail before, or soon after, allocating: refused outright when
// the section cannot hold them, and where the data ends when it could.
TEST(E57Errors, ForgedRecordCountsFailInLittleMemory) {
    Scan huge = xyz_scan({1}, {2}, {3});
    huge.records = 1ull << 40;
    // Three 1-bit fields: the 64-byte section could hold 170 records; it holds 8.
    Scan bits;
    for (const char* axis : {"cartesianX", "cartesianY", "cartesianZ"})
        bits.fields.push_back(
            {std::string("<") + axis + " type=\"Integer\" minimum=\"0\" maximum=\"1\"/>",
             pack({1, 0, 1, 0, 1, 0, 1, 0}, 1)});
    bits.records = 170;
    const std::pair<Scan, std::string> cases[] = {
        {huge, "1099511627776 records cannot fit"},
        {bits, "cartesianX: the data ends after 8 records"},
    };
    for (const auto& [scan, message] : cases) {
        const Bytes file = make_e57({scan});
        std::string error;
        const std::size_t peak =
            test::peak_heap_of([&] { error = error_of([&] { load_fixture(file); }); });
        EXPECT_NE(error.find(message), std::string::npos) << error;
        EXPECT_LT(peak, 1u << 20) << message;
    }
}

TEST(E57Errors, EveryTruncatedPrefixFailsCleanly) {
    Scan scan = xyz_scan({1, 2, 3}, {4, 5, 6}, {7, 8, 9});
    scan.fields.push_back(u8("colorRed", {1, 2, 3}));
    const Bytes good = make_e57({scan, scan});
    for (std::size_t n = 0; n < good.size(); ++n) {
        const Bytes prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        const std::string message = error_of([&] { load_fixture(prefix); });
        EXPECT_EQ(message.rfind("fixture.e57: ", 0), 0u) << n << ": " << message;
    }
    EXPECT_EQ(load_fixture(good).cloud.size(), 6u);
}

// ---------------------------------------------------------------------------------------------
// Files written by other software

const std::filesystem::path DATA = std::filesystem::path(OVR_DATA_DIR);

bool has(const rapidjson::Value& v, const char* key) {
    return v.HasMember(key) && !v[key].IsNull();
}

// Whether `fact` describes the field as FACTS.jsonl writes fields: "name:F32", "name:I[0..255]",
// "name:SI[min..max *scale+offset]", the name without its namespace prefix ("las:", "nor:").
bool same_field(E57Field f, const std::string& fact) {
    f.name = f.name.substr(f.name.rfind(':') + 1);
    switch (f.type) {
        case E57FieldType::float32:
            return fact == f.name + ":F32";
        case E57FieldType::float64:
            return fact == f.name + ":F64";
        case E57FieldType::integer:
            return fact == f.name + ":I[" + std::to_string(f.minimum) + ".." +
                               std::to_string(f.maximum) + "]";
        case E57FieldType::scaled_integer: {
            static const std::regex si(R"(^(.*):SI\[(-?\d+)\.\.(-?\d+) \*([^+]+)\+(.*)\]$)");
            std::smatch m;
            if (!std::regex_match(fact, m, si)) return false;
            return m[1] == f.name && std::stoll(m[2]) == f.minimum &&
                   std::stoll(m[3]) == f.maximum && std::stod(m[4]) == f.scale &&
                   std::stod(m[5]) == f.offset;
        }
        case E57FieldType::string:
            return false;
    }
    return false;
}

class E57Data : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::is_directory(DATA / "e57")) {
            GTEST_SKIP() << "sample data not found at " << (DATA / "e57")
                         << "; E57 sample checks skipped";
        }
    }
    static std::filesystem::path path(const std::string& rel) { return DATA / "e57" / rel; }
};

// Records of the samples whose invalid state is set: 180 directions without a range, and two of
// the three float states (1 and 2).
const std::map<std::string, std::uint64_t> DROPPED = {
    {"e57/cry-inc-e57/tiny_spherical.e57", 180},
    {"e57/cry-inc-e57/cartesian_invalid_state_single.e57", 2},
};

// Whether `log` holds `line` as a whole line after the log's tag.
bool has_line(const std::string& log, const std::string& line) {
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        const auto tag_end = l.find("] ");
        if (tag_end != std::string::npos && l.compare(tag_end + 2, std::string::npos, line) == 0)
            return true;
    }
    return false;
}

TEST_F(E57Data, EverySampleMatchesItsFacts) {
    std::ifstream in(DATA / "e57" / "FACTS.jsonl");
    std::string line;
    int files = 0;
    while (std::getline(in, line)) {
        rapidjson::Document facts;
        facts.Parse(line.c_str());
        ASSERT_FALSE(facts.HasParseError());
        const auto file_path = DATA / facts["file"].GetString();
        SCOPED_TRACE(facts["file"].GetString());
        ++files;
        const MappedFile mapped(file_path);
        if (facts["bad_crc_pages"].GetInt() > 0) {
            const std::string message = error_of([&] { E57File(mapped.bytes(), "f.e57"); });
            std::smatch m;
            ASSERT_TRUE(std::regex_match(
                message, m, std::regex(R"(^f\.e57: page (\d+) at byte (\d+): CRC-32C mismatch$)")))
                << message;
            EXPECT_EQ(std::stoull(m[1]) * 1024, std::stoull(m[2]));
            continue;
        }
        E57File e57(mapped.bytes(), "f.e57");
        EXPECT_EQ(e57.page_size(), facts["page"].GetUint64());
        const rapidjson::SizeType scan_count = has(facts, "scans") ? facts["scans"].Size() : 0;
        ASSERT_EQ(e57.scans().size(), scan_count);
        for (rapidjson::SizeType i = 0; i < scan_count; ++i) {
            const auto& fact = facts["scans"][i];
            const E57Scan& scan = e57.scans()[i];
            EXPECT_EQ(scan.record_count, fact["count"].GetUint64());
            const auto& fields = fact["fields"];
            ASSERT_EQ(scan.fields.size(), fields.Size());
            for (rapidjson::SizeType k = 0; k < fields.Size(); ++k) {
                EXPECT_TRUE(same_field(scan.fields[k], fields[k].GetString()))
                    << fields[k].GetString();
            }
            if (has(fact, "pose")) {
                const auto& rot = fact["pose"]["rotation"];
                const auto& tr = fact["pose"]["translation"];
                const char* q[4] = {"w", "x", "y", "z"};
                for (int k = 0; k < 4; ++k) {
                    EXPECT_EQ(scan.pose.rotation[k], std::stod(rot[q[k]].GetString()));
                }
                for (int k = 0; k < 3; ++k) {
                    EXPECT_EQ(scan.pose.translation[k], std::stod(tr[q[k + 1]].GetString()));
                }
            }
            // Every scan with records reads with all its attributes and keeps each record,
            // except the records whose invalid state drops them.
            if (scan.record_count > 0) {
                const E57ScanData data = e57.read_scan(i, true, true);
                const auto dropped = DROPPED.find(facts["file"].GetString());
                EXPECT_EQ(data.size(),
                          scan.record_count - (dropped == DROPPED.end() ? 0 : dropped->second));
            }
        }
    }
    EXPECT_EQ(files, 31);
}

TEST_F(E57Data, PublishedCountsAndColours) {
    struct Case {
        const char* file;
        std::size_t points;
        const char* line;  // a whole log line expected while loading
    };
    const Case cases[] = {
        {"libE57Format-test-data/self/ColouredCubeFloat.e57", 7680,
         "E57 scan 0: RGB detected, raw range=0.000..255.000"},
        {"libE57Format-test-data/self/ColouredCubeDouble.e57", 7680,
         "E57 scan 0: 7,680 points, display=RGB"},
        {"cry-inc-e57/bunnyFloat.e57", 30571, "E57 scan 0: 30,571 points, display=default-gray"},
        {"cry-inc-e57/bunnyInt19.e57", 30571, "E57 scan 0: 30,571 points, display=default-gray"},
        {"cry-inc-e57/bunnyInt21.e57", 30571, "E57 scan 0: 30,571 points, display=default-gray"},
        {"cry-inc-e57/bunnyInt24.e57", 30571, "E57 scan 0: 30,571 points, display=default-gray"},
        {"libE57Format-test-data/reference/bunnyDouble.e57", 30571,
         "E57 scan 0: 30,571 points, display=default-gray"},
        {"libE57Format-test-data/reference/bunnyInt32.e57", 30571,
         "E57 scan 0: 30,571 points, display=default-gray"},
        // 16-bit colours: scaled by 65535 over the joined colours.
        {"libE57Format-test-data/3rdParty-las2e57/ColourRepresentation.e57", 153,
         "E57 scan 0: RGB detected, raw range=0.000..65280.000"},
        // 360 records, of which 180 are directions without a range (invalid state 1).
        {"cry-inc-e57/tiny_spherical.e57", 180, "E57 scan 0: 180 points, display=default-gray"},
        // Its header lists intensity, but intensity is a constant 0: colours win.
        {"cry-inc-e57/read_error.e57", 2651, "E57 scan 0 fields: RGB=True, intensity=True"},
        {"cry-inc-e57/integer_intensity.e57", 2,
         "E57 scan 0: no RGB; using intensity range=-66.000..66.000"},
        {"cry-inc-e57/scaled_integer_intensity.e57", 2,
         "E57 scan 0: no RGB; using intensity range=-66.600..66.600"},
        // States 0, 1 and 2 written as floats: only the first point has a position.
        {"cry-inc-e57/cartesian_invalid_state_single.e57", 1,
         "E57 scan 0: 1 points, display=default-gray"},
        {"cry-inc-e57/tiny_pc_and_images.e57", 2, "E57 scan 0: 2 points, display=default-gray"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        LoadedCloud out;
        const std::string log = capture_log([&] { out = load_e57(path(c.file), 0, std::nullopt); });
        EXPECT_EQ(out.cloud.size(), c.points);
        EXPECT_TRUE(has_line(log, "Loading E57: " + path(c.file).string())) << log;
        EXPECT_TRUE(has_line(log, c.line)) << c.line << "\n" << log;
        if (std::string(c.file).find("ColourRepresentation") != std::string::npos) {
            float hi = 0;
            for (std::size_t i = 0; i < out.cloud.size(); ++i) {
                for (int k = 3; k < 6; ++k) hi = std::max(hi, out.cloud.rows[6 * i + k]);
            }
            EXPECT_FLOAT_EQ(hi, 65280.0f / 65535.0f);
        }
    }
    // Records as the file stores them, before any recentring.
    const MappedFile mapped(path("cry-inc-e57/integer_intensity.e57"));
    E57File e57(mapped.bytes(), "integer_intensity.e57");
    const E57ScanData data = e57.read_scan(0, true, true);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data.xyz[0], 1.1f);
    EXPECT_EQ(data.xyz[1], 2.2f);
    EXPECT_EQ(data.xyz[2], 3.3f);
    EXPECT_EQ(*data.intensity, (std::vector<float>{-66, 66}));
    // Their intensities over the limits the files give, the single float one without limits
    // over a range of one value.
    for (const auto& [file, want] : std::vector<std::pair<const char*, std::vector<std::uint16_t>>>{
             {"cry-inc-e57/integer_intensity.e57", {0, 65535}},
             {"cry-inc-e57/scaled_integer_intensity.e57", {0, 65535}},
             {"cry-inc-e57/float_intensity_without_min_max.e57", {0}}}) {
        const std::filesystem::path at = path(file);
        LoadedCloud out;
        capture_log([&] { out = load_e57(at, 0, std::nullopt); });
        EXPECT_EQ(std::vector<std::uint16_t>(out.attributes.intensity.begin(),
                                             out.attributes.intensity.end()),
                  want)
            << file;
    }
}

TEST_F(E57Data, BunnyEncodingsHoldTheSamePoints) {
    auto read = [&](const char* rel) {
        const MappedFile mapped(path(rel));
        E57File e57(mapped.bytes(), rel);
        return e57.read_scan(0, false, false).xyz;
    };
    const std::vector<float> reference = read("libE57Format-test-data/reference/bunnyDouble.e57");
    ASSERT_EQ(reference.size(), 3u * 30571);
    for (const char* rel :
         {"cry-inc-e57/bunnyFloat.e57", "cry-inc-e57/bunnyInt19.e57", "cry-inc-e57/bunnyInt21.e57",
          "cry-inc-e57/bunnyInt24.e57", "libE57Format-test-data/reference/bunnyInt32.e57"}) {
        const std::vector<float> xyz = read(rel);
        ASSERT_EQ(xyz.size(), reference.size()) << rel;
        std::size_t off = 0;
        for (std::size_t i = 0; i < xyz.size(); ++i) {
            // The integer files round to a micrometre.
            if (std::abs(xyz[i] - reference[i]) > 1.0e-6f) ++off;
        }
        EXPECT_EQ(off, 0u) << rel;
    }
}

TEST_F(E57Data, ScanByScanLoadEqualsTheWholeRead) {
    int compared = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(DATA / "e57")) {
        if (entry.path().extension() != ".e57") continue;
        const MappedFile file(entry.path());
        try {
            load_whole(file.bytes(), 0);
        } catch (const Error&) {
            continue;  // files that fail are checked by their facts
        }
        compared += expect_load_as_whole(file.bytes(), entry.path().filename().string());
    }
    EXPECT_GT(compared, 10);
}

TEST_F(E57Data, DegenerateFiles) {
    // Errors of the file itself name it first; the finalisation's name the source.
    struct Case {
        const char* file;
        bool named;
        std::string message;
    };
    const Case cases[] = {
        {"libE57Format-test-data/self/ZeroPoints.e57", false,
         "E57: point cloud contains no valid points"},
        {"libE57Format-test-data/self/ZeroPointsInvalid.e57", false,
         "E57: point cloud contains no valid points"},
        {"libE57Format-test-data/self/InvalidCVHeader.e57", false,
         "E57: point cloud contains no valid points"},
        {"cry-inc-e57/empty_pc.e57", false, "E57: point cloud contains no valid points"},
        {"cry-inc-e57/empty.e57", true, "E57 contains no scans"},
        {"libE57Format-test-data/self/empty.e57", true, "E57 contains no scans"},
        {"libE57Format-test-data/self/PinholeImageWithDistortionParameters.e57", true,
         "E57 contains no scans"},
        {"libE57Format-test-data/self/test filename äöü.e57", true, "E57 contains no scans"},
        {"libE57Format-test-data/self/测试点云.e57", true, "E57 contains no scans"},
        {"libE57Format-test-data/self/bad-crc.e57", true, "page 0 at byte 0: CRC-32C mismatch"},
        {"cry-inc-e57/corrupt_crc.e57", true, "page 33 at byte 33792: CRC-32C mismatch"},
    };
    for (const Case& c : cases) {
        const std::string expected = c.named ? path(c.file).string() + ": " + c.message : c.message;
        EXPECT_EQ(error_of([&] {
                      capture_log([&] { load_point_cloud(path(c.file), 0, std::nullopt); });
                  }),
                  expected)
            << c.file;
    }
}

}  // namespace
}  // namespace ovr
