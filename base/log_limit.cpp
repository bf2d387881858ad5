#include "base/log_limit.h"

#include <cctype>

#include "base/format.h"
#include "base/log.h"

namespace ovr {

namespace {
constexpr std::string_view kOtherKinds = "(other kinds)";
}

LogRateLimit::LogRateLimit(int lines_per_period, double period_s)
    : lines_(lines_per_period), period_s_(period_s) {}

bool LogRateLimit::admit(std::string_view kind, double now) {
    flush(now);
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) {
        if (kinds_.size() >= MAX_KINDS) kind = kOtherKinds;
        it = kinds_.try_emplace(std::string(kind), Kind{now, 0, 0}).first;
    }
    Kind& k = it->second;
    if (k.shown < lines_) {
        ++k.shown;
        return true;
    }
    ++k.held;
    return false;
}

void LogRateLimit::flush(double now) {
    for (auto it = kinds_.begin(); it != kinds_.end();) {
        Kind& k = it->second;
        if (now - k.period_start < period_s_) {
            ++it;
            continue;
        }
        if (k.held == 0) {
            // A whole period without being held back: forget it; it starts afresh if it recurs.
            it = kinds_.erase(it);
            continue;
        }
        log(it->first + " (" + format_count(k.held) + " more not shown)");
        // The next period starts now, with its lines already used: a steady flood gives one
        // count line per period and nothing else.
        k = Kind{now, lines_, 0};
        ++it;
    }
}

std::string message_kind(std::string_view message) {
    const std::string_view head = message.substr(0, message.find(':'));
    std::string kind;
    for (std::size_t i = 0; i < head.size() && kind.size() < 80; ++i) {
        if (std::isdigit(static_cast<unsigned char>(head[i]))) {
            if (kind.empty() || kind.back() != '#') kind.push_back('#');
        } else {
            kind.push_back(head[i]);
        }
    }
    return kind;
}

}  // namespace ovr
