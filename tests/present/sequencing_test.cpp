// The presenter's sequencing without GL: when bitmap and buffers are remade, which buffer each
// frame writes and which it copies, and the statistics line's text.
#include "present/layered_presenter.h"

#include <vector>

#include <gtest/gtest.h>

namespace ovr {
namespace {

// One present at a size, and what the sequencing must decide for it.
struct Frame {
    PresentSize requested;
    bool realloc;
    int written;
    int copied;
    bool synchronous;
};

// Replays presents through the sequencing functions the way present() and resize() use them.
TEST(PresentSequencing, BuffersAlternateAndEachNewSizeIsReadWithoutLag) {
    const PresentSize A{640, 480}, B{320, 200};
    const std::vector<Frame> frames = {
        // First frame after creation: fresh pair, copy what was just written.
        {A, true, 0, 0, true},
        // Second frame: the pair is primed; copy the other buffer (the previous frame).
        {A, false, 1, 0, false},
        {A, false, 0, 1, false},
        {A, false, 1, 0, false},
        // A new size starts a fresh pair, unprimed again.
        {B, true, 0, 0, true},
        {B, false, 1, 0, false},
        // Back to A: a third reallocation.
        {A, true, 0, 0, true},
        {A, false, 1, 0, false},
        {A, false, 0, 1, false},
        // Sizes below 1 are raised to 1; {0, 0} and {1, -5} are then the same size.
        {{0, 0}, true, 0, 0, true},
        {{1, -5}, false, 1, 0, false},
    };

    PresentSize size;
    int pbo_index = 0, pbo_primed = 0, reallocs = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        const PresentSize want = present_size(f.requested.w, f.requested.h);
        const bool realloc = needs_realloc(size, want, true, true);
        EXPECT_EQ(realloc, f.realloc);
        if (realloc) {
            size = want;
            pbo_index = pbo_primed = 0;
            ++reallocs;
        }
        const int written = advance_readback(pbo_index, pbo_primed);
        EXPECT_EQ(written, f.written);
        EXPECT_EQ(buffer_to_copy(written, pbo_primed), f.copied);
        EXPECT_EQ(readback_is_synchronous(pbo_primed), f.synchronous);
        EXPECT_LE(pbo_primed, 2);
    }
    EXPECT_EQ(reallocs, 4);  // A, B, A and the raised 1 x 1
}

TEST(PresentSequencing, PrimedCountStopsAtTwo) {
    int pbo_index = 0, pbo_primed = 0;
    for (int i = 0; i < 7; ++i) advance_readback(pbo_index, pbo_primed);
    EXPECT_EQ(pbo_primed, 2);
    EXPECT_EQ(pbo_index, 1);
}

// A missing bitmap or buffer pair at an unchanged size is remade: a failed resize or a failed
// buffer allocation is retried by the next present rather than failing at that size for good.
TEST(PresentSequencing, MissingBitmapOrBuffersAreRemade) {
    const PresentSize s{100, 50};
    EXPECT_FALSE(needs_realloc(s, s, true, true));
    EXPECT_TRUE(needs_realloc(s, s, false, true));
    EXPECT_TRUE(needs_realloc(s, s, true, false));
    EXPECT_TRUE(needs_realloc({}, present_size(0, 0), false, false));
}

TEST(PresentSequencing, AlphaSamplesSpanTheBitmap) {
    using Idx = std::array<std::size_t, 5>;
    EXPECT_EQ(alpha_sample_indices(1), (Idx{0, 0, 0, 0, 0}));
    EXPECT_EQ(alpha_sample_indices(7), (Idx{0, 1, 3, 5, 6}));
    EXPECT_EQ(alpha_sample_indices(1280u * 720u), (Idx{0, 230400, 460800, 691200, 921599}));
}

TEST(PresentSequencing, StatisticsLineFormat) {
    EXPECT_EQ(present_stats_line(1, 1e6, 0.125, 2.0, {0, 255, 0, 0, 255}),
              "Layered present frames=1; fps=1000000.0; avg_mapcopy=0.12ms; avg_ULW=2.00ms; "
              "alpha_samples=[0, 255, 0, 0, 255]");
    EXPECT_EQ(present_stats_line(301, 59.96, 1.005, 12.3456, {0, 0, 0, 0, 0}),
              "Layered present frames=301; fps=60.0; avg_mapcopy=1.00ms; avg_ULW=12.35ms; "
              "alpha_samples=[0, 0, 0, 0, 0]");
}

}  // namespace
}  // namespace ovr
