// Win32 backend: the HWND of a GLFW window, the one place the backend meets GLFW.
#include "host/win32/win32_backend.h"

#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

namespace ovr::platform {

std::optional<WindowHandle> native_handle(GLFWwindow* window) {
    // GLFW reports a null HWND (and an error of its own) when it is not initialised.
    HWND hwnd = window ? glfwGetWin32Window(window) : nullptr;
    if (!hwnd) return std::nullopt;
    return win32::from_hwnd(hwnd);
}

}  // namespace ovr::platform
