// The pick's search over the id image and the reading of request members, without GL.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "render/snap.h"

namespace ovr {
namespace {

// A whole frame of ids addressed in GL pixels (row 0 at the bottom), and the pick over it the way
// snap_pick does it: plan, cut out the window, search.
struct IdFrame {
    int w, h;
    std::vector<std::uint32_t> ids;
    IdFrame(int w_, int h_) : w(w_), h(h_), ids(static_cast<size_t>(w_ * h_), 0) {}
    // (col, row) in overlay pixels, top-left origin, as a cursor would name them.
    void put(int col, int overlay_row, std::uint32_t id) {
        ids[static_cast<size_t>((h - 1 - overlay_row) * w + col)] = id;
    }
    std::uint32_t pick(double x, double y, double r) const {
        const PickWindow win = plan_pick(x, y, r, w, h);
        std::vector<std::uint32_t> window;
        for (int row = win.y0; row <= win.y1; ++row)
            for (int col = win.x0; col <= win.x1; ++col)
                window.push_back(ids[static_cast<size_t>(row * w + col)]);
        return nearest_id(window, win);
    }
};

TEST(PickSearch, NearestIdCases) {
    struct Put {
        int col, row;
        std::uint32_t id;
    };
    struct Case {
        const char* what;
        std::vector<Put> points;
        double x, y, r;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"exact pixel", {{10, 10, 5}, {11, 10, 6}}, 10, 10, 3, 5},
        {"nearest of several", {{10, 14, 1}, {12, 10, 2}, {7, 10, 3}}, 10, 10, 5, 2},
        {"empty window", {}, 10, 10, 5, 0},
        {"tie: the lower GL row wins", {{10, 8, 1}, {10, 12, 2}}, 10, 10, 3, 2},
        {"tie on one row: the left one wins", {{12, 10, 1}, {8, 10, 2}}, 10, 10, 3, 2},
        {"tie across rows and columns",
         {{11, 9, 1}, {9, 9, 2}, {11, 11, 3}, {9, 11, 4}},
         10,
         10,
         3,
         4},
        {"corner of the square is outside the circle", {{13, 13, 1}}, 10, 10, 3, 0},
        {"on the circle is inside", {{13, 10, 1}}, 10, 10, 3, 1},
        {"beyond the window", {{15, 10, 1}}, 10, 10, 3, 0},
        {"radius 0.4 is raised to 1", {{11, 10, 7}}, 10, 10, 0.4, 7},
        {"radius 1.5 rounds to 2", {{12, 10, 7}}, 10, 10, 1.5, 7},
        {"radius 2.5 rounds to 2", {{13, 10, 7}}, 10, 10, 2.5, 0},
        {"x 2.5 rounds to 2", {{2, 10, 7}, {3, 10, 8}}, 2.5, 10, 1, 7},
        {"x 3.5 rounds to 4", {{3, 10, 7}, {4, 10, 8}}, 3.5, 10, 1, 8},
        {"cursor left of the frame is clamped to column 0", {{0, 10, 9}}, -50, 10, 2, 9},
        {"cursor below the frame is clamped to the last row", {{5, 19, 9}}, 5, 400, 1, 9},
        {"window cut at the top-right corner", {{19, 0, 4}, {17, 2, 3}}, 19, 0, 3, 4},
        {"huge radius covers the frame", {{0, 0, 4}}, 19, 19, 1e300, 4},
        {"cursor far outside int range", {{19, 0, 4}}, 1e300, -1e300, 1, 4},
    };
    for (const Case& c : cases) {
        IdFrame f(20, 20);
        for (const Put& p : c.points) f.put(p.col, p.row, p.id);
        EXPECT_EQ(f.pick(c.x, c.y, c.r), c.expected) << c.what;
    }
}

TEST(PickSearch, WindowGeometry) {
    // Cursor (-50, 3) on a 20 x 10 frame, radius 12.4 -> 12: centre column 0, GL row 6.
    const PickWindow win = plan_pick(-50.0, 3.0, 12.4, 20, 10);
    EXPECT_EQ(win.sx, -50.0);  // reported unclamped
    EXPECT_EQ(win.sy, 3.0);
    EXPECT_EQ(win.radius, 12.0);
    EXPECT_EQ(win.px, 0);
    EXPECT_EQ(win.py, 6);
    EXPECT_EQ(win.x0, 0);
    EXPECT_EQ(win.x1, 12);
    EXPECT_EQ(win.y0, 0);
    EXPECT_EQ(win.y1, 9);
    // The default radius reads at most 25 x 25 values.
    const PickWindow mid = plan_pick(100, 100, 12, 400, 400);
    EXPECT_EQ(mid.width() * mid.height(), 625);

    EXPECT_THROW(plan_pick(0, 0, 12, 0, 10), Error);
    EXPECT_THROW(nearest_id(std::vector<std::uint32_t>(3), mid), Error);
}

TEST(SnapRequest, ReplyAddress) {
    SnapRequest r;
    r._sender_ip = "127.0.0.1";
    r._reply_port = 17896;
    const ReplyAddress a = snap_reply_address(r);
    EXPECT_EQ(a.ip, "127.0.0.1");
    EXPECT_EQ(a.port, 17896);
    for (std::int64_t bad : {std::int64_t{70000}, std::int64_t{-1}, std::int64_t{1} << 40}) {
        r._reply_port = bad;
        EXPECT_THROW(snap_reply_address(r), Error) << bad;
    }
}

}  // namespace
}  // namespace ovr
