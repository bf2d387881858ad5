// Keeps a problem that repeats many times a second from flooding the log.
//
// Each kind of problem (a short text chosen by the caller, e.g. "UDP warning: invalid JSON") may
// log a few entries; the rest are counted, and once the period is over one entry says how many
// were held back. While the problem goes on, that count entry is all it logs, once per period; a
// kind quiet for a whole period starts afresh. The owner asks `admit` before logging an entry of a
// kind and calls `flush` now and then (e.g. on each receive time-out), so the count appears even
// when the problem stops. Not thread-safe: each thread keeps its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ovr {

class LogRateLimit {
  public:
    // At most `lines_per_period` entries of each kind per `period_s` seconds.
    explicit LogRateLimit(int lines_per_period = 3, double period_s = 1.0);

    // Whether an entry of `kind` may be logged at `now` (seconds on a steady clock). Counts it as
    // held back otherwise. Flushes first, so a held-back count is logged before the next entry.
    bool admit(std::string_view kind, double now);

    // Logs "{kind} ({n} more not shown)" for each kind whose period is over with entries held
    // back, and forgets kinds that have been quiet for a whole period.
    void flush(double now);

    // At most this many kinds are tracked at once; further kinds share one, "(other kinds)".
    static constexpr std::size_t MAX_KINDS = 32;

  private:
    struct Kind {
        double period_start = 0.0;
        int shown = 0;
        std::int64_t held = 0;
    };
    int lines_;
    double period_s_;
    std::map<std::string, Kind, std::less<>> kinds_;
};

// The kind of an error message for LogRateLimit: its text up to the first ':' with every run of
// digits replaced by '#', so "invalid JSON at offset 17: ..." and "... offset 3: ..." are one
// kind. At most 80 characters.
std::string message_kind(std::string_view message);

}  // namespace ovr
