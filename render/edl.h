// Eye-dome lighting: the frame's host geometry and cloud are drawn into a framebuffer of its own
// (colour, ids, the log of each point's view depth, a depth texture), then one full-screen pass
// copies them into the frame target with every cloud pixel shaded by how much nearer its
// neighbours lie (render/shaders.h, EDL_FRAG). The pass writes each pixel's own depth and id back,
// so the pick, the snap marker and the presented alpha are those of the frame without it.
//
// Main thread only, with the GL context current.
#pragma once

#include <epoxy/gl.h>
#include <glm/mat4x4.hpp>

#include "base/view_aids.h"

namespace ovr {

// The cloud program's u_depth_row for a frame: with it, a point's log-depth output is the log of
// its distance along the view axis (the negated third row of the view matrix, applied to the
// world position). Exact for perspective and orthographic cameras alike, unlike the window depth,
// whose 24 bits quantise the log depth by about 6e-4 at the scene with this renderer's near and
// far planes.
glm::vec4 edl_depth_row(const glm::mat4& view);

class EdlPass {
  public:
    // Builds the program and the framebuffer's object names; storage comes with the first begin.
    void create();
    bool created() const { return program_ != 0; }

    // Binds the lighting's own framebuffer at w x h, clears it and selects its draw buffers:
    // colour and log depth, plus ids for a snap frame. Blending is left as the frame set it.
    void begin(bool snap_frame, int w, int h);

    // Binds `target` (the frame target's framebuffer, as setup_frame_target left it: 0 is the
    // window's) with its draw buffers (both colour attachments for a snap frame), and runs the
    // full-screen pass with `edl`'s strength and radius. Restores the depth test to LEQUAL.
    void finish(GLuint target, bool snap_frame, int w, int h, const EdlSettings& edl);

  private:
    void resize(int w, int h);
    GLuint program_ = 0, vao_ = 0, fbo_ = 0;
    GLuint colour_ = 0, ids_ = 0, log_depth_ = 0, depth_ = 0;
    int w_ = 0, h_ = 0;
    bool blend_was_on_ = false;
};

}  // namespace ovr
