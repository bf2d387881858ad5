/*
 * Renders floats, vectors, counts and booleans as text. Floating-point values share one template
 * that settles NaN, infinities and zero itself and lets std::to_chars find the shortest digits for
 * the rest. A layout step then places the decimal point or rewrites the exponent without rounding
 * any digit.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ovr {
namespace {

// Builds the text from the shortest scientific form "d.ddde[+-]x" that to_chars gives.
std::string _from_scientific(std::string_view sci) {
    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    const int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());

    std::string out = negative ? "-" : "";
    if (exp10 >= -4 && exp10 < 16) {
        if (exp10 < 0) {
            out += "0.";
            // 1e-4 has exponent -4, so three zeros go before its digit: "0.0001".
            out.append(static_cast<size_t>(-exp10 - 1), '0');
            out += digits;
        } else if (static_cast<size_t>(exp10) + 1 >= digits.size()) {
            // 1.5e+03 has the digits "15"; two zeros pad them to four places, giving "1500.0".
            out += digits;
            out.append(static_cast<size_t>(exp10) + 1 - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<size_t>(exp10) + 1);
            out += '.';
            out += digits.substr(static_cast<size_t>(exp10) + 1);
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += exp10 < 0 ? "e-" : "e+";
    const int mag = std::abs(exp10);
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return out;
}

// T must stay float for single-precision input: 0.1f gives "0.1", but widened to double it would
// give "0.10000000149011612".
template <class T>
std::string _format(T value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    return _from_scientific(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

}  // namespace

std::string format_float(double value) {
    return _format(value);
}
std::string format_float32(float value) {
    return _format(value);
}

std::string format_vec3(const std::array<float, 3>& v) {
    return "[" + format_float32(v[0]) + ", " + format_float32(v[1]) + ", " + format_float32(v[2]) +
           "]";
}

std::string format_count(std::int64_t n) {
    // Converting to unsigned before negating gives the lowest int64 value its correct magnitude
    // without signed overflow.
    std::string digits = std::to_string(n < 0 ? -static_cast<unsigned long long>(n)
                                              : static_cast<unsigned long long>(n));
    std::string out;
    const size_t lead = digits.size() % 3;
    for (size_t i = 0; i < digits.size(); ++i) {
        // For 1234567 lead is 1, so commas go before indexes 1 and 4; for 123456 lead is 0, and
        // the i != 0 test prevents a leading comma.
        if (i != 0 && (i % 3) == lead) out.push_back(',');
        out.push_back(digits[i]);
    }
    return n < 0 ? "-" + out : out;
}

std::string_view format_bool(bool b) {
    return b ? "True" : "False";
}

}  // namespace ovr
