// GL error reporting shared by the GL code (render/, present/): GL reports failures through
// glGetError, never by throwing, so a step that can fail drains what earlier steps left, makes its
// calls, then checks. Header only, for code that already uses GL through libepoxy; base itself
// links no GL. Main thread, with the GL context current.
#pragma once

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace ovr {

// Drops the errors earlier calls left (at most 16: a lost context may report one forever), so
// that the next check reports only what follows.
inline void drain_gl_errors() {
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
}

// "GL error 0x505"
inline std::string gl_error_text(GLenum err) {
    return fmt::format("GL error 0x{:x}", err);
}

// Throws ovr::Error "{what} failed: GL error 0x..." when GL reports an error.
inline void check_gl(std::string_view what) {
    if (const GLenum err = glGetError(); err != GL_NO_ERROR)
        throw Error(fmt::format("{} failed: {}", what, gl_error_text(err)));
}

}  // namespace ovr
