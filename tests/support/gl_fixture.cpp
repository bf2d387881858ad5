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

}  // namespace ovr::test
