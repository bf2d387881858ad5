#include "present/layered_presenter.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "glutil/gl_errors.h"

namespace ovr {

// ---- Sequencing --------------------------------------------------------------------------------

PresentSize present_size(int w, int h) {
    return {std::max(w, 1), std::max(h, 1)};
}

bool needs_realloc(PresentSize current, PresentSize wanted, bool has_pixels, bool has_buffers) {
    return !(current == wanted && has_pixels && has_buffers);
}

int advance_readback(int& pbo_index, int& pbo_primed) {
    const int written = pbo_index;
    pbo_index = 1 - pbo_index;
    pbo_primed = std::min(pbo_primed + 1, 2);
    return written;
}

bool readback_is_synchronous(int pbo_primed) {
    return pbo_primed < 2;
}

int buffer_to_copy(int written, int pbo_primed) {
    return readback_is_synchronous(pbo_primed) ? written : 1 - written;
}

std::array<std::size_t, 5> alpha_sample_indices(std::size_t n) {
    if (n == 0) return {};
    return {0, n / 4, n / 2, 3 * n / 4, n - 1};
}

std::string present_stats_line(std::int64_t frames, double fps, double avg_mapcopy_ms,
                               double avg_update_ms, const std::array<int, 5>& samples) {
    return fmt::format(
        "Layered present frames={}; fps={:.1f}; avg_mapcopy={:.2f}ms; avg_ULW={:.2f}ms; "
        "alpha_samples=[{}]",
        frames, fps, avg_mapcopy_ms, avg_update_ms, fmt::join(samples, ", "));
}

// ---- Clocks ------------------------------------------------------------------------------------

PresenterClocks PresenterClocks::system() {
    return {
        [] {
            return std::chrono::duration<double>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        },
        [] {
            return std::chrono::duration<double>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        },
    };
}

namespace {

double _mib(std::size_t bytes) {
    return static_cast<double>(bytes) / 1048576.0;
}

// Runs one release step of close(); a failure is dropped so that the next step still runs.
template <class F>
void _guarded(F&& step) {
    try {
        step();
    } catch (...) {
    }
}

}  // namespace

// ---- The presenter -----------------------------------------------------------------------------

LayeredPresenter::LayeredPresenter(platform::WindowHandle window, PresenterClocks clocks)
    : hwnd(window),
      surface(std::make_unique<platform::LayeredSurface>(window)),
      clocks_(std::move(clocks)) {
    last_fps_time = clocks_.monotonic();
}

LayeredPresenter::~LayeredPresenter() = default;

void LayeredPresenter::present(int x, int y, int w, int h) {
    resize(w, h);
    const int written = _queue_readback(size.w, size.h);
    _copy_previous_to_dib(buffer_to_copy(written, pbo_primed));
    _update_layered(x, y, size.w, size.h);
    frames += 1;
    _log_stats(size.w, size.h);
}

void LayeredPresenter::_log_stats(int w, int h) {
    const double now = clocks_.wall();
    if (frames != 1 && !(now - last_log > 5.0)) return;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    std::array<int, 5> samples{};
    const std::array<std::size_t, 5> at = alpha_sample_indices(n);
    for (std::size_t i = 0; i < at.size(); ++i) samples[i] = bits[at[i] * 4 + 3];
    const double mono = clocks_.monotonic();
    const double fps =
        static_cast<double>(frames - last_fps_frames) / std::max(mono - last_fps_time, 1e-6);
    const double count = static_cast<double>(frames);
    log(present_stats_line(frames, fps, total_mapcopy_ms / count, total_present_ms / count,
                           samples));
    last_log = now;
    last_fps_time = mono;
    last_fps_frames = frames;
}

void LayeredPresenter::resize(int w, int h) {
    if (!surface) throw Error("the layered presenter is closed");
    const PresentSize want = present_size(w, h);
    if (!needs_realloc(size, want, bits != nullptr, pbos.size() == 2)) return;
    // Nothing may point into the old buffer once it is released, even if making the new one fails.
    surface->release_buffer();
    bits = nullptr;
    size = {};
    byte_size = 0;
    surface->resize(want.w, want.h);
    std::uint8_t* pixels = surface->pixels();
    if (!pixels)
        throw Error(
            fmt::format("CreateDIBSection failed: no pixel buffer for {}x{}", want.w, want.h));
    bits = pixels;
    size = want;
    byte_size = static_cast<std::size_t>(want.w) * static_cast<std::size_t>(want.h) * 4;
    _create_pbos(byte_size);
    log(fmt::format("Layered DIB resized to {}x{} ({:.1f} MiB)", want.w, want.h, _mib(byte_size)));
}

void LayeredPresenter::_create_pbos(std::size_t bytes) {
    _delete_pbos();
    GLuint names[2] = {0, 0};
    glGenBuffers(2, names);
    if (names[0] == 0 || names[1] == 0) {
        for (GLuint name : names)
            if (name != 0) glDeleteBuffers(1, &name);
        throw Error(fmt::format("Unable to allocate 2 PBOs: [{}, {}]", names[0], names[1]));
    }
    pbos.assign(names, names + 2);
    // A store GL could not allocate would only fail later, at the first readback or map, with a
    // reason that no longer names the cause.
    drain_gl_errors();
    for (GLuint pbo : pbos) {
        glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
        glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_STREAM_READ);
    }
    const GLenum err = glGetError();
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    if (err != GL_NO_ERROR) {
        _delete_pbos();
        throw Error(
            fmt::format("Unable to allocate 2 PBOs of {} bytes: {}", bytes, gl_error_text(err)));
    }
    pbo_index = 0;
    pbo_primed = 0;
    log(fmt::format("{} async readback: 2 PBOs x {:.1f} MiB allocated", BUILD_TAG, _mib(bytes)));
}

void LayeredPresenter::_delete_pbos() {
    // GL reports a failed deletion through glGetError, never by throwing; nothing here depends
    // on it, so it is left alone.
    if (!pbos.empty()) glDeleteBuffers(static_cast<GLsizei>(pbos.size()), pbos.data());
    pbos.clear();
    pbo_index = 0;
    pbo_primed = 0;
}

int LayeredPresenter::_queue_readback(int w, int h) {
    if (pbos.size() != 2) throw Error("no pixel-pack buffers to read back into");
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pbos[static_cast<std::size_t>(pbo_index)]);
    // With a pack buffer bound the pointer argument is an offset into it: the copy is queued and
    // the call returns without waiting for the GPU.
    glReadPixels(0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    return advance_readback(pbo_index, pbo_primed);
}

void LayeredPresenter::_copy_previous_to_dib(int index) {
    const double t0 = clocks_.monotonic();
    if (!bits || index < 0 || static_cast<std::size_t>(index) >= pbos.size()) {
        throw Error("no bitmap or buffer to copy the frame through");
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pbos[static_cast<std::size_t>(index)]);
    drain_gl_errors();  // so that a failed mapping reports its own reason
    const void* mapped = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0,
                                          static_cast<GLsizeiptr>(byte_size), GL_MAP_READ_BIT);
    if (!mapped) {
        const GLenum err = glGetError();
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        throw Error(
            "glMapBufferRange returned NULL: " +
            (err != GL_NO_ERROR ? gl_error_text(err) : std::string("no GL error reported")));
    }
    std::memcpy(bits, mapped, byte_size);
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    total_mapcopy_ms += (clocks_.monotonic() - t0) * 1000.0;
}

void LayeredPresenter::_update_layered(int x, int y, int /*w*/, int /*h*/) {
    // The surface was sized to (w, h) by resize(); update() puts all of it at (x, y), moving and
    // sizing the window with it, and shows the window without activation the first time.
    const double t0 = clocks_.monotonic();
    surface->update(x, y);
    total_present_ms += (clocks_.monotonic() - t0) * 1000.0;
    shown = true;
}

void LayeredPresenter::close() {
    _guarded([&] { _delete_pbos(); });
    _guarded([&] {
        bits = nullptr;
        size = {};
        byte_size = 0;
        if (surface) surface->release_buffer();
    });
    _guarded([&] { surface.reset(); });
}

}  // namespace ovr
