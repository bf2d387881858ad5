// Value formatting shared by log lines and the wire encoders.
//
// Floats are written in their shortest round-trip decimal form, with ".0" for whole values and an
// exponent (at least two digits, with a sign) for magnitudes below 1e-4 (other than 0) or from 1e16
// up: 12.0, 0.5, 1e-05, 1.5e+16. Non-finite values are "nan", "inf" and "-inf".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovr {

// Shortest decimal that reads back as the same double.
std::string format_float(double value);
// Shortest decimal that reads back as the same float (for single-precision data).
std::string format_float32(float value);
// "[x, y, z]" with format_float32 items.
std::string format_vec3(const std::array<float, 3>& v);
// Comma thousands separators: 1234567 -> "1,234,567".
std::string format_count(std::int64_t n);
// "True" / "False".
std::string_view format_bool(bool b);

}  // namespace ovr
