/*
 * Chooses the host's main window and its viewport child from what the platform layer enumerates,
 * and forwards the process watch to that layer. The find functions fill candidate records, reading
 * a property only once the cheaper checks before it have passed, then hand them to the matching
 * choose function, which makes no platform call. The viewport choice ranks the candidates first
 * and then accepts or refuses the front one by a size tolerance. No state is kept between calls.
 */
#include "host/host.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ovr::host {
namespace {

// Clamping comes before the product because two negative extents would otherwise give a positive
// area: -200 by -200 would count as 40000.
std::int64_t _area(const Rect& r) {
    return std::int64_t{std::max(0, r.w)} * std::int64_t{std::max(0, r.h)};
}

}  // namespace

std::optional<WindowHandle> choose_main_window(std::span<const TopLevelCandidate> candidates,
                                               std::uint32_t pid) {
    std::optional<WindowHandle> best;
    std::int64_t best_area = 0;
    for (const auto& c : candidates) {
        if (!c.visible || c.pid != pid || !c.rect) continue;
        std::int64_t area = _area(*c.rect);
        if (area <= 10000) continue;
        // The tie on handles makes the result independent of enumeration order.
        if (!best || area > best_area || (area == best_area && c.handle > *best)) {
            best = c.handle;
            best_area = area;
        }
    }
    return best;
}

std::optional<WindowHandle> find_main_window(std::uint32_t pid) {
    std::vector<TopLevelCandidate> candidates;
    for (WindowHandle w : platform::top_level_windows()) {
        TopLevelCandidate c{w, platform::window_is_visible(w), std::nullopt, std::nullopt};
        if (c.visible) {
            c.pid = platform::window_process_id(w);
            // A rectangle left empty here makes choose_main_window skip the candidate.
            if (c.pid == pid) c.rect = platform::window_rect(w);
        }
        candidates.push_back(c);
    }
    return choose_main_window(candidates, pid);
}

ProcessHandle open_process_watch(std::uint32_t pid) {
    return platform::open_process_watch(pid);
}
bool process_is_alive(ProcessHandle handle) {
    return platform::process_is_alive(handle);
}
void close_process_watch(ProcessHandle handle) {
    platform::close_process(handle);
}

Rect client_rect_screen(WindowHandle window) {
    return platform::client_rect_screen(window).value_or(Rect{});
}

std::vector<ScoredViewport> rank_viewports(std::span<const ViewportCandidate> candidates, int tw,
                                           int th) {
    const std::int64_t target_area = std::int64_t{tw} * th;
    // At least 1, so a zero or negative target area cannot spoil the division below.
    const double penalty_base = static_cast<double>(std::max<std::int64_t>(target_area, 1));
    std::vector<ScoredViewport> ranked;
    for (const auto& c : candidates) {
        if (!c.visible || !c.client) continue;
        const Rect& r = *c.client;
        if (r.w < 64 || r.h < 64) continue;
        ScoredViewport s;
        s.delta = std::llabs(std::int64_t{r.w} - tw) + std::llabs(std::int64_t{r.h} - th);
        s.area = std::int64_t{r.w} * r.h;
        // For a 1000 x 800 target, a 1000 x 780 window has delta 20 and an area difference of
        // 20000, so it scores 20 + 2.5 = 22.5.
        s.score = static_cast<double>(s.delta) +
                  100.0 * static_cast<double>(std::llabs(s.area - target_area)) / penalty_base;
        s.handle = c.handle;
        s.rect = r;
        ranked.push_back(s);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        if (a.score != b.score) return a.score < b.score;
        if (a.delta != b.delta) return a.delta < b.delta;
        return a.area > b.area;
    });
    return ranked;
}

std::optional<ViewportMatch> choose_viewport(std::span<const ViewportCandidate> candidates, int tw,
                                             int th) {
    if (tw <= 64 || th <= 64) return std::nullopt;
    auto ranked = rank_viewports(candidates, tw, th);
    if (ranked.empty()) return std::nullopt;
    // A 1000 x 800 target allows a delta of 144; 400 x 300 would give 56, so 80 applies.
    const auto limit = std::max<std::int64_t>(
        80, static_cast<std::int64_t>(std::floor(0.08 * (static_cast<double>(tw) + th))));
    // Only the front is tested: when it is refused, no later candidate is tried.
    if (ranked.front().delta > limit) return std::nullopt;
    return ViewportMatch{ranked.front().handle, ranked.front().rect};
}

std::optional<ViewportMatch> find_viewport_child(WindowHandle main_window, int tw, int th) {
    // choose_viewport would refuse these sizes too; testing here avoids the enumeration.
    if (tw <= 64 || th <= 64) return std::nullopt;
    std::vector<ViewportCandidate> candidates;
    for (WindowHandle w : platform::descendant_windows(main_window)) {
        ViewportCandidate c{w, platform::window_is_visible(w), std::nullopt};
        if (c.visible) c.client = platform::client_rect_screen(w);
        candidates.push_back(c);
    }
    return choose_viewport(candidates, tw, th);
}

}  // namespace ovr::host
