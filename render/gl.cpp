/*
 * Brings up the hidden OpenGL window, builds shader programs, and puts the point cloud on the GPU
 * and draws it. create_context_window has to come before any other GL work, because it makes the
 * context current. upload_cloud then builds the program and vertex array, and upload_cloud_fields
 * adds attributes to that same array. For drawing, set_cloud_style and draw_cloud set separate
 * uniforms on the cloud program, and draw_cloud draws from the array. State lives in the GL
 * context and the returned structs, plus one optional that carries an early glfwInit result into
 * window creation.
 */
#include "render/gl.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <optional>

#include <glm/gtc/type_ptr.hpp>

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/utf8.h"
#include "glutil/gl_errors.h"
#include "render/shaders.h"

namespace ovr {
namespace {

// The #version line of a shader source, for error messages.
std::string _version_line(const char* src) {
    std::string s(src ? src : "");
    const auto pos = s.find("#version");
    if (pos == std::string::npos) return "(no #version line)";
    // When the #version line is the last one and has no newline, find gives npos; the count is
    // then larger than what is left and substr stops at the end of the text.
    return s.substr(pos, s.find('\n', pos) - pos);
}

// Removes the terminator that GL writes into the log buffer along with trailing blanks, so callers
// can append their own text directly after it.
std::string _trimmed(std::string s) {
    while (!s.empty() &&
           (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

std::string _shader_log(GLuint obj) {
    GLint len = 0;
    glGetShaderiv(obj, GL_INFO_LOG_LENGTH, &len);
    // The reported length includes the terminating zero and is 0 when there is no log. The floor
    // of 1 gives GL a real buffer either way: a log of "x\n" reports 3 and comes back as "x" after
    // trimming.
    std::string out(static_cast<size_t>(std::max(len, 1)), '\0');
    glGetShaderInfoLog(obj, static_cast<GLsizei>(out.size()), nullptr, out.data());
    return _trimmed(out);
}

std::string _program_log(GLuint obj) {
    GLint len = 0;
    glGetProgramiv(obj, GL_INFO_LOG_LENGTH, &len);
    std::string out(static_cast<size_t>(std::max(len, 1)), '\0');
    glGetProgramInfoLog(obj, static_cast<GLsizei>(out.size()), nullptr, out.data());
    return _trimmed(out);
}

void _log_gl_strings() {
    try {
        log("OpenGL vendor=" + gl_string_text(glGetString(GL_VENDOR)));
        log("OpenGL renderer=" + gl_string_text(glGetString(GL_RENDERER)));
        log("OpenGL version=" + gl_string_text(glGetString(GL_VERSION)));
    } catch (...) {
        log("OpenGL GPU diagnostic failed: " + error_message(std::current_exception()));
    }
}

// Logs -1 for a value that could not be read. Both queries first discard older errors, because a
// failed GLFW query returns 0, which looks the same as "not transparent" unless the error state is
// checked right after it.
void _log_transparency(GLFWwindow* window, const std::string& mode) {
    int tfb = -1;
    int bits = -1;
    glfwGetError(nullptr);
    const int attrib = glfwGetWindowAttrib(window, GLFW_TRANSPARENT_FRAMEBUFFER);
    if (glfwGetError(nullptr) == GLFW_NO_ERROR) tfb = attrib;
    drain_gl_errors();
    GLint alpha = 0;
    // GL_ALPHA_BITS exists only in compatibility contexts; a core context reports an error and the
    // count is then unknown.
    glGetIntegerv(GL_ALPHA_BITS, &alpha);
    if (glGetError() == GL_NO_ERROR) bits = alpha;
    log("Framebuffer transparency diagnostic: mode=" + mode + ", GLFW_TRANSPARENT_FRAMEBUFFER=" +
        std::to_string(tfb) + ", GL_ALPHA_BITS=" + std::to_string(bits));
}

// Gives -1 for a name that is not an active uniform of the program. The glUniform calls silently
// ignore location -1, so a uniform the linker removed needs no special case in the setters, but a
// misspelt name goes unreported too.
GLint _uniform(GLuint program, const char* name) {
    return glGetUniformLocation(program, name);
}

}  // namespace

std::string gl_string_text(const GLubyte* s) {
    if (!s) return "None";
    const std::string_view text(reinterpret_cast<const char*>(s));
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        // A length of 0 marks a byte that starts no valid sequence. Only that one byte is replaced
        // and decoding resumes at the next, so "A", 0xFF, "B" becomes A, U+FFFD, B. Advancing by
        // one here is also what keeps the loop from standing still.
        const size_t len = utf8_sequence(text, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::vector<std::pair<int, int>> context_window_hints(const std::string& transparency_mode) {
    // Any mode other than exactly "alpha" gets an opaque framebuffer, while the 8 alpha bits are
    // requested in both cases.
    std::vector<std::pair<int, int>> hints = {
        {GLFW_TRANSPARENT_FRAMEBUFFER, transparency_mode == "alpha" ? GLFW_TRUE : GLFW_FALSE},
        {GLFW_ALPHA_BITS, 8},
        {GLFW_DECORATED, GLFW_FALSE},
    };
#ifdef GLFW_MOUSE_PASSTHROUGH
    // GLFW 3.4 and later; 3.3 has no such hint, and the platform layer makes the window
    // click-through itself.
    hints.emplace_back(GLFW_MOUSE_PASSTHROUGH, GLFW_TRUE);
#endif
    hints.emplace_back(GLFW_FLOATING, GLFW_FALSE);
    hints.emplace_back(GLFW_RESIZABLE, GLFW_FALSE);
    hints.emplace_back(GLFW_VISIBLE, GLFW_FALSE);
    // The overlay never takes the keyboard from the host: GLFW otherwise focuses a window when it
    // is shown (X11 and Win32 alike).
    hints.emplace_back(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
    return hints;
}

namespace {
// The outcome of a start_glfw that no create_context_window has taken yet.
std::optional<bool> g_glfw_started;
}  // namespace

void start_glfw() {
    g_glfw_started = glfwInit() == GLFW_TRUE;
}

ContextWindow create_context_window(const std::string& transparency_mode,
                                    const NativeHandleFn& native_handle) {
    log("Initializing GLFW");
    // A stored failure counts as the result and is not retried here. The reset after it makes the
    // outcome good for one call, so a later call runs glfwInit itself.
    const bool started = g_glfw_started ? *g_glfw_started : glfwInit() == GLFW_TRUE;
    g_glfw_started.reset();
    if (!started) throw Error("GLFW initialization failed");

    // Hints persist inside GLFW between window creations, so they are reset first and only the
    // list below departs from the defaults.
    glfwDefaultWindowHints();
    for (const auto& [hint, value] : context_window_hints(transparency_mode))
        glfwWindowHint(hint, value);
    ContextWindow cw;
    cw.window = glfwCreateWindow(CONTEXT_WINDOW_W, CONTEXT_WINDOW_H, CONTEXT_WINDOW_TITLE, nullptr,
                                 nullptr);
    if (!cw.window) throw Error("Unable to create overlay window");

    // The swap interval and the GL strings below both act on the current context, so this has to
    // come before them.
    glfwMakeContextCurrent(cw.window);
    // Frame pacing is the main loop's job; waiting for vertical blank would only add latency.
    glfwSwapInterval(0);

    _log_gl_strings();
    log("GLFW window created");

    // An empty native_handle function is treated like one that returns no handle: both end in the
    // throw below.
    std::optional<std::uintptr_t> handle = native_handle ? native_handle(cw.window) : std::nullopt;
    if (!handle) throw Error("Native window handle unavailable for the GLFW context window");
    cw.handle = *handle;
    log("Hidden GLFW context HWND=" + std::to_string(cw.handle));

    _log_transparency(cw.window, transparency_mode);
    return cw;
}

GLuint shader(const char* src, GLenum type) {
    const GLuint obj = glCreateShader(type);
    if (obj == 0)
        throw Error("glCreateShader failed (GL error " + std::to_string(glGetError()) + ")");
    glShaderSource(obj, 1, &src, nullptr);
    glCompileShader(obj);
    GLint ok = GL_FALSE;
    glGetShaderiv(obj, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        // The log has to be copied out before the shader object is deleted. The message also pairs
        // the source's #version with the context's GLSL version, so that a mismatch between the
        // two shows at once.
        std::string message = _shader_log(obj);
        glDeleteShader(obj);
        throw Error(message + "\n(" +
                    std::string(type == GL_VERTEX_SHADER ? "vertex" : "fragment") + " shader, " +
                    _version_line(src) + ", context GLSL " +
                    gl_string_text(glGetString(GL_SHADING_LANGUAGE_VERSION)) + ")");
    }
    return obj;
}

GLuint make_program_from(const char* vsrc, const char* fsrc) {
    const GLuint vs = shader(vsrc, GL_VERTEX_SHADER);
    GLuint fs = 0;
    // The vertex shader already exists at this point, so a failed fragment compile deletes it
    // before the error travels on.
    try {
        fs = shader(fsrc, GL_FRAGMENT_SHADER);
    } catch (...) {
        glDeleteShader(vs);
        throw;
    }
    const GLuint prog = glCreateProgram();
    glAttachShader(prog, vs);
    glAttachShader(prog, fs);
    glLinkProgram(prog);
    GLint ok = GL_FALSE;
    glGetProgramiv(prog, GL_LINK_STATUS, &ok);
    // Deleting an attached shader only marks it; GL frees it once the program goes. That lets both
    // calls stand before the status check and serve the success and failure paths alike.
    glDeleteShader(vs);
    glDeleteShader(fs);
    if (ok != GL_TRUE) {
        std::string message = _program_log(prog);
        glDeleteProgram(prog);
        throw Error(message + "\n(program link, " + _version_line(vsrc) + ", context GLSL " +
                    gl_string_text(glGetString(GL_SHADING_LANGUAGE_VERSION)) + ")");
    }
    return prog;
}

GLuint make_program() {
    return make_program_from(VERT, FRAG);
}

CloudGpu upload_cloud(std::span<const float> positions, std::span<const float> colours) {
    // Both checks run before any GL object is made, so rejected input leaves nothing behind.
    // Twelve floats in each array give n = 4; 9 positions with 6 colours throw.
    if (positions.size() % 3 != 0 || colours.size() != positions.size())
        throw Error("cloud upload: " + std::to_string(positions.size()) + " position floats and " +
                    std::to_string(colours.size()) + " colour floats do not make N x 3 rows each");
    const size_t n = positions.size() / 3;
    // glDrawArrays takes its count as a signed 32-bit integer, so a larger n would not survive the
    // cast to GLsizei below.
    if (n > static_cast<size_t>(INT_MAX))
        throw Error("cloud upload: " + format_count(static_cast<std::int64_t>(n)) +
                    " points exceed what one draw call can take");

    CloudGpu c;
    c.program = make_program();
    c.count = static_cast<GLsizei>(n);
    glGenVertexArrays(1, &c.vao);
    glGenBuffers(1, &c.position_buffer);
    glGenBuffers(1, &c.colour_buffer);
    glBindVertexArray(c.vao);

    // glVertexAttribPointer records the buffer bound at that moment into the bound vertex array,
    // so the bind has to precede it and c.vao must be bound throughout. An empty cloud passes a
    // null pointer with size 0 and later draws nothing.
    auto attribute = [](GLuint index, GLuint buffer, std::span<const float> data) {
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(data.size_bytes()),
                     data.empty() ? nullptr : data.data(), GL_STATIC_DRAW);
        glEnableVertexAttribArray(index);
        glVertexAttribPointer(index, 3, GL_FLOAT, GL_FALSE, 3 * sizeof(float), nullptr);
    };
    attribute(0, c.position_buffer, positions);
    attribute(1, c.colour_buffer, colours);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);

    const GLenum err = glGetError();
    if (err == GL_OUT_OF_MEMORY)
        throw Error("cloud upload: out of GPU memory for " +
                    format_count(static_cast<std::int64_t>(n)) + " points");
    log("V3.15.1 GPU buffers ready: " + format_count(static_cast<std::int64_t>(n)) + " points");
    return c;
}

void upload_cloud_fields(CloudGpu& c, std::span<const std::uint16_t> intensity,
                         std::span<const std::uint8_t> classification) {
    // The cloud must come from upload_cloud, since its count is the yardstick and its vertex array
    // is extended. Both lengths are checked before either array is uploaded, so a mismatch changes
    // nothing.
    const auto n = static_cast<std::size_t>(c.count);
    if ((!intensity.empty() && intensity.size() != n) ||
        (!classification.empty() && classification.size() != n))
        throw Error("cloud upload: " + std::to_string(intensity.size()) + " intensities and " +
                    std::to_string(classification.size()) + " class codes for " +
                    std::to_string(n) + " points");
    glBindVertexArray(c.vao);
    // The buffer is taken by reference so that the new name lands in the CloudGpu field; a skipped
    // array leaves that field at 0. The shader receives floats in both cases: an intensity of
    // 65535 arrives as 1.0 because it is normalised, a class code of 6 as 6.0 because it is not.
    auto attribute = [](GLuint index, GLuint& buffer, const void* data, std::size_t bytes,
                        GLenum type, GLboolean normalised) {
        glGenBuffers(1, &buffer);
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(bytes), data, GL_STATIC_DRAW);
        glEnableVertexAttribArray(index);
        glVertexAttribPointer(index, 1, type, normalised, 0, nullptr);
    };
    if (!intensity.empty())
        attribute(2, c.intensity_buffer, intensity.data(), intensity.size_bytes(),
                  GL_UNSIGNED_SHORT, GL_TRUE);
    if (!classification.empty())
        attribute(3, c.class_buffer, classification.data(), classification.size_bytes(),
                  GL_UNSIGNED_BYTE, GL_FALSE);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    if (glGetError() == GL_OUT_OF_MEMORY)
        throw Error("cloud upload: out of GPU memory for the points' intensity and class");
}

std::array<float, 2> intensity_stretch(std::span<const std::uint16_t> intensity) {
    if (intensity.empty()) return {0.0f, 1.0f};
    // One bin for each possible 16-bit value gives exact percentiles from a single counting pass,
    // without sorting or copying the cloud.
    std::vector<std::uint64_t> histogram(65536, 0);
    for (const std::uint16_t v : intensity) ++histogram[v];
    // Finds the value at zero-based rank floor(share * size) in sorted order. For the 100 values 0
    // to 99, share 0.01 wants rank 1 and stops at value 1, and share 0.99 stops at 99. With a
    // share below 1 the running count passes the rank inside the loop.
    const auto at_share = [&](double share) {
        const auto want = static_cast<std::uint64_t>(share * static_cast<double>(intensity.size()));
        std::uint64_t seen = 0;
        for (std::size_t v = 0; v < histogram.size(); ++v) {
            seen += histogram[v];
            if (seen > want) return static_cast<int>(v);
        }
        return 65535;
    };
    const int lo = at_share(0.01);
    // If all intensities are 500, both percentiles are 500; hi then becomes 501, so the range
    // never has zero width.
    const int hi = std::max(at_share(0.99), lo + 1);
    return {static_cast<float>(lo) / 65535.0f, static_cast<float>(hi) / 65535.0f};
}

void set_default_gl_state() {
    // Without this, GL ignores the point size written by a vertex shader and uses its fixed one,
    // and u_point_size would have no effect.
    glEnable(GL_PROGRAM_POINT_SIZE);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glDepthMask(GL_TRUE);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

void use_cloud_program(GLuint program, const glm::mat4& mvp, const glm::mat4& model,
                       float point_size) {
    glUseProgram(program);
    // GL_FALSE means no transpose: glm already stores matrices column by column, as GL expects.
    glUniformMatrix4fv(_uniform(program, "u_mvp"), 1, GL_FALSE, glm::value_ptr(mvp));
    glUniformMatrix4fv(_uniform(program, "u_model"), 1, GL_FALSE, glm::value_ptr(model));
    glUniform1f(_uniform(program, "u_point_size"), std::max(1.0f, point_size));
}

void set_cloud_style(GLuint program, const CloudStyle& style) {
    glUseProgram(program);
    // Uniforms stay in the program until they are overwritten, so a style holds for later draws.
    // Without a box only the flag is written, and the two corners keep their earlier values.
    glUniform1i(_uniform(program, "u_clip"), style.clip ? 1 : 0);
    if (style.clip) {
        // Unbounded sides stay infinite: the comparisons in the shader are then always true.
        const auto f = [](double v) { return static_cast<float>(v); };
        const ClipBox& b = *style.clip;
        glUniform3f(_uniform(program, "u_clip_min"), f(b.min[0]), f(b.min[1]), f(b.min[2]));
        glUniform3f(_uniform(program, "u_clip_max"), f(b.max[0]), f(b.max[1]), f(b.max[2]));
    }
    // The shader receives the enumerator's number, so renumbering ColourMode means changing the
    // shader with it.
    glUniform1i(_uniform(program, "u_colour_mode"), static_cast<int>(style.colour));
    glUniform2f(_uniform(program, "u_elevation_range"), style.elevation_range[0],
                style.elevation_range[1]);
    glUniform2f(_uniform(program, "u_intensity_range"), style.intensity_range[0],
                style.intensity_range[1]);
    glUniform4fv(_uniform(program, "u_depth_row"), 1, glm::value_ptr(style.depth_row));
}

// Leaves the style uniforms as set_cloud_style last set them, so the two may be called in either
// order before the draw is issued. The program and vertex array stay bound afterwards.
void draw_cloud(const CloudGpu& cloud, const glm::mat4& mvp, const glm::mat4& model,
                float point_size) {
    use_cloud_program(cloud.program, mvp, model, point_size);
    glBindVertexArray(cloud.vao);
    glDrawArrays(GL_POINTS, 0, cloud.count);
}

void prime_zero_alpha(GLFWwindow* window) {
    try {
        // Drop errors left by earlier calls so that only ours are reported.
        drain_gl_errors();
        glfwGetError(nullptr);
        // With a double-buffered window the first pass clears and shows one buffer, and the second
        // reaches the other.
        for (int pass = 0; pass < 2; ++pass) {
            // glClear obeys the scissor box and the colour mask, so either could leave pixels or
            // the alpha channel untouched. These settings, and the clear colour, remain in force
            // afterwards.
            glDisable(GL_SCISSOR_TEST);
            glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
            glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            if (GLenum err = glGetError(); err != GL_NO_ERROR) {
                // The throw only jumps to the handler below, which logs it as a warning.
                // GL_INVALID_OPERATION, for example, reads "GL error 0x0502 while clearing".
                throw Error(fmt::format("GL error 0x{:04X} while clearing", err));
            }
            glfwSwapBuffers(window);
            const char* description = nullptr;
            if (int code = glfwGetError(&description); code != GLFW_NO_ERROR) {
                throw Error(fmt::format("buffer swap failed: {}",
                                        description ? description : "GLFW error"));
            }
        }
        log("Zero-alpha framebuffer primed before show");
    } catch (...) {
        log("Zero-alpha framebuffer prime warning: " + error_message(std::current_exception()));
    }
}

}  // namespace ovr
