/*
 * Checks that utf8_sequence returns the byte length of a well-formed sequence at a given position,
 * or 0 for anything else.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace ovr {
namespace {

TEST(Utf8, WellFormedSequencesOnly) {
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t length;  // 0: not a sequence
        char32_t code_point;
    };
    // Overlong forms spell a code point in more bytes than it needs: C0 80 would be U+0000. In the
    // last case 0x41 is a plain "A" where a continuation byte must stand.
    const Case cases[] = {
        {"ASCII", "A", 1, U'A'},
        {"two bytes", "\xC3\xA9", 2, U'\u00E9'},
        {"three bytes", "\xE2\x82\xAC", 3, U'\u20AC'},
        {"four bytes", "\xF0\x9F\x98\x80", 4, U'\U0001F600'},
        {"the last code point", "\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
        {"a stray continuation byte", "\x80", 0, 0},
        {"an overlong two-byte form", "\xC0\x80", 0, 0},
        {"an overlong three-byte form", "\xE0\x80\x80", 0, 0},
        {"an overlong four-byte form", "\xF0\x80\x80\x80", 0, 0},
        {"a surrogate", "\xED\xA0\x80", 0, 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
        {"a lead byte no sequence has", "\xF5\x80\x80\x80", 0, 0},
        {"cut short by the end", "\xE2\x82", 0, 0},
        {"a continuation byte missing", "\xE2\x41\xAC", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts outside the Unicode range, so a length returned without storing the code point is
        // noticed.
        char32_t cp = 0xFFFFFFFF;
        EXPECT_EQ(utf8_sequence(c.bytes, 0, &cp), c.length);
        if (c.length != 0) {
            EXPECT_EQ(cp, c.code_point);
        }
        // Repeats the case at offset 1, without asking for the code point.
        EXPECT_EQ(utf8_sequence("x" + c.bytes, 1), c.length) << "past the first byte";
    }
}

}  // namespace
}  // namespace ovr
