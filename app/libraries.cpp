// Library readiness at start-up. Everything but the GL driver is linked in; the driver is loaded
// at run time by the windowing library and by libepoxy, so it is the one that can be missing or
// broken on a user's machine. We load it here once so that failure is reported at start-up.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <string>

#include "app/overlay_renderer.h"
#include "base/error.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace ovr {
namespace {

std::string _load_gl_driver() {
#ifdef _WIN32
    HMODULE m = LoadLibraryW(L"opengl32.dll");
    if (m == nullptr)
        throw Error("OpenGL driver opengl32.dll could not be loaded: error " +
                    std::to_string(GetLastError()));
    return "opengl32.dll";
#else
    // The driver stays loaded for the life of the process; GLFW and libepoxy load the same one.
    // The runtime name both of them open; the unversioned name exists only with development files.
    if (dlopen("libGL.so.1", RTLD_NOW | RTLD_GLOBAL) != nullptr) return "libGL.so.1";
    const char* why = dlerror();
    throw Error(std::string("OpenGL driver libGL.so.1 could not be loaded: ") +
                (why ? why : "unknown reason"));
#endif
}

}  // namespace

std::string ready_libraries() {
    const std::string gl = _load_gl_driver();
    return std::string("Libraries loaded: array arithmetic (GLM), GLFW ") + glfwGetVersionString() +
           ", OpenGL (" + gl + " via libepoxy), PLY reader, LAS/LAZ reader, E57 reader";
}

}  // namespace ovr
