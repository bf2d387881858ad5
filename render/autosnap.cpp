/*
 * Turns the cursor's position over the overlay into rate-limited snap requests, and draws the
 * feedback for them. On a tracker step, run_auto_snap_tracker reads the cursor and
 * decide_auto_snap weighs it against AutoSnapVars, which carries the last request's cursor, camera
 * and time between steps. The outcome is a request handed back to the caller, a miss sent because
 * the cursor left, or nothing. draw_hole_and_marker later draws from the recorded cursor and the
 * SnapVisual, with the GL objects that AutoSnapGpu::create must have made first.
 */
#include "render/autosnap.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>

#include <glm/gtc/type_ptr.hpp>

#include "base/error.h"
#include "base/log.h"
#include "glutil/gl_errors.h"
#include "render/gl.h"
#include "render/shaders.h"

namespace ovr {
namespace {

// With no earlier cursor this counts as a move, so the first position inside can trigger a
// request. One pixel on either axis is enough: (10, 5) to (10, 6) is a move.
bool _moved(const std::optional<OverlayCursor>& last, const OverlayCursor& now) {
    if (!last) return true;
    return std::llabs(now.x - last->x) >= 1 || std::llabs(now.y - last->y) >= 1;
}

SnapRequest _auto_request(std::int64_t request_id, const OverlayCursor& at, std::int64_t reply_port,
                          double radius_px) {
    SnapRequest r;
    r.request_id = request_id;
    r.x = static_cast<double>(at.x);
    r.y = static_cast<double>(at.y);
    r.radius_px = radius_px;
    r._sender_ip = "127.0.0.1";
    r._reply_port = reply_port;
    return r;
}

}  // namespace

// Without a cursor reading `vars` stays untouched, so a departure that happened meanwhile is still
// noticed at the next successful reading.
AutoSnapDecision decide_auto_snap(double now, const std::optional<Point>& cursor,
                                  const OverlayRect& last_rect, AutoSnapVars& vars,
                                  std::int64_t reply_port, double radius_px,
                                  std::int64_t camera_seq) {
    AutoSnapDecision out;
    if (!cursor) return out;
    // Screen to overlay coordinates, widened before subtracting so that extreme values cannot
    // overflow an int. A cursor at x = 110 over a rectangle starting at 100 gives 10; with w = 50,
    // 0 to 49 are inside.
    const OverlayCursor at{std::int64_t{cursor->x} - last_rect.x,
                           std::int64_t{cursor->y} - last_rect.y};
    const bool inside = at.x >= 0 && at.x < last_rect.w && at.y >= 0 && at.y < last_rect.h;
    const bool moved = _moved(vars.last_auto_cursor, at);
    const bool camera_changed = camera_seq != vars.last_snap_camera_seq;

    // The cursor, camera and time are recorded only when a request is made. A move that comes too
    // early therefore still differs from the record and is sent once the interval has passed.
    if (inside && (moved || camera_changed) &&
        now - vars.last_auto_snap >= AUTO_SNAP_MIN_INTERVAL) {
        ++vars.auto_snap_seq;
        out.request = _auto_request(vars.auto_snap_seq, at, reply_port, radius_px);
        vars.last_auto_cursor = at;
        vars.last_snap_camera_seq = camera_seq;
        vars.last_auto_snap = now;
    } else if (!inside && vars.last_cursor_inside) {
        // Departures draw from the same counter as requests, so the miss has a higher id than the
        // requests before it. The interval does not apply here.
        ++vars.auto_snap_seq;
        out.leave_request_id = vars.auto_snap_seq;
    }
    vars.last_cursor_inside = inside;
    return out;
}

std::optional<SnapRequest> run_auto_snap_tracker(double now, const AutoSnapInput& input,
                                                 const OverlayRect& last_rect, AutoSnapVars& vars,
                                                 SnapVisual& visual,
                                                 const CursorReader& read_cursor,
                                                 const SnapReplySender& send) {
    // Returning before the cursor is read leaves `vars` as it was, so a departure during a pending
    // request is reported afterwards.
    if (input.request_pending || !input.auto_snap) return std::nullopt;
    try {
        const std::optional<Point> cursor = read_cursor();
        AutoSnapDecision d = decide_auto_snap(now, cursor, last_rect, vars, input.reply_port,
                                              input.radius_px, input.camera_seq);
        if (d.leave_request_id) {
            // Cleared before sending, so the marker goes even when the miss cannot be delivered.
            visual.clear();
            try {
                SnapResult miss;
                miss.request_id = *d.leave_request_id;
                miss.hit = false;
                send(miss, ReplyAddress{"127.0.0.1", input.reply_port});
            } catch (...) {
                // Still counted as inside, so the next step tries again with a new request_id.
                vars.last_cursor_inside = true;
                throw;
            }
        }
        // Empty after a departure, since one decision never holds both a request and a leave id.
        return std::move(d.request);
    } catch (...) {
        log("Auto snap cursor warning: " + error_message(std::current_exception()));
        return std::nullopt;
    }
}

// Needs a current GL context. The vertex arrays get no attributes: each draw is a single point
// placed by uniforms, but a core profile still wants a vertex array bound.
void AutoSnapGpu::create() {
    hole_program = make_program_from(HOLE_VERT, HOLE_FRAG);
    hole_u_ndc = glGetUniformLocation(hole_program, "u_ndc");
    hole_u_size = glGetUniformLocation(hole_program, "u_size");
    glGenVertexArrays(1, &hole_vao);

    marker_program = make_program_from(SNAP_MARKER_VERT, SNAP_MARKER_FRAG);
    marker_u_mvp = glGetUniformLocation(marker_program, "u_mvp");
    marker_u_point = glGetUniformLocation(marker_program, "u_point");
    marker_u_size = glGetUniformLocation(marker_program, "u_size");
    glGenVertexArrays(1, &marker_vao);
}

// Rows count down from the top while NDC y points up, hence the flipped sign. In 800x600, column
// 200 and row 150 give (-0.5, 0.5). Raising the sides to 1 avoids dividing by zero.
std::array<float, 2> hole_ndc(std::int64_t col, std::int64_t row, int w, int h) {
    const double fw = std::max(w, 1), fh = std::max(h, 1);
    return {static_cast<float>(static_cast<double>(col) / fw * 2.0 - 1.0),
            static_cast<float>(1.0 - static_cast<double>(row) / fh * 2.0)};
}

namespace {

// Leaves its blend factors, vertex array and disabled depth test behind; the caller restores them.
void _draw_hole(const AutoSnapGpu& gpu, int w, int h, const OverlayCursor& at) {
    if (at.x < 0 || at.x >= w || at.y < 0 || at.y >= h) return;
    const std::array<float, 2> ndc = hole_ndc(at.x, at.y, w, h);
    glDisable(GL_DEPTH_TEST);
    // Both factors zero: whatever the disc covers becomes (0, 0, 0, 0), fully transparent.
    glEnable(GL_BLEND);
    glBlendFunc(GL_ZERO, GL_ZERO);
    glUseProgram(gpu.hole_program);
    glUniform2f(gpu.hole_u_ndc, ndc[0], ndc[1]);
    glUniform1f(gpu.hole_u_size, HOLE_SIZE_PX);
    glBindVertexArray(gpu.hole_vao);
    glDrawArrays(GL_POINTS, 0, 1);
}

void _draw_marker(const AutoSnapGpu& gpu, const glm::mat4& mvp, const std::array<float, 3>& p) {
    glDisable(GL_DEPTH_TEST);
    glUseProgram(gpu.marker_program);
    // The snapped point is already in world coordinates: no model matrix.
    glUniformMatrix4fv(gpu.marker_u_mvp, 1, GL_FALSE, glm::value_ptr(mvp));
    glUniform3f(gpu.marker_u_point, p[0], p[1], p[2]);
    glUniform1f(gpu.marker_u_size, SNAP_MARKER_SIZE_PX);
    glBindVertexArray(gpu.marker_vao);
    glDrawArrays(GL_POINTS, 0, 1);
    glBindVertexArray(0);
    glEnable(GL_DEPTH_TEST);
}

}  // namespace

// The hole comes first, because drawn second it would erase the marker wherever they overlap.
void draw_hole_and_marker(const AutoSnapGpu& gpu, int w, int h, const glm::mat4& mvp,
                          bool auto_snap, const std::optional<OverlayCursor>& last_auto_cursor,
                          const SnapVisual& visual) {
    if (!auto_snap) return;
    if (last_auto_cursor) {
        _draw_hole(gpu, w, h, *last_auto_cursor);
        // The disc is a convenience: a failure (GL reports it, nothing throws) only costs this
        // frame's hole, and is dropped here so that no later check blames its own step for it.
        drain_gl_errors();
        // With both factors still zero, later blended drawing would wipe pixels instead of
        // colouring them.
        glBindVertexArray(0);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glEnable(GL_DEPTH_TEST);
    }
    if (visual.point) _draw_marker(gpu, mvp, *visual.point);
}

}  // namespace ovr
