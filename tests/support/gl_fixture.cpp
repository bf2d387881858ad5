/*
 * Makes one window and one snap framebuffer for the process, held in static members, and reads
 * pixels back from that framebuffer. What set_up_gl catches is kept as text instead of thrown, so
 * that SetUp can fail each test with it. SetUp also makes the context current, which the read
 * functions rely on.
 */
#include "tests/support/gl_fixture.h"

#include <cstdlib>

#include "base/error.h"
#include "tests/support/log_capture.h"

namespace ovr::test {

bool GlFixture::have_display() {
    const char* name = std::getenv("DISPLAY");
    return name != nullptr && *name != '\0';
}

void GlFixture::set_up_gl(const GlSetUp& s) {
    if (!have_display()) return;
    setup_log_ += capture_log([&] {
        try {
            // The window itself marks the set-up as done: a later suite skips this block but still
            // runs its own `after`.
            if (ctx_.window == nullptr) {
                if (s.before) s.before();
                ctx_ = create_context_window("layered", s.native_handle);
                fb_.create();
                set_default_gl_state();
            }
            if (s.after) s.after();
        } catch (...) {
            setup_error_ = format_trace(std::current_exception());
        }
    });
}

void GlFixture::SetUp() {
    if (!have_display()) GTEST_SKIP() << "no DISPLAY: GL tests need an X server";
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    glfwMakeContextCurrent(ctx_.window);
}

std::vector<std::uint8_t> GlFixture::read_colours(int w, int h) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fb_.snap_fbo);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    // Four bytes a pixel keep each row a multiple of GL's default pack alignment of 4, so no
    // padding arrives.
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    return px;
}

std::vector<std::uint32_t> GlFixture::read_ids(int w, int h) {
    std::vector<std::uint32_t> ids(static_cast<std::size_t>(w) * h);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fb_.snap_fbo);
    glReadBuffer(GL_COLOR_ATTACHMENT1);
    glReadPixels(0, 0, w, h, GL_RED_INTEGER, GL_UNSIGNED_INT, ids.data());
    return ids;
}

}  // namespace ovr::test
