// X11 backend: the layered surface. The caller's bottom-up BGRA rows are copied top-down into a
// 32-bit ZPixmap image and put on the window, through a MIT-SHM segment when the server allows it
// (no pixel data on the socket) and with a plain PutImage otherwise.
//
// Set OVR_X11_NO_SHM=1 to force the plain path (checked when a surface is made).

// Xlib first: the extension headers use its types without including it.
#include "host/x11/x11_backend.h"

#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <fmt/format.h>

#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ovr::platform {

using x11::Backend;
using x11::ErrorTrap;

struct LayeredSurface::Impl {
    Backend& b;
    Window window = None;
    Visual* visual = nullptr;
    int depth = 0;
    GC gc = nullptr;
    bool try_shm = false;

    int w = 0, h = 0;
    std::vector<std::uint8_t> staging;  // bottom-up rows, as the caller fills them
    XImage* image = nullptr;            // top-down rows, as X wants them
    XShmSegmentInfo shm{};
    bool shm_attached = false;
    bool shown = false;

    explicit Impl(Backend& backend) : b(backend) {}

    void release_image() {
        if (!image) return;
        if (shm_attached) {
            XShmDetach(b.display, &shm);
            XSync(b.display, False);
            shmdt(shm.shmaddr);
            shm_attached = false;
            image->data = nullptr;  // not ours to free: it was the segment
        }
        XDestroyImage(image);  // frees the plain path's malloc'd data
        image = nullptr;
    }

    // The shared-memory image, or false (with nothing left allocated) when the server cannot attach
    // the segment, as with a display on another machine.
    bool create_shm_image(ErrorTrap& trap) {
        shm = {};
        image = XShmCreateImage(b.display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                                &shm, static_cast<unsigned>(w), static_cast<unsigned>(h));
        if (!image) return false;
        std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * h;
        shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shm.shmid < 0) {
            XDestroyImage(image);
            image = nullptr;
            return false;
        }
        shm.shmaddr = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
        bool attached = false;
        if (shm.shmaddr != reinterpret_cast<char*>(-1)) {
            image->data = shm.shmaddr;
            shm.readOnly = False;
            attached = XShmAttach(b.display, &shm) && !trap.sync_failed();
        }
        // Marked for removal now, so the segment goes away with its last detach even if we crash.
        shmctl(shm.shmid, IPC_RMID, nullptr);
        if (attached) {
            shm_attached = true;
            return true;
        }
        b.last_error.clear();
        if (shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
        image->data = nullptr;
        XDestroyImage(image);
        image = nullptr;
        return false;
    }

    bool create_plain_image() {
        std::size_t bytes = static_cast<std::size_t>(w) * h * 4;
        char* data = static_cast<char*>(std::malloc(bytes));
        if (!data) return false;
        image = XCreateImage(b.display, visual, static_cast<unsigned>(depth), ZPixmap, 0, data,
                             static_cast<unsigned>(w), static_cast<unsigned>(h), 32, w * 4);
        if (!image) {
            std::free(data);
            return false;
        }
        // Our bytes are B, G, R, A: a little-endian 0xAARRGGBB. Xlib swaps for a server that
        // wants the other order.
        image->byte_order = LSBFirst;
        return true;
    }
};

LayeredSurface::LayeredSurface(WindowHandle window) : impl_(nullptr) {
    Backend& b = x11::backend();
    ErrorTrap trap(b);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(b.display, static_cast<Window>(window), &a) || trap.sync_failed()) {
        trap.fail(fmt::format("read the attributes of window {}", window), "window not found");
    }
    // BGRA bytes go straight into the image, so the visual must put red, green and blue where
    // those bytes land; depth 24 keeps the colours and drops alpha.
    if ((a.depth != 24 && a.depth != 32) || a.visual->red_mask != 0xff0000 ||
        a.visual->green_mask != 0xff00 || a.visual->blue_mask != 0xff) {
        trap.fail(fmt::format("use window {} as a layered surface", window),
                  fmt::format("unsupported visual (depth {})", a.depth));
    }
    auto impl = std::make_unique<Impl>(b);
    impl->window = static_cast<Window>(window);
    impl->visual = a.visual;
    impl->depth = a.depth;
    const char* no_shm = std::getenv("OVR_X11_NO_SHM");
    bool shm_disabled = no_shm && *no_shm && std::strcmp(no_shm, "0") != 0;
    // A shared image is in the server's byte order; only take that path when it is ours.
    impl->try_shm = b.has_shm && !shm_disabled && ImageByteOrder(b.display) == LSBFirst &&
                    std::endian::native == std::endian::little;
    impl->gc = XCreateGC(b.display, impl->window, 0, nullptr);
    trap.check(fmt::format("create a graphics context for window {}", window));
    impl_ = impl.release();
}

LayeredSurface::~LayeredSurface() {
    if (!impl_) return;
    release_buffer();
    if (impl_->gc) XFreeGC(impl_->b.display, impl_->gc);
    XFlush(impl_->b.display);
    delete impl_;
}

void LayeredSurface::resize(int w, int h) {
    Impl& s = *impl_;
    ErrorTrap trap(s.b);
    release_buffer();
    if (w < 1 || h < 1 || w > SHRT_MAX || h > SHRT_MAX) {
        trap.fail(fmt::format("size the layered surface of window {} to {}x{}", s.window, w, h),
                  "size out of range");
    }
    s.w = w;
    s.h = h;
    bool made = s.try_shm && s.create_shm_image(trap);
    if (!made && s.try_shm) s.try_shm = false;  // the server refused once; it will again
    if (!made) made = s.create_plain_image();
    if (!made) {
        s.w = s.h = 0;
        trap.fail(fmt::format("allocate a {}x{} image for window {}", w, h, s.window),
                  "out of memory");
    }
    s.staging.assign(static_cast<std::size_t>(w) * h * 4, 0);
}

void LayeredSurface::release_buffer() {
    impl_->release_image();
    impl_->staging = {};
    impl_->w = impl_->h = 0;
}

std::uint8_t* LayeredSurface::pixels() {
    return impl_->image ? impl_->staging.data() : nullptr;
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
    return impl_->shm_attached || (!impl_->image && impl_->try_shm) ? "XShmPutImage" : "XPutImage";
}

void LayeredSurface::update(int x, int y) {
    Impl& s = *impl_;
    ErrorTrap trap(s.b);
    std::string action = fmt::format("update the layered window {}", s.window);
    if (!s.image) trap.fail(action, "no pixel buffer");
    if (x < SHRT_MIN || x > SHRT_MAX || y < SHRT_MIN || y > SHRT_MAX) {
        trap.fail(action, fmt::format("position ({}, {}) out of range", x, y));
    }
    Display* d = s.b.display;
    XMoveResizeWindow(d, s.window, x, y, static_cast<unsigned>(s.w), static_cast<unsigned>(s.h));
    // Mapped before the first put: what is put on an unmapped window is discarded.
    if (!s.shown) XMapWindow(d, s.window);

    const std::size_t row = static_cast<std::size_t>(s.w) * 4;
    for (int r = 0; r < s.h; ++r) {
        std::memcpy(s.image->data + static_cast<std::size_t>(r) * s.image->bytes_per_line,
                    s.staging.data() + static_cast<std::size_t>(s.h - 1 - r) * row, row);
    }
    if (s.shm_attached) {
        XShmPutImage(d, s.window, s.gc, s.image, 0, 0, 0, 0, static_cast<unsigned>(s.w),
                     static_cast<unsigned>(s.h), False);
    } else {
        XPutImage(d, s.window, s.gc, s.image, 0, 0, 0, 0, static_cast<unsigned>(s.w),
                  static_cast<unsigned>(s.h));
    }
    // The sync also keeps us from overwriting the segment while the server still reads it.
    trap.check(action);
    s.shown = true;
}

}  // namespace ovr::platform
