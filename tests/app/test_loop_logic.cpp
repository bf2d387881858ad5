#include <gtest/gtest.h>

#include <vector>

#include "app/camera_log.h"
#include "app/pacing.h"

namespace ovr {
namespace {

TEST(Pacing, FramesAreDueOncePerIntervalOrAtOnceForASnapFrame) {
    struct Case {
        double elapsed;
        bool snap, can_draw, changed;
        bool due;
        double pre_sleep;
    };
    const double dt = TARGET_PRESENT_DT;
    const Case cases[] = {
        {dt, false, true, false, true, 0.0},            // the interval has passed
        {dt - 0.010, false, true, false, false, 0.0},   // idle: no new content, no pre-sleep
        {dt - 0.010, false, true, true, false, 0.002},  // new content waits: at most 2 ms
        {dt - 0.001, false, true, true, false, 0.001},  // ... or what is left of the interval
        {0.0, true, true, true, true, 0.0},             // a snap frame is drawn at once
        {dt - 0.010, false, false, true, false, 0.0},   // nothing to draw: no pre-sleep
        {1e9, false, true, false, true, 0.0},           // first frame (last present at 0)
    };
    for (const auto& c : cases) {
        PacingInput in{c.elapsed, c.snap, c.can_draw, c.changed};
        EXPECT_EQ(frame_due(in), c.due) << c.elapsed;
        EXPECT_NEAR(pre_sleep_seconds(in), c.pre_sleep, 1e-12) << c.elapsed;
    }
}

// The main loop's use of the pacing, on a simulated clock: new content in every iteration (a
// camera stream faster than the screen), 4 ms to draw a frame, and sleeps that last 60 us longer
// than asked, as the OS's timer slack makes them.
TEST(Pacing, AContinuousCameraStreamIsDrawnAtSixtyFramesASecond) {
    constexpr double kSlack = 60e-6;
    double t = 0.0, last_present = -1.0;
    std::vector<double> frames;
    while (t < 2.0) {
        PacingInput in;
        in.can_draw = true;
        in.content_changed = true;
        in.elapsed = t - last_present;
        if (const double wait = pre_sleep_seconds(in); wait > 0) t += wait + kSlack;
        in.elapsed = t - last_present;
        if (frame_due(in)) {
            frames.push_back(t);
            last_present = t;
            t += 0.004;
        } else {
            t += IDLE_SLEEP_S + kSlack;
        }
    }
    // 60 a second, never faster: no two frames closer than a 60th of a second.
    EXPECT_GE(frames.size(), 118u);
    EXPECT_LE(frames.size(), 120u);
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_GE(frames[i] - frames[i - 1], 1.0 / 60.0 - 1e-9) << i;
    // And the new content waits at most about a millisecond past its slot.
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_LE(frames[i] - frames[i - 1], 1.0 / 60.0 + 0.0011) << i;
}

TEST(CameraLog, HeldRecordsAreWrittenAsReceivedAndEmptyOnesCountAsNone) {
    EXPECT_EQ(camera_log_line(3, std::nullopt),
              "No SketchUp camera packet yet -> using fallback auto-fit camera");
    EXPECT_EQ(camera_log_line(3, Json::object({})),
              "No SketchUp camera packet yet -> using fallback auto-fit camera");
    const Json cam = Json::parse(
        R"({"eye": [1, 2.5, -3], "target": [0, 0, 0], "perspective": false, "vpwidth": 800})");
    EXPECT_EQ(camera_log_line(7, cam),
              "Camera packets=7; perspective=False; vp=800xNone; eye=[1, 2.5, -3]; "
              "target=[0, 0, 0]");
    EXPECT_EQ(camera_log_line(1, Json::parse(R"({"up": [0, 0, 1]})")),
              "Camera packets=1; perspective=None; vp=NonexNone; eye=None; target=None");
}

}  // namespace
}  // namespace ovr
