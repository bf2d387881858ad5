// Strict UTF-8: well-formed sequences only (no overlong forms, no surrogates, nothing above
// U+10FFFF), as the JSON replies and the GL strings in the log need them.
#pragma once

#include <cstddef>
#include <string_view>

namespace ovr {

// The length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4), or 0 when the bytes
// there are not one (a stray continuation byte, a bad lead, a sequence cut short by the end).
// When it is one and `code_point` is given, the sequence's code point is stored there.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t* code_point = nullptr);

}  // namespace ovr
