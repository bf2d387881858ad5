// The pick's request and its answer, shared by the datagram decoder that builds requests, the
// auto-snap tracker that builds them too, the pick that answers them and the reply encoder.
// Values only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace ovr {

// One pick to be answered in a drawn frame. Decoded once where it arrives, with its defaults:
// `request_id` 0, `x`/`y` 0 and `radius_px` 12.0 for absent members. A member that was present
// but unusable (null, not a number, not finite) leaves its default and is described in `problem`;
// the pick then fails with that text, as the protocol asks, instead of the datagram being dropped.
struct SnapRequest {
    std::int64_t request_id = 0;
    double x = 0.0, y = 0.0;  // overlay pixels, top-left origin
    double radius_px = 12.0;
    std::string problem;           // empty for a usable request
    std::string _sender_ip;        // where the reply goes, dotted IPv4
    std::int64_t _reply_port = 0;  // checked for 0..65535 when the reply is sent
    friend bool operator==(const SnapRequest&, const SnapRequest&) = default;
};

// Where a reply goes.
struct ReplyAddress {
    std::string ip;
    std::int64_t port = 0;  // checked for 0..65535 by the send
};

struct SnapResult {
    std::int64_t request_id = 0;
    bool hit = false;
    // Only for a hit. Single-precision results are passed widened to double, so the host reads
    // back exactly the value the renderer computed (0.1f is sent as 0.10000000149011612).
    std::array<double, 3> point{};
    std::int64_t index = 0;
    double cursor_x = 0.0;
    double cursor_y = 0.0;
};

}  // namespace ovr
