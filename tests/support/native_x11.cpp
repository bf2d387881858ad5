// The X11 window id of a GLFW window, kept out of the test proper: Xlib's macros (None, Bool,
// Status) collide with ordinary C++ names.
#include <cstdint>
#include <optional>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

std::optional<std::uintptr_t> test_native_handle(GLFWwindow* window) {
    const Window w = glfwGetX11Window(window);
    if (w == 0) return std::nullopt;
    return static_cast<std::uintptr_t>(w);
}
