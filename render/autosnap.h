// Automatic snapping: the tracker that turns cursor motion over the overlay (and camera changes)
// into pick requests, at most 30 a second, and tells the host with a miss when the cursor leaves;
// and the two things drawn last in a frame while auto-snap is on: a fully transparent disc around
// the cursor, so the host's own cursor and inference tooltip show through the overlay, and a ring
// at the last snapped point, open in the middle for the same reason.
//
// Main thread only. `decide_auto_snap` is the tracker's decision over plain values;
// `run_auto_snap_tracker` reads the cursor, sends the leave message and catches the step's errors;
// the caller supplies both the cursor reader (the platform layer's) and the sender.
// The drawing needs the GL context current.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include <epoxy/gl.h>
#include <glm/mat4x4.hpp>

#include "base/geometry.h"
#include "base/snap.h"
#include "render/snap.h"

namespace ovr {

// The smallest wall-clock gap between two automatic requests: 1/30 s.
inline constexpr double AUTO_SNAP_MIN_INTERVAL = 0.03333333333333333;
inline constexpr float HOLE_SIZE_PX = 54.0f;
inline constexpr float SNAP_MARKER_SIZE_PX = 24.0f;

// Overlay pixel position (top-left origin). 64-bit so that a cursor far off a large rectangle
// cannot overflow the subtraction.
struct OverlayCursor {
    std::int64_t x = 0, y = 0;
    friend bool operator==(const OverlayCursor&, const OverlayCursor&) = default;
};

// The tracker's loop variables, with their values before the first iteration.
struct AutoSnapVars {
    std::int64_t auto_snap_seq = 0;  // request_id of the last request or leave message
    double last_auto_snap = 0.0;     // wall-clock time of the last automatic request
    std::optional<OverlayCursor> last_auto_cursor;  // where that request was made; never reset
    std::int64_t last_snap_camera_seq = -1;
    bool last_cursor_inside = false;
};

struct AutoSnapDecision {
    std::optional<SnapRequest> request;            // a pick to answer in this iteration
    std::optional<std::int64_t> leave_request_id;  // a miss to send: the cursor has just left
};

// One tracker step over plain values. `cursor` is the system cursor in screen pixels, or none when
// it could not be read (nothing changes then). Updates `vars` as a step whose leave message (if
// any) is sent: the caller that fails to send it sets `last_cursor_inside` back to true, so that
// the next step clears again and sends with a new request_id.
AutoSnapDecision decide_auto_snap(double now, const std::optional<Point>& cursor,
                                  const OverlayRect& last_rect, AutoSnapVars& vars,
                                  std::int64_t reply_port, double radius_px,
                                  std::int64_t camera_seq);

using CursorReader = std::function<std::optional<Point>()>;

// What the tracker step reads of the iteration's snapshot.
struct AutoSnapInput {
    bool auto_snap = false;        // the setting
    bool request_pending = false;  // the snapshot already holds a pick to answer
    std::int64_t reply_port = 17896;
    double radius_px = 9.0;
    std::int64_t camera_seq = 0;  // the last accepted camera datagram's seq
};

// The tracker step of an iteration: runs only when the snapshot holds no snap request and
// auto-snap is on. Reads the cursor, decides, and on leaving clears `visual` and sends the miss
// {"type": "snap_result", "request_id": n, "hit": false} to 127.0.0.1:reply_port through `send`.
// Returns the request this iteration should answer, if any. Never throws: an error is logged as
// "Auto snap cursor warning: {error}".
std::optional<SnapRequest> run_auto_snap_tracker(double now, const AutoSnapInput& input,
                                                 const OverlayRect& last_rect, AutoSnapVars& vars,
                                                 SnapVisual& visual,
                                                 const CursorReader& read_cursor,
                                                 const SnapReplySender& send);

// The hole and snap-marker programs, each with its own empty vertex array for its one-point draw.
struct AutoSnapGpu {
    GLuint hole_program = 0;
    GLuint hole_vao = 0;
    GLint hole_u_ndc = -1, hole_u_size = -1;
    GLuint marker_program = 0;
    GLuint marker_vao = 0;
    GLint marker_u_mvp = -1, marker_u_point = -1, marker_u_size = -1;

    // Builds both programs and vertex arrays. Throws ovr::Error on a compile or link failure.
    void create();
};

// The disc centre in normalised device coordinates for overlay pixel (col, row) of a w x h frame
// (sizes floored at 1): x from -1 at the left edge, y from 1 at the top edge.
std::array<float, 2> hole_ndc(std::int64_t col, std::int64_t row, int w, int h);

// Drawn last in a frame, into whatever target is bound, only while auto-snap is on:
// the disc (54 px, every covered pixel becomes (0, 0, 0, 0)) at `last_auto_cursor` when that lies
// inside the frame, then the ring (24 px, colour (1.0, 0.0, 0.9, 1.0)) at the last snapped point,
// both with the depth test off. A GL error in the disc is dropped silently, and the blend factors
// (source alpha, one minus source alpha) and the depth test are restored after it either way.
void draw_hole_and_marker(const AutoSnapGpu& gpu, int w, int h, const glm::mat4& mvp,
                          bool auto_snap, const std::optional<OverlayCursor>& last_auto_cursor,
                          const SnapVisual& visual);

}  // namespace ovr
