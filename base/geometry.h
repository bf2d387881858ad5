// Plain screen geometry shared by the platform layer, the host logic, the renderer and the main
// loop: window handles, rectangles and points in physical screen pixels, and the overlay's
// placement, and the viewport margins. Values only; no OS header, no behaviour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

// Viewport margins in pixels, used to place the overlay in the host client area when no viewport
// window matches. `problem` says why the host's margins record cannot be used (a key missing or
// not an integer); the placement then fails with it.
struct Margins {
    int left = 0, top = 100, right = 0, bottom = 0;
    std::string problem;
    friend bool operator==(const Margins&, const Margins&) = default;
};

}  // namespace ovr
