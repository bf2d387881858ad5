// Choosing the host main window and the viewport child from enumerated candidates.
#include <gtest/gtest.h>

#include <vector>

#include "host/host.h"

namespace ovr::host {
namespace {

constexpr std::uint32_t PID = 4242;

// Position is fixed because the choice is tested on size, process id, visibility and handle.
TopLevelCandidate top(WindowHandle h, int w, int ht, std::uint32_t pid = PID, bool visible = true) {
    return {h, visible, pid, Rect{10, 20, w, ht}};
}

// The bound is strict: 100 x 100 is exactly 10000 and is refused, 101 x 100 = 10100 passes.
TEST(ChooseMainWindow, AreaMustExceed10000) {
    std::vector<TopLevelCandidate> only_100{top(1, 100, 100)};
    EXPECT_EQ(choose_main_window(only_100, PID), std::nullopt);
    std::vector<TopLevelCandidate> just_over{top(1, 101, 100)};
    EXPECT_EQ(choose_main_window(just_over, PID), WindowHandle{1});
}

// The windows to be skipped are larger than the winner's 800 x 600 = 480,000 wherever they have a
// size, so a missing filter changes the result. The negative one would count as 25,000,000 if its
// sides were simply multiplied.
TEST(ChooseMainWindow, SkipsWhatCannotBeTheHostsAndPicksLargest) {
    TopLevelCandidate unreadable{9, true, PID, std::nullopt};
    TopLevelCandidate no_pid{10, true, std::nullopt, Rect{0, 0, 2000, 2000}};
    TopLevelCandidate negative{11, true, PID, Rect{0, 0, -5000, -5000}};  // counts as area 0
    std::vector<TopLevelCandidate> c{
        top(1, 3000, 3000, PID + 1),                 // another process
        top(2, 3000, 3000, PID, /*visible=*/false),  // hidden
        unreadable,
        no_pid,
        negative,
        top(3, 400, 300),
        top(4, 800, 600),
        top(5, 200, 200),
    };
    EXPECT_EQ(choose_main_window(c, PID), WindowHandle{4});
}

// All three areas are 240,000. The largest handle stands in the middle, so taking the first or the
// last would fail.
TEST(ChooseMainWindow, EqualAreaTakesLargerHandle) {
    std::vector<TopLevelCandidate> c{top(7, 600, 400), top(30, 400, 600), top(12, 300, 800)};
    EXPECT_EQ(choose_main_window(c, PID), WindowHandle{30});
}

ViewportCandidate child(WindowHandle h, int w, int ht, bool visible = true) {
    return {h, visible, Rect{100, 50, w, ht}};
}

// The two limits differ at 64: a target side must be above it, a child side may equal it. For the
// 65 x 65 target the delta is 1 + 1 = 2, well within the limit.
TEST(ChooseViewport, TargetOf64OrLessMatchesNothingButA64ChildIsACandidate) {
    std::vector<ViewportCandidate> c{child(1, 64, 64)};
    EXPECT_EQ(choose_viewport(c, 64, 400), std::nullopt);
    EXPECT_EQ(choose_viewport(c, 400, 64), std::nullopt);
    auto m = choose_viewport(c, 65, 65);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->handle, WindowHandle{1});
    EXPECT_EQ(m->rect, (Rect{100, 50, 64, 64}));
}

// Each child fails one condition, and 63 is the largest side that is still too small. The ranking
// itself must be empty, so these are dropped before any scoring.
TEST(ChooseViewport, SkipsSmallInvisibleAndUnreadableChildren) {
    std::vector<ViewportCandidate> c{child(1, 63, 600), child(2, 800, 63),
                                     child(3, 800, 600, /*visible=*/false),
                                     ViewportCandidate{4, true, std::nullopt}};
    EXPECT_TRUE(rank_viewports(c, 800, 600).empty());
    EXPECT_EQ(choose_viewport(c, 800, 600), std::nullopt);
}

TEST(ChooseViewport, ScoreOfNearMatchAndDeltaLimit) {
    std::vector<ViewportCandidate> near{child(1, 800, 640)};
    auto ranked = rank_viewports(near, 800, 600);
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_EQ(ranked[0].delta, 40);
    // The score is the delta plus 100 times the area difference over the target area: |640 - 600|
    // = 40, and 100 * 32,000 / 480,000 = 6.67.
    EXPECT_NEAR(ranked[0].score, 40.0 + 100.0 / 15.0, 1e-9);  // about 46.7
    EXPECT_TRUE(choose_viewport(near, 800, 600));

    // The limit is on the delta, max(80, floor(0.08 * (tw + th))): 112 for 800 x 600.
    struct Case {
        int w, h, tw, th;
        bool matched;
    };
    // The deltas are 300, 112 and 113 against the limit of 112, then 80 and 81 against the floor
    // of 80, since 0.08 * 580 is only 46. A delta equal to the limit still matches.
    for (const Case& k : {Case{800, 300, 800, 600, false}, Case{800, 712, 800, 600, true},
                          Case{800, 713, 800, 600, false}, Case{300, 200, 300, 280, true},
                          Case{300, 199, 300, 280, false}}) {
        std::vector<ViewportCandidate> c{child(1, k.w, k.h)};
        EXPECT_EQ(choose_viewport(c, k.tw, k.th).has_value(), k.matched)
            << k.w << "x" << k.h << " for " << k.tw << "x" << k.th;
    }
}

TEST(ChooseViewport, OrderingAndTies) {
    // 800x640 and 800x560 are equally far from 800x600 in score and delta: the larger wins,
    // in either enumeration order.
    std::vector<ViewportCandidate> a{child(1, 800, 560), child(2, 800, 640)};
    std::vector<ViewportCandidate> b{child(2, 800, 640), child(1, 800, 560)};
    EXPECT_EQ(choose_viewport(a, 800, 600)->handle, WindowHandle{2});
    EXPECT_EQ(choose_viewport(b, 800, 600)->handle, WindowHandle{2});

    // Full ties keep the enumeration order, whatever the handles.
    std::vector<ViewportCandidate> same{child(9, 810, 600), child(3, 810, 600)};
    // Unlike the main window choice, a larger handle gives no advantage here.
    EXPECT_EQ(choose_viewport(same, 800, 600)->handle, WindowHandle{9});

    // Score first: a child with a smaller delta but a larger area penalty loses.
    // 860x600: delta 60, penalty 7.5 -> 67.5;  800x650: delta 50, penalty 8.33 -> 58.3.
    std::vector<ViewportCandidate> mixed{child(1, 860, 600), child(2, 800, 650),
                                         child(3, 2000, 1500)};
    auto ranked = rank_viewports(mixed, 800, 600);
    // The third child has a delta of 1200 + 900 = 2100, far over the limit, yet it is still
    // listed: ranking only orders, and choose_viewport applies the limit.
    ASSERT_EQ(ranked.size(), 3u);
    EXPECT_EQ(ranked[0].handle, WindowHandle{2});
    EXPECT_EQ(ranked[1].handle, WindowHandle{1});
    EXPECT_EQ(ranked[2].handle, WindowHandle{3});
}

// The sum of the target's sides, 4,000,000,000, and their product do not fit in 32 bits. A wrapped
// value could make the delta look small or the limit wrong.
TEST(ChooseViewport, HugeTargetDoesNotOverflow) {
    std::vector<ViewportCandidate> c{child(1, 800, 600)};
    EXPECT_EQ(choose_viewport(c, 2'000'000'000, 2'000'000'000), std::nullopt);
}

}  // namespace
}  // namespace ovr::host
