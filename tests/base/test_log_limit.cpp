/*
 * Checks the limiter that keeps repeated messages from flooding the log, and message_kind, which
 * reduces a message to a short kind. Times are passed in as seconds, so no test waits on a clock.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "base/log_limit.h"
#include "tests/support/log_capture.h"

namespace ovr {
namespace {

TEST(LogRateLimit, AFloodShowsAFewEntriesThenOneCountPerPeriod) {
    LogRateLimit limit(3, 1.0);
    // The first second holds 10,000 entries, 3 admitted and 9,997 counted; the next adds 10,000.
    // The last 5,000 fall in the period from 2.0 to 3.0, so flush(2.4) prints nothing and
    // flush(3.0) reports them.
    std::string out = test::capture_log([&] {
        int admitted = 0;
        // 10,000 a second for 2.5 s.
        for (int i = 0; i < 25000; ++i)
            if (limit.admit("UDP warning: invalid JSON", i * 1e-4)) ++admitted;
        EXPECT_EQ(admitted, 3);
    });
    EXPECT_EQ(out,
              "[ZELVANE V3.15.9] UDP warning: invalid JSON (9,997 more not shown)\n"
              "[ZELVANE V3.15.9] UDP warning: invalid JSON (10,000 more not shown)\n");
    // The flood stops: its last count appears at the next flush after the period.
    out = test::capture_log([&] { limit.flush(2.4); });
    EXPECT_EQ(out, "");
    out = test::capture_log([&] { limit.flush(3.0); });
    EXPECT_EQ(out, "[ZELVANE V3.15.9] UDP warning: invalid JSON (5,000 more not shown)\n");
    // Quiet for a whole period: the kind starts afresh.
    out = test::capture_log([&] {
        limit.flush(4.1);
        EXPECT_TRUE(limit.admit("UDP warning: invalid JSON", 4.2));
    });
    EXPECT_EQ(out, "");
}

TEST(LogRateLimit, KindsAreCountedApartAndTheirNumberIsBounded) {
    LogRateLimit limit(1, 1.0);
    std::string out = test::capture_log([&] {
        EXPECT_TRUE(limit.admit("a", 0.0));
        EXPECT_TRUE(limit.admit("b", 0.0));
        EXPECT_FALSE(limit.admit("a", 0.1));
        // Many distinct kinds: those past the limit share one.
        int admitted = 0;
        for (int i = 0; i < 100; ++i)
            if (limit.admit("kind " + std::to_string(i), 0.2)) ++admitted;
        // "a" and "b" already take two kinds, and the +1 is the first entry of the shared kind. Of
        // the 100 entries 31 are admitted, which leaves the 69 reported below; kinds with nothing
        // held back print no count.
        EXPECT_EQ(admitted, static_cast<int>(LogRateLimit::MAX_KINDS) - 2 + 1);
        limit.flush(1.5);
    });
    EXPECT_EQ(out,
              "[ZELVANE V3.15.9] (other kinds) (69 more not shown)\n"
              "[ZELVANE V3.15.9] a (1 more not shown)\n");
}

TEST(MessageKind, DigitsAndDetailsAfterTheColonAreLeftOut) {
    // A run of digits becomes one "#", so messages that differ only in an offset or errno share a
    // kind. The last check caps a kind at 80 characters.
    EXPECT_EQ(message_kind("invalid JSON at offset 17: Invalid value."),
              "invalid JSON at offset #");
    EXPECT_EQ(message_kind("member 'point_size' is not a number: [7]"),
              "member 'point_size' is not a number");
    EXPECT_EQ(message_kind("recvfrom failed (errno 104)"), "recvfrom failed (errno #)");
    EXPECT_EQ(message_kind(std::string(200, 'x')).size(), 80u);
}

}  // namespace
}  // namespace ovr
