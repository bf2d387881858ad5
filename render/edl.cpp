/*
 * Renders the scene into private textures, then composes them onto the frame's target with
 * eye-dome shading. After a single create, a frame calls begin, draws its geometry and cloud, and
 * calls finish with the same size and snap_frame. begin goes through resize, which reallocates the
 * four textures when the size changes, and finish samples them with one full-screen triangle. The
 * two calls share the blend flag that begin saves and finish puts back, so they have to come in
 * pairs.
 */
#include "render/edl.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/log.h"
#include "render/gl.h"
#include "render/shaders.h"

namespace ovr {
namespace {

// The log-depth attachment's clear value: far beyond the log of any distance a float holds, so a
// pixel without a point is never nearer than its neighbour.
constexpr float NO_POINT_LOG_DEPTH = 1e30f;

// Nearest filtering is required: the textures have one level and some hold integers, so GL's
// default mipmapped filter would leave them incomplete.
void _texture(GLuint tex, GLint internal, GLenum format, GLenum type, int w, int h) {
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, internal, w, h, 0, format, type, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

}  // namespace

// glm indexes by column first, so [c][2] walks the third row. For a camera at z = 10 looking down
// -z the row is (0, 0, -1, 10), and a point at z = 4 gives -4 + 10 = 6, positive in front.
glm::vec4 edl_depth_row(const glm::mat4& view) {
    return -glm::vec4(view[0][2], view[1][2], view[2][2], view[3][2]);
}

void EdlPass::create() {
    program_ = make_program_from(EDL_VERT, EDL_FRAG);
    glUseProgram(program_);
    // These unit numbers have to match the order of the textures array in finish. They are stored
    // in the program, so setting them once is enough.
    glUniform1i(glGetUniformLocation(program_, "u_colour"), 0);
    glUniform1i(glGetUniformLocation(program_, "u_ids"), 1);
    glUniform1i(glGetUniformLocation(program_, "u_log_depth"), 2);
    glUniform1i(glGetUniformLocation(program_, "u_depth"), 3);
    glUseProgram(0);
    glGenVertexArrays(1, &vao_);
    glGenFramebuffers(1, &fbo_);
    glGenTextures(1, &colour_);
    glGenTextures(1, &ids_);
    glGenTextures(1, &log_depth_);
    glGenTextures(1, &depth_);
}

void EdlPass::resize(int w, int h) {
    if (w == w_ && h == h_) return;
    _texture(colour_, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, w, h);
    _texture(ids_, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, w, h);
    _texture(log_depth_, GL_R32F, GL_RED, GL_FLOAT, w, h);
    _texture(depth_, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, w, h);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour_, 0);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, ids_, 0);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT2, GL_TEXTURE_2D, log_depth_, 0);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, depth_, 0);
    const GLenum all[3] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2};
    glDrawBuffers(3, all);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE)
        throw Error("Eye-dome lighting framebuffer incomplete: " + std::to_string(status));
    // The size is recorded only after the completeness check, so a throw above makes the next
    // begin allocate again.
    w_ = w;
    h_ = h;
}

void EdlPass::begin(bool snap_frame, int w, int h) {
    w = std::max(w, 1);
    h = std::max(h, 1);
    resize(w, h);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glViewport(0, 0, w, h);
    // Output 1 (ids) only where a pick reads them; output 2 (log depth) always.
    const GLenum buffers[3] = {GL_COLOR_ATTACHMENT0,
                               snap_frame ? GL_COLOR_ATTACHMENT1 : GLenum(GL_NONE),
                               GL_COLOR_ATTACHMENT2};
    // GL_NONE keeps the slot, so log depth stays output 2 whether or not ids are written.
    glDrawBuffers(3, buffers);
    const GLfloat zero[4] = {0, 0, 0, 0};
    const GLuint zero_id[4] = {0, 0, 0, 0};
    const GLfloat far_log[4] = {NO_POINT_LOG_DEPTH, 0, 0, 0};
    const GLfloat one = 1.0f;
    glClearBufferfv(GL_COLOR, 0, zero);
    if (snap_frame) glClearBufferuiv(GL_COLOR, 1, zero_id);
    glClearBufferfv(GL_COLOR, 2, far_log);
    // This clear obeys the depth mask, so depth writes must be on when begin is called.
    glClearBufferfv(GL_DEPTH, 0, &one);
    // Cloud pixels are opaque, so blending over the cleared colour would give the same colour;
    // off, it cannot mix the log depth, whose output has no alpha of its own.
    blend_was_on_ = glIsEnabled(GL_BLEND) == GL_TRUE;
    glDisable(GL_BLEND);
}

void EdlPass::finish(GLuint target, bool snap_frame, int w, int h, const EdlSettings& edl) {
    w = std::max(w, 1);
    h = std::max(h, 1);
    glBindFramebuffer(GL_FRAMEBUFFER, target);
    // The window's framebuffer has no colour attachments to name, so target 0 keeps its own draw
    // buffer.
    if (target != 0) {
        const GLenum buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
        glDrawBuffers(snap_frame ? 2 : 1, buffers);
    }
    glViewport(0, 0, w, h);
    if (blend_was_on_) glEnable(GL_BLEND);
    glUseProgram(program_);
    glUniform1f(glGetUniformLocation(program_, "u_strength"), static_cast<float>(edl.strength));
    // The eight neighbours at the radius, every 45 degrees, rounded to whole pixels.
    GLint offsets[16];
    // With radius 2 the first offset is (2, 0) and the second, from 1.414, rounds to (1, 1).
    for (int i = 0; i < 8; ++i) {
        const double a = i * 0.78539816339744831;
        offsets[2 * i] = static_cast<GLint>(std::lround(edl.radius * std::cos(a)));
        offsets[2 * i + 1] = static_cast<GLint>(std::lround(edl.radius * std::sin(a)));
    }
    glUniform2iv(glGetUniformLocation(program_, "u_offsets"), 8, offsets);
    const GLuint textures[4] = {colour_, ids_, log_depth_, depth_};
    for (int i = 0; i < 4; ++i) {
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, textures[i]);
    }
    glBindVertexArray(vao_);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glBindVertexArray(0);
    // Counting down leaves unit 0 active for later binds, and unbinding keeps the textures from
    // being sampled while the next begin draws into them.
    for (int i = 3; i >= 0; --i) {
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
}

}  // namespace ovr
