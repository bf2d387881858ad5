/*
 * Classifies the lead byte first, which fixes the length and the second byte's range, then checks
 * the remaining bytes before storing anything.
 */
#include "base/utf8.h"

namespace ovr {

// Needs i < s.size(), as the lead byte is read before any bounds check; a 0 return leaves
// `*code_point` untouched.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t* code_point) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = byte(0);
    if (c < 0x80) {
        if (code_point) *code_point = c;
        return 1;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    // C0 and C1 are left out: they could only encode values below 0x80.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    if (byte(1) < lo || byte(1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
    if (code_point) {
        // Keeps the lead's payload bits: E2 82 AC has mask 0x0F, giving 0x2, 0x82, then 0x20AC.
        char32_t cp = c & (0x7Fu >> len);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte(k) & 0x3Fu);
        *code_point = cp;
    }
    return len;
}

}  // namespace ovr
