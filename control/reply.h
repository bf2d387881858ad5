// The snap_result datagram the renderer sends in answer to a pick (and as the auto-snap "leave"
// miss), and the one-shot UDP send that carries it. Main thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/snap.h"

namespace ovr {

// The UTF-8 text, members in the fixed order, e.g.
// {"type": "snap_result", "request_id": 3, "hit": false}
// {"type": "snap_result", "request_id": 4, "hit": true, "point": [1.5, 0.0, -2.0], "index": 17,
//  "cursor_x": 120.0, "cursor_y": 80.0}
// Floats use the shortest round-trip form (12.0, 1e-05, 1e+16); NaN and infinities are written as
// NaN, Infinity and -Infinity, which the control JSON reader accepts too.
std::string encode_snap_result(const SnapResult& result);

// A JSON string literal with every character outside ASCII escaped as \uXXXX (surrogate pairs
// above U+FFFF). Throws ovr::Error on invalid UTF-8.
std::string json_quote_ascii(std::string_view utf8);

// Sends `bytes` as one datagram to ip:port from a new UDP socket that is closed right after.
// Throws ovr::Error with the OS reason (or for a port outside 0..65535).
void send_datagram(std::string_view ip, std::int64_t port, std::span<const std::byte> bytes);
void send_datagram(std::string_view ip, std::int64_t port, std::string_view text);

}  // namespace ovr
