#include "control/convert.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/error.h"

namespace ovr {
namespace {

std::string_view _trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(ws);
    return s.substr(first, last - first + 1);
}

// Shortened JSON text of a value for error messages (a whole camera record would be noise).
std::string _shown(const Json& value) {
    std::string text = value.to_text();
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return text;
}

std::optional<double> _number_from_string(std::string_view text) {
    std::string_view s = _trim(text);
    // from_chars takes a '-' but not a '+'; a second sign after the '+' is not a number.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double d = 0.0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), d);
    if (res.ptr != s.data() + s.size()) return std::nullopt;
    if (res.ec == std::errc::result_out_of_range) {
        // Like strtod: overflow gives an infinity, underflow a zero, each with its sign.
        return std::strtod(std::string(s).c_str(), nullptr);
    }
    if (res.ec != std::errc()) return std::nullopt;
    return d;
}

std::optional<std::int64_t> _integer_from_string(std::string_view text) {
    std::string_view s = _trim(text);
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    // Parse the magnitude unsigned so that the most negative value still fits.
    std::uint64_t mag = 0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), mag);
    if (res.ec != std::errc()) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!neg && mag > max) return std::nullopt;
    if (neg && mag > max + 1) return std::nullopt;
    return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

}  // namespace

double json_to_number(const Json& value) {
    if (value.is_number()) return value.as_double();
    if (value.is_string()) {
        if (auto d = _number_from_string(value.as_string())) return *d;
        throw Error("not a number: " + _shown(value));
    }
    throw Error("not a number: " + _shown(value));
}

std::int64_t json_to_integer(const Json& value) {
    if (value.is_integer()) return value.as_int();
    if (value.is_number()) {
        const double t = std::trunc(value.as_double());
        // 2^63 is exactly representable; anything at or above it (or NaN) does not fit.
        if (!std::isfinite(t) || t >= 9223372036854775808.0 || t < -9223372036854775808.0)
            throw Error("not an integer in the 64-bit range: " + _shown(value));
        return static_cast<std::int64_t>(t);
    }
    if (value.is_string()) {
        if (auto i = _integer_from_string(value.as_string())) return *i;
        throw Error("not an integer: " + _shown(value));
    }
    throw Error("not an integer: " + _shown(value));
}

double member_to_number(std::string_view name, const Json& value) {
    try {
        return json_to_number(value);
    } catch (const Error&) {
        throw Error("member '" + std::string(name) + "' is not a number: " + _shown(value));
    }
}

std::int64_t member_to_integer(std::string_view name, const Json& value) {
    try {
        return json_to_integer(value);
    } catch (const Error&) {
        throw Error("member '" + std::string(name) + "' is not an integer: " + _shown(value));
    }
}

}  // namespace ovr
