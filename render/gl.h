// The GL context window, shader programs, the cloud's GPU buffers and the cloud draw.
//
// Main thread only: the context is made current there and every GL object lives in it. GL entry
// points come from libepoxy, so this header includes <epoxy/gl.h> before GLFW (GLFW_INCLUDE_NONE
// keeps GLFW from pulling in a second GL header). Every error here is an ovr::Error meant to end
// the process; the two start-up diagnostics only log.
#pragma once

#include <epoxy/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"  // OVR_BUILD_TAG
#include "base/view_aids.h"

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

namespace ovr {

inline constexpr const char* CONTEXT_WINDOW_TITLE = "Nerq Point Cloud GL Context " OVR_BUILD_TAG;
inline constexpr int CONTEXT_WINDOW_W = 800;
inline constexpr int CONTEXT_WINDOW_H = 600;

// The platform's handle of a GLFW window (an HWND on Windows, an X11 Window id on Linux), or empty
// when the windowing library offers none. Main fills it from platform::native_handle.
using NativeHandleFn = std::function<std::optional<std::uintptr_t>(GLFWwindow*)>;

struct ContextWindow {
    GLFWwindow* window = nullptr;
    std::uintptr_t handle = 0;
};

// The window hints given before the context window is created, as (hint, value) pairs.
// `transparency_mode` is "alpha" or "layered"; only alpha asks for a transparent framebuffer.
std::vector<std::pair<int, int>> context_window_hints(const std::string& transparency_mode);

// Starts GLFW (glfwInit) ahead of create_context_window, which then takes this outcome instead of
// starting it again. It logs nothing, so that the renderer can start GLFW while the cloud loads
// (under Wine the start alone costs tens of milliseconds) and still report a failure at the point
// of the context window. Main thread only, like every GLFW call made here.
void start_glfw();

// Initialises GLFW (or takes the outcome of an earlier start_glfw), creates the hidden 800 x 600
// context window, makes its context current with swap interval 0 and logs the GL strings, the
// native handle and the transparency diagnostic. Throws ovr::Error when GLFW cannot start, the
// window cannot be made ("Unable to create overlay window") or no native handle is to be had.
ContextWindow create_context_window(const std::string& transparency_mode,
                                    const NativeHandleFn& native_handle);

// Clears the context window's framebuffer to transparent black and swaps, twice, so that the first
// image the window can show is fully transparent. The context must be current. Logs the outcome;
// never throws.
void prime_zero_alpha(GLFWwindow* window);

// Compiles one shader; on failure throws with the info log and the source's #version line.
GLuint shader(const char* src, GLenum type);
// Links a program from two sources and deletes the shader objects; on a link failure throws with
// the info log.
GLuint make_program_from(const char* vsrc, const char* fsrc);
// The cloud program (VERT, FRAG).
GLuint make_program();

// The cloud on the GPU: made once, never changed.
struct CloudGpu {
    GLuint program = 0;
    GLuint vao = 0;
    GLuint position_buffer = 0;
    GLuint colour_buffer = 0;
    GLsizei count = 0;
    // Attributes 2 and 3 (intensity, class code), 0 where the cloud has none.
    GLuint intensity_buffer = 0;
    GLuint class_buffer = 0;
};

// Builds the cloud program and uploads N positions and N colours (each N x 3 floats, tightly
// packed) to attributes 0 and 1. Logs "V3.15.1 GPU buffers ready: {N} points".
CloudGpu upload_cloud(std::span<const float> positions, std::span<const float> colours);

// Uploads the cloud's intensities (N values, or none) to attribute 2 as unsigned shorts normalised
// to 0..1, and its class codes (N values, or none) to attribute 3 as their numbers. An array that
// is empty leaves its attribute disabled (the shader then reads 0). Throws ovr::Error for an array
// of another length than the cloud's.
void upload_cloud_fields(CloudGpu& cloud, std::span<const std::uint16_t> intensity,
                         std::span<const std::uint8_t> classification);

// The 1st and 99th percentiles of the intensities, each divided by 65535 (as the shader reads
// them): the range the intensity mode stretches to black .. white. At least 1/65535 wide; {0, 1}
// for no values.
std::array<float, 2> intensity_stretch(std::span<const std::uint16_t> intensity);

// Program point size, depth test LEQUAL with writes, alpha blending. Called once after every
// program and GPU object exists.
void set_default_gl_state();

// Makes `program` (the cloud program) current with its three uniforms set:
// u_point_size = max(1, point_size).
void use_cloud_program(GLuint program, const glm::mat4& mvp, const glm::mat4& model,
                       float point_size);

// The visual aids' uniforms of the cloud program (render/shaders.h): the clip box, the colour
// mode with its ranges and the view-depth row eye-dome lighting reads. The default style is the
// program's state after linking: the file's colours, every point, no log depth.
struct CloudStyle {
    std::optional<ClipBox> clip;
    ColourMode colour = ColourMode::rgb;
    std::array<float, 2> elevation_range{0.0f, 1.0f};  // host z
    std::array<float, 2> intensity_range{0.0f, 1.0f};  // as the attribute arrives, 0..1
    glm::vec4 depth_row{0.0f};                         // edl_depth_row (render/edl.h), or 0
};
void set_cloud_style(GLuint program, const CloudStyle& style);

// Draws all N points with u_point_size = max(1, point_size).
void draw_cloud(const CloudGpu& cloud, const glm::mat4& mvp, const glm::mat4& model,
                float point_size);

// The text of a GL string, decoded as UTF-8 with invalid bytes replaced by U+FFFD; "None" when
// the driver returns no string.
std::string gl_string_text(const GLubyte* s);

}  // namespace ovr
