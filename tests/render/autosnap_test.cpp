// The auto-snap tracker's decision over plain values, and the step around it with a real leave
// message over loopback UDP.
#include "render/autosnap.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/reply.h"
#include "control/socket.h"
#include "tests/support/log_capture.h"

namespace ovr {
namespace {

// An overlay of 200 x 100 whose top-left corner is at screen (300, 400).
const OverlayRect RECT{300, 400, 200, 100, std::nullopt};
// Goes into requests as the reply port; the decision tests only compare it and open no socket on
// it.
constexpr std::int64_t PORT = 17896;
constexpr double RADIUS = 9.0;

// Turns a pixel of the overlay into screen coordinates by adding the rectangle's corner: (15, 25)
// becomes (315, 425). Negative or too large values give points outside the overlay, which the
// leave tests rely on.
Point screen(int sx, int sy) {
    return {RECT.x + sx, RECT.y + sy};
}

// Fixes rectangle, port and radius so that a test varies just time, cursor and camera number. The
// state in vars is updated in place and carries over from one call to the next, so the order of
// calls within a test matters.
AutoSnapDecision decide(double now, std::optional<Point> cursor, AutoSnapVars& vars,
                        std::int64_t camera_seq = 0) {
    return decide_auto_snap(now, cursor, RECT, vars, PORT, RADIUS, camera_seq);
}

TEST(AutoSnapDecision, RequestCarriesCursorRadiusAndReplyAddress) {
    AutoSnapVars vars;
    const AutoSnapDecision d = decide(10.0, screen(15, 25), vars, 4);
    ASSERT_TRUE(d.request);
    EXPECT_FALSE(d.leave_request_id);
    const SnapRequest& r = *d.request;
    EXPECT_EQ(r.request_id, 1);
    EXPECT_EQ(r.x, 15.0);
    EXPECT_EQ(r.y, 25.0);
    EXPECT_EQ(r.radius_px, 9.0);
    EXPECT_EQ(r._sender_ip, "127.0.0.1");
    EXPECT_EQ(r._reply_port, PORT);
    // The counter is raised before it is used, so it holds the id last handed out and a fresh
    // state starts at 1.
    EXPECT_EQ(vars.auto_snap_seq, 1);
    EXPECT_EQ(vars.last_auto_cursor, (OverlayCursor{15, 25}));
    EXPECT_EQ(vars.last_snap_camera_seq, 4);
    EXPECT_EQ(vars.last_auto_snap, 10.0);
    EXPECT_TRUE(vars.last_cursor_inside);
}

// Inside means 0 <= sx < w and 0 <= sy < h of the overlay rectangle.
TEST(AutoSnapDecision, InsideIsHalfOpen) {
    struct Case {
        int sx, sy;
        bool inside;
    };
    const std::vector<Case> cases = {
        {0, 0, true},   {199, 99, true}, {200, 0, false}, {0, 100, false},
        {-1, 0, false}, {0, -1, false},  {100, 50, true}, {199, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sx) + ", " + std::to_string(c.sy));
        // State is fresh for each case: a cursor that was never inside has nothing to leave, so
        // the outside cases expect no leave id either.
        AutoSnapVars vars;
        const AutoSnapDecision d = decide(10.0, screen(c.sx, c.sy), vars);
        EXPECT_EQ(d.request.has_value(), c.inside);
        EXPECT_EQ(vars.last_cursor_inside, c.inside);
        EXPECT_FALSE(d.leave_request_id);
    }
}

TEST(AutoSnapDecision, StillCursorWaitsForCameraChangeAndRateLimit) {
    AutoSnapVars vars;
    ASSERT_TRUE(decide(10.0, screen(50, 50), vars, 1).request);
    // Same pixel, same camera: nothing, however long it stays.
    EXPECT_FALSE(decide(10.5, screen(50, 50), vars, 1).request);
    EXPECT_FALSE(decide(20.0, screen(50, 50), vars, 1).request);
    // A new camera sequence number asks again at once...
    const AutoSnapDecision d = decide(20.0, screen(50, 50), vars, 2);
    ASSERT_TRUE(d.request);
    EXPECT_EQ(d.request->request_id, 2);
    // ...but no sooner than 1/30 s after the last request.
    EXPECT_FALSE(decide(20.0 + 0.03, screen(50, 50), vars, 3).request);
    // The refused call at 0.03 s, short of about 0.0333, must not have stored camera 3. Had it
    // done so, this call would see an unchanged camera under a still cursor and ask nothing.
    EXPECT_TRUE(decide(20.0 + AUTO_SNAP_MIN_INTERVAL, screen(50, 50), vars, 3).request);
    EXPECT_EQ(vars.auto_snap_seq, 3);
}

TEST(AutoSnapDecision, ContinuousMotionIsLimitedToThirtyPerSecond) {
    AutoSnapVars vars;
    const double t0 = 1000.0;
    std::vector<double> times;
    // The cursor moves a pixel every millisecond, wrapping at the overlay's width to stay inside,
    // so the rate limit alone holds requests back. On a 1 ms clock the first moment past 33.3 ms
    // is 34 ms: requests fall at 0, 34, 68 and so on to 986, which makes 30.
    for (int ms = 0; ms < 1000; ++ms) {
        const double now = t0 + ms / 1000.0;
        if (decide(now, screen(ms % 200, 10), vars).request) times.push_back(now);
    }
    EXPECT_LE(times.size(), 30u);
    EXPECT_GE(times.size(), 29u);  // and it does keep asking while the cursor moves
    // The small allowance absorbs rounding when two times near 1000 are subtracted.
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], AUTO_SNAP_MIN_INTERVAL - 1e-9);
    // Refused calls use up no id.
    EXPECT_EQ(vars.auto_snap_seq, static_cast<std::int64_t>(times.size()));
}

TEST(AutoSnapDecision, LeavingSendsOneMissWithTheNextId) {
    AutoSnapVars vars;
    ASSERT_TRUE(decide(10.0, screen(10, 10), vars).request);
    ASSERT_TRUE(decide(11.0, screen(20, 10), vars).request);  // request_id 2

    // Column 200 is the first one outside. The miss draws its id from the same counter as the
    // requests, hence 3 after two of them.
    const AutoSnapDecision left = decide(12.0, screen(200, 10), vars);
    EXPECT_FALSE(left.request);
    ASSERT_TRUE(left.leave_request_id);
    EXPECT_EQ(*left.leave_request_id, 3);
    EXPECT_FALSE(vars.last_cursor_inside);

    // Staying outside, moving or not: nothing more.
    for (int i = 0; i < 5; ++i) {
        // The camera number changes here too, from 0 to 4. None of these may be stored while
        // outside, or the return to (20, 10) under camera 0 would look like a camera change and
        // ask again.
        const AutoSnapDecision d = decide(13.0 + i, screen(-5 - i, 10), vars, i);
        EXPECT_FALSE(d.request);
        EXPECT_FALSE(d.leave_request_id);
    }
    EXPECT_EQ(vars.auto_snap_seq, 3);
    // The disc's position is never reset.
    EXPECT_EQ(vars.last_auto_cursor, (OverlayCursor{20, 10}));

    // Coming back asks again with the id after the miss (returning to the very pixel of the last
    // request under the same camera would not: nothing moved).
    EXPECT_FALSE(decide(20.0, screen(20, 10), vars).request);
    const AutoSnapDecision back = decide(21.0, screen(21, 10), vars);
    ASSERT_TRUE(back.request);
    EXPECT_EQ(back.request->request_id, 4);
}

TEST(AutoSnapDecision, UnreadableCursorChangesNothing) {
    AutoSnapVars vars;
    ASSERT_TRUE(decide(10.0, screen(10, 10), vars).request);
    const AutoSnapVars before = vars;
    // Camera 9 is new, so a request or a stored number would show that the unreadable cursor had
    // been treated as a position. It does not count as leaving either.
    const AutoSnapDecision d = decide(11.0, std::nullopt, vars, 9);
    EXPECT_FALSE(d.request);
    EXPECT_FALSE(d.leave_request_id);
    EXPECT_EQ(vars.auto_snap_seq, before.auto_snap_seq);
    EXPECT_TRUE(vars.last_cursor_inside);
    EXPECT_EQ(vars.last_snap_camera_seq, before.last_snap_camera_seq);
}

// ---- The step -------------------------------------------------------------------------------

class AutoSnapStep : public ::testing::Test {
  protected:
    void SetUp() override {
        receiver_ = net::open_udp_socket();
        // Port 0 lets the system pick a free port, which is read back below as the reply port, so
        // the test cannot collide with a port already in use.
        net::bind_ipv4(receiver_, "127.0.0.1", 0);
        input_.auto_snap = true;
        input_.reply_port = net::local_port(receiver_);
    }

    // Runs one tracker step with a readable cursor and a real UDP send. A request comes back as
    // the return value, while a leave goes through the send callback to the receiver and returns
    // nothing.
    std::optional<SnapRequest> step(double now, Point cursor) {
        return run_auto_snap_tracker(
            now, input_, RECT, vars_, visual_, [cursor] { return std::optional<Point>(cursor); },
            [](const SnapResult& r, const ReplyAddress& to) {
                send_datagram(to.ip, to.port, encode_snap_result(r));
            });
    }

    // The next datagram on the receiver, or "" after two seconds.
    std::string receive() {
        std::array<std::byte, 512> buf{};
        // The time limit turns a lost message into a failed comparison with "" instead of a test
        // that hangs.
        if (!net::wait_readable(receiver_, 2.0)) return "";
        const auto info = net::receive_datagram(receiver_, buf);
        if (!info) return "";
        return std::string(reinterpret_cast<const char*>(buf.data()), info->size);
    }

    net::Socket receiver_;
    AutoSnapInput input_;
    AutoSnapVars vars_;
    SnapVisual visual_;
};

TEST_F(AutoSnapStep, RunsOnlyWithAutoSnapOnAndNoPendingRequest) {
    input_.auto_snap = false;
    EXPECT_FALSE(step(10.0, screen(5, 5)));
    input_.auto_snap = true;
    input_.request_pending = true;
    EXPECT_FALSE(step(10.0, screen(5, 5)));
    // Neither blocked step may touch the state: the same cursor at the same time must still count
    // as new once the block is lifted.
    EXPECT_EQ(vars_.auto_snap_seq, 0);
    input_.request_pending = false;
    EXPECT_TRUE(step(10.0, screen(5, 5)));
}

TEST_F(AutoSnapStep, LeaveClearsTheMarkerAndSendsTheMiss) {
    ASSERT_TRUE(step(10.0, screen(5, 5)));
    // Plants a marker as if a pick had hit, so that clearing it can be observed.
    visual_.point = std::array<float, 3>{1.0f, 2.0f, 3.0f};
    visual_.index = 7;
    EXPECT_FALSE(step(11.0, screen(-1, 5)));
    EXPECT_FALSE(visual_.point);
    EXPECT_EQ(visual_.index, -1);
    EXPECT_EQ(receive(), R"({"type": "snap_result", "request_id": 2, "hit": false})");
}

TEST_F(AutoSnapStep, FailedLeaveIsRetriedWithANewId) {
    ASSERT_TRUE(step(10.0, screen(5, 5)));
    const std::int64_t good_port = input_.reply_port;
    input_.reply_port = 70000;  // no such port: the send fails

    // Starts as true so that the false expected below can only come from the step having run and
    // returned.
    bool requested = true;
    const std::string log_text =
        test::capture_log([&] { requested = step(11.0, screen(-1, 5)).has_value(); });
    EXPECT_FALSE(requested);
    EXPECT_NE(log_text.find("Auto snap cursor warning: "), std::string::npos) << log_text;
    // After a failed send the cursor still counts as inside, so the next step outside sees a leave
    // again. Id 2 stays spent, and the retry therefore carries 3.
    EXPECT_TRUE(vars_.last_cursor_inside);
    EXPECT_EQ(vars_.auto_snap_seq, 2);

    input_.reply_port = good_port;
    EXPECT_FALSE(step(12.0, screen(-1, 5)));
    EXPECT_EQ(receive(), R"({"type": "snap_result", "request_id": 3, "hit": false})");
    EXPECT_FALSE(vars_.last_cursor_inside);

    // Sent once: staying outside sends nothing further.
    EXPECT_FALSE(step(13.0, screen(-2, 5)));
    // Silence can only be shown by waiting, so a passing run spends the whole 0.2 s here.
    EXPECT_FALSE(net::wait_readable(receiver_, 0.2));
}

// Maps x to 2x/w - 1 and y to 1 - 2y/h, flipping y because pixels count downwards: (150, 75) in
// 200 x 100 gives 1.5 - 1 = 0.5 and 1 - 1.5 = -0.5.
TEST(HoleNdc, MapsOverlayPixelsToNormalisedDeviceCoordinates) {
    EXPECT_EQ(hole_ndc(0, 0, 200, 100), (std::array<float, 2>{-1.0f, 1.0f}));
    EXPECT_EQ(hole_ndc(100, 50, 200, 100), (std::array<float, 2>{0.0f, 0.0f}));
    EXPECT_EQ(hole_ndc(150, 75, 200, 100), (std::array<float, 2>{0.5f, -0.5f}));
    EXPECT_EQ(hole_ndc(0, 0, 0, 0), (std::array<float, 2>{-1.0f, 1.0f}));  // sizes floored at 1
}

}  // namespace
}  // namespace ovr
