// Host window discovery and lifetime watch: the host's main window by its process id, the child
// window that is its 3D viewport (matched to the viewport size of the camera record), window
// rectangles in screen coordinates, and the watch that tells when the host process has ended.
//
// The decisions (which top-level window is the main one, which child is the viewport) are plain
// functions over enumerated candidate records; the find_* wrappers gather those records from the
// platform layer. Sizes and positions are physical pixels. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "host/platform.h"

namespace ovr::host {

using platform::ProcessHandle;
using platform::Rect;
using platform::WindowHandle;

// ---- Main window
// -------------------------------------------------------------------------------------------------
// What the enumeration learnt of one top-level window; `pid` and `rect` stay empty when they could
// not be read (or were not read because the window is invisible).
struct TopLevelCandidate {
    WindowHandle handle = 0;
    bool visible = false;
    std::optional<std::uint32_t> pid;
    std::optional<Rect> rect;  // outer rectangle
};

// The visible window of `pid` with the largest outer area above 10000 square pixels (negative
// extents count as 0); between equal areas the larger handle. Empty when none qualifies.
std::optional<WindowHandle> choose_main_window(std::span<const TopLevelCandidate> candidates,
                                               std::uint32_t pid);
std::optional<WindowHandle> find_main_window(std::uint32_t pid);

// ---- Process watch
// -------------------------------------------------------------------------------------------------
// A handle to wait on the process with; 0 when the process cannot be opened for waiting.
ProcessHandle open_process_watch(std::uint32_t pid);
// False for 0; otherwise true exactly while a zero-timeout wait on the process times out.
bool process_is_alive(ProcessHandle handle);
void close_process_watch(ProcessHandle handle);

// The client area, its top-left corner in screen coordinates. Like the desktop call it stands
// for, an unreadable window is not reported: it measures as (0, 0, 0, 0).
Rect client_rect_screen(WindowHandle window);

// ---- Viewport window
// -------------------------------------------------------------------------------------------------
struct ViewportCandidate {
    WindowHandle handle = 0;
    bool visible = false;
    std::optional<Rect> client;  // client rectangle in screen coordinates, empty when unreadable
};

struct ViewportMatch {
    WindowHandle handle = 0;
    Rect rect;  // client rectangle in screen coordinates
    friend bool operator==(const ViewportMatch&, const ViewportMatch&) = default;
};

// One scored candidate: delta = |w - tw| + |h - th|; score = delta + 100 * |w*h - tw*th| /
// max(tw*th, 1).
struct ScoredViewport {
    double score = 0;
    std::int64_t delta = 0;
    std::int64_t area = 0;
    WindowHandle handle = 0;
    Rect rect;
};

// The visible candidates with a readable client area of at least 64 x 64, scored and ordered best
// first: by score, then delta, then larger area; full ties keep enumeration order.
std::vector<ScoredViewport> rank_viewports(std::span<const ViewportCandidate> candidates, int tw,
                                           int th);
// The best candidate, unless tw or th is 64 or less, or its delta exceeds
// max(80, floor(0.08 * (tw + th))).
std::optional<ViewportMatch> choose_viewport(std::span<const ViewportCandidate> candidates, int tw,
                                             int th);
// Enumerates every descendant of `main_window` and chooses among them.
std::optional<ViewportMatch> find_viewport_child(WindowHandle main_window, int tw, int th);

}  // namespace ovr::host
