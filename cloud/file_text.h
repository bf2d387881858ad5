// Text taken from a cloud file and quoted in an error message.
#pragma once

#include <string>
#include <string_view>

namespace ovr {

// At most 40 characters in single quotes, control and non-ASCII bytes shown as '?', so that a
// binary or hostile file cannot put raw bytes into the log.
inline std::string quote_file_text(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 40)) {
        const auto u = static_cast<unsigned char>(c);
        out.push_back(u >= 0x20 && u < 0x7f ? c : '?');
    }
    if (text.size() > 40) out += "...";
    return "'" + out + "'";
}

}  // namespace ovr
