/*
 * Pins the text form of numbers and booleans exactly, since the formatters are compared by whole
 * strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/format.h"

namespace ovr {
namespace {

TEST(FormatFloat, ShortestRoundTripInReprStyle) {
    struct Case {
        double v;
        const char* text;
    };
    // Exponents start at 1e16 and below 0.0001; 9999999999999998.0 is the last double before 1e16
    // and stays in plain digits. Whole numbers keep ".0", and zero keeps its sign.
    const Case cases[] = {
        {12.0, "12.0"},
        {0.5, "0.5"},
        {-3.25, "-3.25"},
        {0.1, "0.1"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {1.5e-07, "1.5e-07"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456.789, "123456.789"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e100, "1e+100"},
        {2.5e-300, "2.5e-300"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float(c.v), c.text) << c.text;
}

TEST(FormatFloat, SinglePrecisionUsesTheFloatsOwnShortestForm) {
    EXPECT_EQ(format_float32(0.1f), "0.1");
    // Widening 0.1f to double keeps the float's rounding error, and the double's shortest form
    // then shows it. Floats therefore need format_float32 to print as "0.1".
    EXPECT_EQ(format_float(static_cast<double>(0.1f)), "0.10000000149011612");
    EXPECT_EQ(format_vec3({1.0f, -2.5f, 1e-5f}), "[1.0, -2.5, 1e-05]");
}

TEST(FormatCount, ThousandsSeparators) {
    EXPECT_EQ(format_count(0), "0");
    EXPECT_EQ(format_count(999), "999");
    EXPECT_EQ(format_count(1000), "1,000");
    EXPECT_EQ(format_count(1234567), "1,234,567");
    EXPECT_EQ(format_count(-1234), "-1,234");
    EXPECT_EQ(format_bool(true), "True");
}

}  // namespace
}  // namespace ovr
