// X11 helpers for whole-process tests: close a window as a window manager would, read a window's
// pixels, move the pointer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ovr::e2e {

// Sends WM_DELETE_WINDOW to the window, as a window manager's close button does.
bool request_close(unsigned long window);

struct Pixels {
    int w = 0, h = 0;
    std::vector<std::uint32_t> argb;  // top-down rows, 0xAARRGGBB
    std::uint32_t at(int x, int y) const { return argb[static_cast<size_t>(y) * w + x]; }
};
// The window's contents (a 32-bit visual keeps its alpha byte), or none when it cannot be read.
std::optional<Pixels> read_window(unsigned long window);

struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;  // root coordinates
    bool viewable = false;
};
std::optional<Geometry> window_geometry(unsigned long window);

// Moves the pointer to root coordinates (x, y) with XTest.
void move_pointer(int x, int y);

}  // namespace ovr::e2e
