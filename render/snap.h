// The snap framebuffer (colour, point ids, depth), the per-frame render target and the pick.
//
// Main thread only, with the GL context current. The search over the id window is a plain
// function (plan_pick + nearest_id) so its rules can be checked without GL; snap_pick adds the
// readback and the mapping of an id back to a cloud point. Sending the reply is the caller's: the
// pick returns a SnapResult, and answer_snap_request runs the whole step, reply and failure path
// included, with a sender the caller supplies.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <epoxy/gl.h>
#include <glm/mat4x4.hpp>

#include "base/log_limit.h"
#include "base/snap.h"

namespace ovr {

// Off-screen target of every layered frame and of every snap frame: attachment 0 RGBA8 colour,
// attachment 1 R32UI point ids (row index + 1, 0 = no point), a 24-bit depth renderbuffer.
class SnapFramebuffer {
  public:
    // Generates the four object names; storage comes with the first ensure_snap_fbo.
    void create();
    // Re-specifies the attachments at max(pw, 1) x max(ph, 1) when that is not the current size.
    // Throws "Snap scene framebuffer incomplete: {status}". Leaves the default framebuffer bound
    // after a resize.
    void ensure_snap_fbo(int pw, int ph);
    int width() const { return pw_; }
    int height() const { return ph_; }

    GLuint snap_fbo = 0;
    GLuint snap_color_tex = 0;
    GLuint snap_id_tex = 0;
    GLuint snap_depth = 0;

  private:
    int pw_ = 0, ph_ = 0;
};

// Binds and clears the target of one frame (w, h the frame size). Layered mode and snap frames
// draw into the snap framebuffer (a snap frame also writes and clears ids, with blending off);
// alpha mode otherwise draws into the window's default framebuffer.
void setup_frame_target(SnapFramebuffer& fb, bool layered, bool snap_frame, int w, int h);

// After the pick: alpha mode copies the colour attachment to the default framebuffer and binds
// that; layered mode keeps the snap framebuffer with only attachment 0 drawn. Blending back on.
void restore_frame_target(const SnapFramebuffer& fb, bool layered, int w, int h);

// ---- The search, without GL ---------------------------------------------------------------------

// Where to look. Rounding halves go to the even neighbour; the radius is at least 1. The centre
// (px, py) and the inclusive window [x0, x1] x [y0, y1] are in GL pixels (row 0 at the bottom).
struct PickWindow {
    double sx = 0, sy = 0;  // the rounded cursor in overlay pixels, before clamping
    double radius = 1;
    int px = 0, py = 0;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int width() const { return x1 - x0 + 1; }
    int height() const { return y1 - y0 + 1; }
};

// (x, y) in overlay pixels (top-left origin), frame size w x h (each at least 1). The inputs must
// be finite; throws ovr::Error otherwise.
PickWindow plan_pick(double x, double y, double radius_px, int w, int h);

// The id nearest the centre within the radius, or 0. `ids` is the window as glReadPixels gives it:
// width() x height() values, rows from the bottom. Ties go to the first in that order.
std::uint32_t nearest_id(std::span<const std::uint32_t> ids, const PickWindow& win);

// ---- The pick -----------------------------------------------------------------------------------

// Where the reply to `request` goes. Throws ovr::Error when `_reply_port` is outside 0..65535.
ReplyAddress snap_reply_address(const SnapRequest& request);

// The last snapped point, which the snap marker draws (world coordinates), and its row.
struct SnapVisual {
    std::optional<std::array<float, 3>> point;
    std::int64_t index = -1;
    void clear() {
        point.reset();
        index = -1;
    }
};

// A cloud point a hit id stands for: its position in the cloud's own coordinates and its row.
struct ResolvedPoint {
    std::array<float, 3> local{};
    std::int64_t index = 0;
};
// Maps a non-zero hit id to its point, or none when the id stands for no point. `win` is the pick's
// window, for resolvers that refine the hit around the cursor.
using PointResolver =
    std::function<std::optional<ResolvedPoint>(std::uint32_t hit_id, const PickWindow& win)>;

// The resolver of a cloud drawn whole: id i + 1 is row i of the N x 3 `positions`.
PointResolver rows_resolver(std::span<const float> positions);

// Reads the id window around the request's cursor from attachment 1 of the bound snap
// framebuffer and maps the hit to cloud row hit_id - 1, placed in the world by `model` (the
// single-precision result is widened into SnapResult::point).
// `positions` holds the N x 3 cloud positions. Sets or clears `visual`. Throws the request's
// `problem` when it has one, and on GL errors.
SnapResult snap_pick(const SnapRequest& request, int w, int h, std::span<const float> positions,
                     const glm::mat4& model, SnapVisual& visual);
// As above, with the hit mapped to its point by `resolve`.
SnapResult snap_pick(const SnapRequest& request, int w, int h, const PointResolver& resolve,
                     const glm::mat4& model, SnapVisual& visual);

// After any error in the pick: default framebuffer bound, blending on, the last snapped point
// cleared.
void reset_after_snap_failure(SnapVisual& visual);

// Sends one encoded snap_result to the address (a fresh UDP socket per reply).
using SnapReplySender = std::function<void(const SnapResult&, const ReplyAddress&)>;

// The whole pick step of a snap frame: pick, send, restore the frame target. An error is caught
// here: reset_after_snap_failure, then "{BUILD_TAG} snap readback failure" and the trace are
// logged, as far as `failures` admits them at `now` (steady seconds): a host that sends bad picks
// many times a second gets a few of these a second and then a count. No reply goes out unless the
// error came after the send.
void answer_snap_request(const SnapRequest& request, const SnapFramebuffer& fb, bool layered, int w,
                         int h, std::span<const float> positions, const glm::mat4& model,
                         SnapVisual& visual, const SnapReplySender& send, LogRateLimit& failures,
                         double now);
void answer_snap_request(const SnapRequest& request, const SnapFramebuffer& fb, bool layered, int w,
                         int h, const PointResolver& resolve, const glm::mat4& model,
                         SnapVisual& visual, const SnapReplySender& send, LogRateLimit& failures,
                         double now);

}  // namespace ovr
