// The layered presenter: brings each frame from the bound read framebuffer onto the layered output
// window through two pixel-pack buffers, so that in the steady state the CPU never waits for the
// frame it has just queued.
//
// Each present queues an asynchronous readback of the current frame into one buffer and copies the
// other buffer, which holds the frame before, into the platform's layered surface (32-bit BGRA,
// bottom-up rows: the row order of a GL readback, so nothing is flipped). The window therefore
// shows each frame one present late, except the first frame after every (re)size, which is read
// back synchronously from the buffer just written and shown at once. Every pixel the renderer
// draws is either opaque or fully transparent black, so the bytes already satisfy the
// premultiplied-alpha rule and are copied as they are.
//
// Main thread only, with the GL context current. The sequencing (which buffer is written, which is
// copied, when a fresh bitmap and buffers are needed) is the plain functions below, usable
// without GL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <epoxy/gl.h>

#include "host/platform.h"

namespace ovr {

// ---- Sequencing, without GL --------------------------------------------------------------------

struct PresentSize {
    int w = 0, h = 0;
    friend bool operator==(const PresentSize&, const PresentSize&) = default;
};

// The size a present works at: each side raised to 1.
PresentSize present_size(int w, int h);

// Whether resize() must make a new bitmap and buffer pair for `wanted`: the size changed, or the
// bitmap or the two buffers are missing (a failed resize or buffer allocation is retried).
bool needs_realloc(PresentSize current, PresentSize wanted, bool has_pixels, bool has_buffers);

// After a readback was queued into buffer `pbo_index`: moves `pbo_index` to the other buffer,
// counts the readback in `pbo_primed` (which stops at 2) and returns the buffer just written.
int advance_readback(int& pbo_index, int& pbo_primed);

// Whether this frame's copy must wait for the readback just queued: true until two readbacks have
// been queued since the buffers were made, i.e. on the first frame after every (re)size.
bool readback_is_synchronous(int pbo_primed);

// The buffer to copy into the bitmap after buffer `written` was queued: `written` itself while
// the pair is not primed, otherwise the other one, which holds the previous frame.
int buffer_to_copy(int written, int pbo_primed);

// The pixel indices whose alpha the statistics line samples, for n = w * h pixels:
// 0, n/4, n/2, 3n/4 and n - 1 (integer division).
std::array<std::size_t, 5> alpha_sample_indices(std::size_t n);

// The statistics line: fps with one decimal, the averages with two, the samples as [a, b, c, d, e].
std::string present_stats_line(std::int64_t frames, double fps, double avg_mapcopy_ms,
                               double avg_update_ms, const std::array<int, 5>& samples);

// ---- The presenter -----------------------------------------------------------------------------

// Clocks in seconds. `wall` gates the statistics line; `monotonic` gives the fps interval and the
// timings. Tests inject their own.
struct PresenterClocks {
    std::function<double()> wall;
    std::function<double()> monotonic;
    static PresenterClocks system();
};

class LayeredPresenter {
  public:
    // Takes the window's layered surface (throws what the platform throws, "CreateCompatibleDC
    // failed" on Windows). Makes no GL call.
    explicit LayeredPresenter(platform::WindowHandle hwnd,
                              PresenterClocks clocks = PresenterClocks::system());
    // Releases the surface; the GL buffers only go with close(), which needs the context.
    ~LayeredPresenter();
    LayeredPresenter(const LayeredPresenter&) = delete;
    LayeredPresenter& operator=(const LayeredPresenter&) = delete;

    // Shows the frame in the bound read framebuffer's selected colour buffer, (0, 0, w, h), at
    // screen position (x, y). The caller binds the snap framebuffer and selects colour attachment
    // 0 for reading first. Throws ovr::Error on bitmap, buffer, mapping or update failures; the
    // next present then tries again.
    void present(int x, int y, int w, int h);

    // Makes bitmap and buffers for max(w, 1) x max(h, 1) unless they exist at that size.
    void resize(int w, int h);
    // Releases buffers and surface, each step guarded. Safe to call twice.
    void close();

    // The bitmap's pixels (size.w * size.h * 4 bytes, bottom-up BGRA rows), or null.
    const std::uint8_t* pixels() const { return bits; }

    platform::WindowHandle hwnd = 0;
    // Stands for the memory DC, the DIB section and the screen DC: the platform's pixel buffer
    // and the call that puts it on screen.
    std::unique_ptr<platform::LayeredSurface> surface;
    PresentSize size;
    std::int64_t frames = 0;
    double last_log = 0.0;  // wall clock of the last statistics line
    bool shown = false;
    std::vector<GLuint> pbos;
    double total_present_ms = 0.0;
    double total_mapcopy_ms = 0.0;
    double last_fps_time = 0.0;  // monotonic start of the current statistics interval
    std::int64_t last_fps_frames = 0;

  private:
    void _create_pbos(std::size_t byte_size);
    void _delete_pbos();
    // Queues the asynchronous readback of (0, 0, w, h) into the next buffer; returns its index.
    int _queue_readback(int w, int h);
    // Maps buffer `pbo_index` and copies byte_size bytes into the bitmap.
    void _copy_previous_to_dib(int pbo_index);
    void _update_layered(int x, int y, int w, int h);
    void _log_stats(int w, int h);

    std::uint8_t* bits = nullptr;  // the bitmap's pixels, byte_size bytes, or null
    std::size_t byte_size = 0;
    int pbo_index = 0;   // buffer that receives the next readback
    int pbo_primed = 0;  // readbacks queued since the buffers were made, capped at 2

    PresenterClocks clocks_;
};

}  // namespace ovr
