// Win32 backend: the layered surface. The pixels live in a 32-bit DIB section selected into a
// memory device context; UpdateLayeredWindow composes them with per-pixel alpha, so the window
// needs no WM_PAINT handling at all.
#include "host/win32/win32_backend.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "base/error.h"
#include "base/os_error.h"

namespace ovr::platform {

using win32::to_hwnd;

struct LayeredSurface::Impl {
    HWND hwnd = nullptr;
    HDC memdc = nullptr;      // holds the DIB while it exists
    HDC screen_dc = nullptr;  // destination context of the update
    HBITMAP bitmap = nullptr;
    HGDIOBJ old_bitmap = nullptr;  // what memdc held before the DIB, put back before deleting it
    std::uint8_t* bits = nullptr;
    int w = 0, h = 0;
    bool shown = false;

    void release() {
        if (bitmap) {
            // A bitmap still selected into a DC cannot be deleted.
            if (old_bitmap) SelectObject(memdc, old_bitmap);
            DeleteObject(bitmap);
        }
        bitmap = nullptr;
        old_bitmap = nullptr;
        bits = nullptr;
        w = h = 0;
    }
};

LayeredSurface::LayeredSurface(WindowHandle window) : impl_(new Impl) {
    impl_->hwnd = to_hwnd(window);
    // A null source DC asks for a memory DC compatible with the screen.
    impl_->memdc = CreateCompatibleDC(nullptr);
    if (!impl_->memdc) {
        delete impl_;
        throw Error("CreateCompatibleDC failed");
    }
    // A null screen DC would still work (UpdateLayeredWindow then uses the default palette), so
    // its failure is not an error of its own.
    impl_->screen_dc = GetDC(nullptr);
}

LayeredSurface::~LayeredSurface() {
    impl_->release();
    DeleteDC(impl_->memdc);
    if (impl_->screen_dc) ReleaseDC(nullptr, impl_->screen_dc);
    delete impl_;
}

void LayeredSurface::resize(int w, int h) {
    Impl& s = *impl_;
    s.release();
    // The header's image size is a DWORD and CreateDIBSection takes the size from int fields: a
    // product that does not fit must not wrap around into a small, valid-looking buffer.
    const std::uint64_t bytes = std::uint64_t(w > 0 ? w : 0) * std::uint64_t(h > 0 ? h : 0) * 4;
    if (w < 1 || h < 1 || bytes > std::numeric_limits<DWORD>::max()) {
        throw Error(
            fmt::format("CreateDIBSection failed: {}x{} pixels do not make one bitmap", w, h));
    }
    // Room for three colour masks after the header, as BI_BITFIELDS would use; BI_RGB ignores it.
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD masks[3];
    } info{};
    info.header.biSize = sizeof(BITMAPINFOHEADER);  // 40
    info.header.biWidth = w;
    info.header.biHeight = h;  // positive: bottom-up rows, the order of a GL readback
    info.header.biPlanes = 1;
    info.header.biBitCount = 32;
    info.header.biCompression = BI_RGB;  // B, G, R, A bytes; the A byte is the per-pixel alpha
    info.header.biSizeImage = static_cast<DWORD>(bytes);
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS,
                                      &bits, nullptr, 0);
    if (!bitmap || !bits) {
        const DWORD code = GetLastError();
        if (bitmap) DeleteObject(bitmap);
        throw_os_error("CreateDIBSection failed", code);
    }
    s.old_bitmap = SelectObject(s.memdc, bitmap);
    s.bitmap = bitmap;
    s.bits = static_cast<std::uint8_t*>(bits);
    s.w = w;
    s.h = h;
}

void LayeredSurface::release_buffer() {
    impl_->release();
}

std::uint8_t* LayeredSurface::pixels() {
    // GDI may batch calls that read the DIB; it must be done with them before the caller writes.
    if (impl_->bits) GdiFlush();
    return impl_->bits;
}

int LayeredSurface::width() const {
    return impl_->w;
}
int LayeredSurface::height() const {
    return impl_->h;
}
bool LayeredSurface::shown() const {
    return impl_->shown;
}
const char* LayeredSurface::method() const {
    return "UpdateLayeredWindow";
}

void LayeredSurface::update(int x, int y) {
    Impl& s = *impl_;
    if (!s.bitmap) {
        throw Error(fmt::format("Win32: Failed to update layered window {}: no pixel buffer",
                                reinterpret_cast<WindowHandle>(s.hwnd)));
    }
    POINT dst{x, y};
    SIZE size{s.w, s.h};
    POINT src{0, 0};
    // Constant alpha 255 and AC_SRC_ALPHA: each pixel's own alpha, which must be premultiplied
    // (every pixel the renderer writes is opaque or fully transparent black, so it already is).
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    SetLastError(0);
    if (!UpdateLayeredWindow(s.hwnd, s.screen_dc, &dst, &size, s.memdc, &src, 0, &blend,
                             ULW_ALPHA)) {
        throw Error(fmt::format("UpdateLayeredWindow failed err={}", GetLastError()));
    }
    // A layered window shows nothing until its first update, so it is shown only after one.
    if (!s.shown) {
        ShowWindow(s.hwnd, SW_SHOWNOACTIVATE);
        s.shown = true;
    }
}

}  // namespace ovr::platform
