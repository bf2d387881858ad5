/*
 * Finds the cloud point under a cursor by drawing point ids into an integer attachment and reading
 * a small window of them back. A snap frame has a fixed order: setup_frame_target binds and clears
 * the off-screen target, the cloud is drawn, then answer_snap_request picks, replies and restores
 * the target. The pick binds no framebuffer itself, so the binding made at setup must still hold
 * when it reads. Within it, plan_pick chooses the window, nearest_id chooses the id and a resolver
 * turns that id into a position. Failures travel as exceptions up to answer_snap_request, which
 * absorbs them.
 */
#include "render/snap.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string_view>
#include <vector>

#include <glm/vec4.hpp>

#include "base/error.h"
#include "base/log.h"
#include "glutil/gl_errors.h"

namespace ovr {
namespace {}  // namespace

// ---- SnapFramebuffer ----------------------------------------------------------------------------

void SnapFramebuffer::create() {
    glGenFramebuffers(1, &snap_fbo);
    glGenTextures(1, &snap_color_tex);
    glGenTextures(1, &snap_id_tex);
    glGenRenderbuffers(1, &snap_depth);
    // Zero never equals a requested size, because ensure_snap_fbo raises both sides to at least 1,
    // so the first call always allocates storage.
    pw_ = ph_ = 0;
}

void SnapFramebuffer::ensure_snap_fbo(int pw, int ph) {
    pw = std::max(pw, 1);
    ph = std::max(ph, 1);
    if (pw == pw_ && ph == ph_) return;

    // The null pointer allocates storage without filling it, so the contents are undefined until
    // the first clear. Nearest filtering is needed because an integer texture is incomplete with
    // linear filters, and the default minifying filter expects mipmaps that are not made here.
    auto texture = [&](GLuint tex, GLint internal, GLenum format, GLenum type) {
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexImage2D(GL_TEXTURE_2D, 0, internal, pw, ph, 0, format, type, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    };
    texture(snap_color_tex, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    // An integer internal format must be paired with an _INTEGER pixel format; plain GL_RED would
    // be rejected as an invalid operation.
    texture(snap_id_tex, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindRenderbuffer(GL_RENDERBUFFER, snap_depth);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, pw, ph);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);

    glBindFramebuffer(GL_FRAMEBUFFER, snap_fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, snap_color_tex, 0);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, snap_id_tex, 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, snap_depth);
    const GLenum both[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    // The draw buffer list is stored in the framebuffer object, not in the context, so it persists
    // across binds until setup or restore changes it.
    glDrawBuffers(2, both);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        throw Error("Snap scene framebuffer incomplete: " + std::to_string(status));
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    pw_ = pw;
    ph_ = ph;
    log(OVR_BUILD_TAG " snap framebuffer resized to " + std::to_string(pw) + "x" +
        std::to_string(ph));
}

void setup_frame_target(SnapFramebuffer& fb, bool layered, bool snap_frame, int w, int h) {
    const GLenum colour_only[1] = {GL_COLOR_ATTACHMENT0};
    if (layered || snap_frame) {
        // Sizing comes before the bind because a resize ends with framebuffer 0 bound.
        fb.ensure_snap_fbo(w, h);
        glBindFramebuffer(GL_FRAMEBUFFER, fb.snap_fbo);
        // glClear on an integer attachment is undefined, so the colour clear runs with attachment 0
        // alone and the id attachment gets its own unsigned clear below.
        glDrawBuffers(1, colour_only);
    } else {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    // Uses the same floor of 1 as ensure_snap_fbo, so the viewport covers the attachments exactly.
    glViewport(0, 0, std::max(w, 1), std::max(h, 1));
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (snap_frame) {
        const GLenum both[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
        glDrawBuffers(2, both);
        const GLuint zero[4] = {0, 0, 0, 0};
        // The 1 is an index into the draw buffer list, not an attachment number, so the two-entry
        // list must be set first. Zero is the id that means no point, which makes undrawn pixels
        // count as misses.
        glClearBufferuiv(GL_COLOR, 1, zero);
        // Ids must reach the attachment unmixed.
        glDisable(GL_BLEND);
    } else {
        glEnable(GL_BLEND);
    }
}

void restore_frame_target(const SnapFramebuffer& fb, bool layered, int w, int h) {
    if (layered) {
        glBindFramebuffer(GL_FRAMEBUFFER, fb.snap_fbo);
        const GLenum colour_only[1] = {GL_COLOR_ATTACHMENT0};
        // Later drawing in this frame then leaves the id attachment alone.
        glDrawBuffers(1, colour_only);
    } else {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fb.snap_fbo);
        // snap_pick leaves the read buffer on the id attachment, and an integer source cannot be
        // blitted to a normalised colour buffer, so colour has to be selected again.
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glViewport(0, 0, w, h);
    }
    glEnable(GL_BLEND);
}

// ---- The search ---------------------------------------------------------------------------------

PickWindow plan_pick(double x, double y, double radius_px, int w, int h) {
    // Must precede the casts below: NaN passes through std::clamp unchanged, and converting it to
    // int is undefined.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(radius_px))
        throw Error("snap request position or radius is not finite");
    // With w or h at 0 the upper clamp bound would be -1, below the lower bound, which std::clamp
    // does not allow.
    if (w < 1 || h < 1)
        throw Error("snap pick on an empty frame " + std::to_string(w) + "x" + std::to_string(h));
    PickWindow win;
    // nearbyint follows the rounding mode, which is round-half-to-even unless someone changed it.
    win.sx = std::nearbyint(x);
    win.sy = std::nearbyint(y);
    // A radius of 0.4 rounds to 0 and is raised to 1, giving a 3 x 3 window away from the edges.
    win.radius = std::max(std::nearbyint(radius_px), 1.0);
    // Kept in double until clamped: a cursor or radius far outside int range is still well-defined.
    win.px = static_cast<int>(std::clamp(win.sx, 0.0, static_cast<double>(w - 1)));
    // Flips from top-down to bottom-up rows: with h = 100, overlay row 10 becomes GL row 89.
    win.py = static_cast<int>(
        std::clamp(static_cast<double>(h - 1) - win.sy, 0.0, static_cast<double>(h - 1)));
    // Clips the window to the frame. With w = 100, px = 2 and radius 5, x runs from 0 to 7, so the
    // width is 8 rather than 11 and the centre is no longer in the middle.
    win.x0 = static_cast<int>(std::max(win.px - win.radius, 0.0));
    win.x1 = static_cast<int>(std::min(win.px + win.radius, static_cast<double>(w - 1)));
    win.y0 = static_cast<int>(std::max(win.py - win.radius, 0.0));
    win.y1 = static_cast<int>(std::min(win.py + win.radius, static_cast<double>(h - 1)));
    return win;
}

std::uint32_t nearest_id(std::span<const std::uint32_t> ids, const PickWindow& win) {
    const int ww = win.width(), wh = win.height();
    if (ids.size() < static_cast<size_t>(ww) * static_cast<size_t>(wh))
        throw Error("id window holds " + std::to_string(ids.size()) + " values, expected " +
                    std::to_string(static_cast<size_t>(ww) * static_cast<size_t>(wh)));
    std::uint32_t best_id = 0;
    // Negative means nothing found yet; a real squared distance is at least 0. The 64-bit type
    // matters because an offset of 50000 squares to 2.5 billion, beyond a 32-bit int.
    std::int64_t best_d2 = -1;
    for (int r = 0; r < wh; ++r) {
        const std::int64_t dy = win.y0 + r - win.py;
        for (int c = 0; c < ww; ++c) {
            const std::uint32_t id = ids[static_cast<size_t>(r) * ww + c];
            if (id == 0) continue;
            const std::int64_t dx = win.x0 + c - win.px;
            const std::int64_t d2 = dx * dx + dy * dy;
            if (best_d2 < 0 || d2 < best_d2) {
                best_d2 = d2;
                best_id = id;
            }
        }
    }
    // The window is square but the reach is a circle. With radius 5, an offset of (3, 4) gives 25
    // and is accepted, while the corner (5, 5) gives 50 and is a miss.
    if (best_d2 < 0 || static_cast<double>(best_d2) > win.radius * win.radius) return 0;
    return best_id;
}

// ---- The pick -----------------------------------------------------------------------------------

ReplyAddress snap_reply_address(const SnapRequest& request) {
    if (request._reply_port < 0 || request._reply_port > 65535)
        throw Error("snap request has no usable _reply_port: " +
                    std::to_string(request._reply_port));
    return {request._sender_ip, request._reply_port};
}

// The lambda copies the span, not the floats, so the array behind `positions` must outlive the
// returned resolver.
PointResolver rows_resolver(std::span<const float> positions) {
    return [positions](std::uint32_t hit_id, const PickWindow&) -> std::optional<ResolvedPoint> {
        const size_t n = positions.size() / 3;
        // With 300 floats n is 100: id 100 reads floats 297 to 299, and id 101 resolves to nothing
        // instead of reading past the end.
        if (hit_id == 0 || hit_id > n) return std::nullopt;
        const size_t row = hit_id - 1;
        return ResolvedPoint{{positions[row * 3], positions[row * 3 + 1], positions[row * 3 + 2]},
                             static_cast<std::int64_t>(row)};
    };
}

SnapResult snap_pick(const SnapRequest& request, int w, int h, std::span<const float> positions,
                     const glm::mat4& model, SnapVisual& visual) {
    return snap_pick(request, w, h, rows_resolver(positions), model, visual);
}

SnapResult snap_pick(const SnapRequest& request, int w, int h, const PointResolver& resolve,
                     const glm::mat4& model, SnapVisual& visual) {
    // Checked before any GL call, so a request already known to be bad costs no readback.
    if (!request.problem.empty()) throw Error(request.problem);
    const PickWindow win = plan_pick(request.x, request.y, request.radius_px, w, h);

    std::vector<std::uint32_t> ids(static_cast<size_t>(win.width()) *
                                   static_cast<size_t>(win.height()));
    // Errors left over from earlier steps are not the pick's to report.
    drain_gl_errors();
    // A pixel-pack buffer left bound (the layered presenter uses them) would turn the destination
    // pointer into an offset into that buffer.
    GLint pack_buffer = 0;
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_buffer);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    // Each id takes 4 bytes, so this alignment leaves no padding between rows, as the indexing in
    // nearest_id requires. An alignment of 8 would pad rows of odd width.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadBuffer(GL_COLOR_ATTACHMENT1);
    glReadPixels(win.x0, win.y0, win.width(), win.height(), GL_RED_INTEGER, GL_UNSIGNED_INT,
                 ids.data());
    const GLenum err = glGetError();
    // Restored before the error is thrown, so the caller's binding survives a failed read as well.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(pack_buffer));
    if (err != GL_NO_ERROR) throw Error("reading the snap id window failed: " + gl_error_text(err));

    const std::uint32_t hit_id = nearest_id(ids, win);
    SnapResult result;
    result.request_id = request.request_id;
    // The resolver is not called for id 0, and it may still return nothing for another id; both
    // cases end as a miss.
    const std::optional<ResolvedPoint> hit =
        hit_id > 0 ? resolve(hit_id, win) : std::optional<ResolvedPoint>{};
    if (hit) {
        const glm::vec4 p = model * glm::vec4(hit->local[0], hit->local[1], hit->local[2], 1.0f);
        result.hit = true;
        result.point = {p.x, p.y, p.z};
        result.index = hit->index;
        // These are the rounded overlay coordinates before clamping, so they can lie outside the
        // frame. They are set only on a hit.
        result.cursor_x = win.sx;
        result.cursor_y = win.sy;
        visual.point = std::array<float, 3>{p.x, p.y, p.z};
        visual.index = result.index;
    } else {
        // A miss is a normal result: the old marker goes away, and the result still carries the
        // request id and is sent.
        visual.clear();
    }
    return result;
}

// Leaves the snap framebuffer's own draw buffer list as it was; setup_frame_target selects it anew
// on the next frame that uses it.
void reset_after_snap_failure(SnapVisual& visual) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glEnable(GL_BLEND);
    visual.clear();
}

void answer_snap_request(const SnapRequest& request, const SnapFramebuffer& fb, bool layered, int w,
                         int h, std::span<const float> positions, const glm::mat4& model,
                         SnapVisual& visual, const SnapReplySender& send, LogRateLimit& failures,
                         double now) {
    answer_snap_request(request, fb, layered, w, h, rows_resolver(positions), model, visual, send,
                        failures, now);
}

void answer_snap_request(const SnapRequest& request, const SnapFramebuffer& fb, bool layered, int w,
                         int h, const PointResolver& resolve, const glm::mat4& model,
                         SnapVisual& visual, const SnapReplySender& send, LogRateLimit& failures,
                         double now) {
    try {
        const SnapResult result = snap_pick(request, w, h, resolve, model, visual);
        // The port is checked while the arguments are built, after the pick has already set
        // `visual`. A bad port therefore stops the send, and the handler below clears the marker
        // again.
        send(result, snap_reply_address(request));
        restore_frame_target(fb, layered, w, h);
        check_gl("restoring the frame target");
    } catch (...) {
        // Runs outside the rate limit, so state is reset on every failure, including those whose
        // log lines are suppressed.
        reset_after_snap_failure(visual);
        if (failures.admit(OVR_BUILD_TAG " snap readback failure", now)) {
            log(OVR_BUILD_TAG " snap readback failure");
            log(format_trace(std::current_exception()));
        }
    }
}

}  // namespace ovr
