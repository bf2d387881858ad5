// The plain-number parsers of the ascii PLY reader: decimal and integer tokens of the common
// shapes, read exactly (to the value from_chars gives) without the general parser. Any other
// token makes them return null, and the caller's general parse reads it. Inline, as they run for
// every value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ovr {

// The separators of an ascii body: space, tab, and the line and page ends.
inline bool _ply_is_space(char c) {
    constexpr std::uint64_t SPACES = (std::uint64_t{1} << ' ') | (std::uint64_t{1} << '\t') |
                                     (std::uint64_t{1} << '\n') | (std::uint64_t{1} << '\r') |
                                     (std::uint64_t{1} << '\v') | (std::uint64_t{1} << '\f');
    const auto u = static_cast<unsigned char>(c);
    return u <= ' ' && ((SPACES >> u) & 1) != 0;
}

inline bool _ply_is_digit(char c) {
    return static_cast<unsigned char>(c - '0') < 10;
}

// The powers of ten a double holds exactly.
constexpr std::array<double, 23> EXACT_POWERS_OF_TEN{1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Where fewer than this many bytes are left, the plain parsers below check for the end of the
// bytes at every character; before that they need not, since they look at no more characters
// than this (a sign, 20 digits, a point, 20 digits, an exponent of e, a sign and 5 digits, and
// the character after the token).
constexpr std::ptrdiff_t PLAIN_SPAN = 64;

// Whether `p` is at `end`; never when `Checked` is false (the caller saw PLAIN_SPAN bytes left).
template <bool Checked>
inline bool _ply_at_end(const char* p, const char* end) {
    if constexpr (Checked) {
        return p == end;
    } else {
        (void)p;
        (void)end;
        return false;
    }
}

// The value of a plain decimal token at `p` (before `end`): [-]digits[.digits][(e|E)[+|-]digits]
// ending at a separator or at `end`, whose digits make an integer of at most 2^53 and whose
// power of ten is within 10^-22 .. 10^22. Both are then exact doubles and one division or
// multiplication of them rounds correctly: the result is the double from_chars gives for the
// token. Returns the token's end, or null for any other token, which the general parse then reads
// (and reports, when it is bad).
template <bool Checked>
inline const char* _ply_plain_decimal(const char* p, const char* end, double& value) {
    const bool negative = *p == '-';
    if (negative) ++p;
    std::uint64_t digits = 0;
    const char* q = p;
    for (; !_ply_at_end<Checked>(q, end) && q - p < 20; ++q) {
        const auto d = static_cast<unsigned char>(*q - '0');
        if (d >= 10) break;
        digits = 10 * digits + d;
    }
    const auto whole = q - p;
    std::ptrdiff_t fraction = 0;
    if (whole == 0) return nullptr;
    if (!_ply_at_end<Checked>(q, end) && *q == '.') {
        const char* f = ++q;
        for (; !_ply_at_end<Checked>(q, end) && q - f < 20; ++q) {
            const auto d = static_cast<unsigned char>(*q - '0');
            if (d >= 10) break;
            digits = 10 * digits + d;
        }
        fraction = q - f;
        if (fraction == 0) return nullptr;
    }
    if (whole + fraction > 19) return nullptr;  // `digits` may have wrapped
    std::ptrdiff_t exponent = -fraction;
    if (!_ply_at_end<Checked>(q, end) && (*q == 'e' || *q == 'E')) {
        ++q;
        const bool down = !_ply_at_end<Checked>(q, end) && *q == '-';
        if (!_ply_at_end<Checked>(q, end) && (*q == '-' || *q == '+')) ++q;
        const char* first = q;
        int e = 0;
        for (; !_ply_at_end<Checked>(q, end) && _ply_is_digit(*q) && q - first < 4; ++q)
            e = 10 * e + (*q - '0');
        if (q == first) return nullptr;
        exponent += down ? -e : e;
    }
    // A 21st digit, a fifth exponent digit or any other character ends no plain token.
    if (!_ply_at_end<Checked>(q, end) && !_ply_is_space(*q)) return nullptr;
    if (digits > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) return nullptr;
    double v = static_cast<double>(digits);
    v = exponent < 0 ? v / EXACT_POWERS_OF_TEN[static_cast<std::size_t>(-exponent)]
                     : v * EXACT_POWERS_OF_TEN[static_cast<std::size_t>(exponent)];
    value = negative ? -v : v;
    return q;
}

// The value of a plain integer token at `p`: [-]digits (at most 18) ending at a separator or at
// `end`, as from_chars reads it; null for any other token.
template <bool Checked>
inline const char* _ply_plain_integer(const char* p, const char* end, std::int64_t& value) {
    const bool negative = *p == '-';
    if (negative) ++p;
    std::int64_t v = 0;
    const char* q = p;
    for (; !_ply_at_end<Checked>(q, end) && q - p < 18; ++q) {
        const auto d = static_cast<unsigned char>(*q - '0');
        if (d >= 10) break;
        v = 10 * v + d;
    }
    if (q == p || (!_ply_at_end<Checked>(q, end) && !_ply_is_space(*q)))
        return nullptr;  // or 19 digits
    value = negative ? -v : v;
    return q;
}
}  // namespace ovr
