// Plain screen geometry shared by the platform layer, the host logic, the renderer and the main
// loop: window handles, rectangles and points in physical screen pixels, and the overlay's
// placement. Values only; no OS header, no behaviour.
#pragma once

#include <cstdint>
#include <optional>

namespace ovr {

// An HWND on Windows, an X11 Window id on Linux; 0 means none. Compared and logged by value.
using WindowHandle = std::uintptr_t;

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
    int x = 0, y = 0;
};

// Where the overlay goes, in physical screen pixels; w and h are at least 64. `matched` is the
// host viewport window it was fitted to, or none.
struct OverlayRect {
    int x = 0, y = 0, w = 0, h = 0;
    std::optional<WindowHandle> matched;
    friend bool operator==(const OverlayRect&, const OverlayRect&) = default;
};

}  // namespace ovr
