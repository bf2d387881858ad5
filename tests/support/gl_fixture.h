// A hidden GL context for a suite's tests: the renderer's own context window and a snap
// framebuffer, made once for the test process and current in every test. Without an X display
// the tests skip; a failed set-up fails each of them with its trace.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/gl.h"
#include "render/snap.h"

// The X11 window id of a GLFW window (native_x11.cpp, kept apart: Xlib's macros collide with
// ordinary C++ names).
std::optional<std::uintptr_t> test_native_handle(GLFWwindow* window);

namespace ovr::test {

// What a suite adds to the set-up: how the context window's native handle is found, what runs
// before the window is made (a platform's start), and the suite's own GL objects after.
struct GlSetUp {
    NativeHandleFn native_handle = test_native_handle;
    std::function<void()> before;
    std::function<void()> after;
};

class GlFixture : public ::testing::Test {
  protected:
    // Makes the context window ("layered" mode), the snap framebuffer and the default GL state
    // unless an earlier suite did, then runs `s.after`. What it logs goes to setup_log_.
    static void set_up_gl(const GlSetUp& s = {});
    static void SetUpTestSuite() { set_up_gl(); }
    void SetUp() override;

    static bool have_display();
    // The snap framebuffer's colour attachment (RGBA8) and id attachment over w x h, bottom row
    // first.
    static std::vector<std::uint8_t> read_colours(int w, int h);
    static std::vector<std::uint32_t> read_ids(int w, int h);

    static inline ContextWindow ctx_;
    static inline SnapFramebuffer fb_;
    static inline std::string setup_error_;
    static inline std::string setup_log_;
};

}  // namespace ovr::test
