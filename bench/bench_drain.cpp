// Control datagrams drained per second by the listener's loop on a loopback socket: batched
// receives with the fast JSON reader (the listener now) against one receive per datagram with
// RapidJSON's tree (the listener before), and the two mixed ways between, in alternating rounds of
// the same run. Each round queues its datagrams first (nothing competes with the drain), then
// times the loop until it has applied them all. The mix is the soak's burst: nine cameras in ten,
// the tenth one of its malformed datagrams.
//
// Also prints the decode-and-apply step alone for each reader, and how fast this thread sends
// the same datagrams (the sender's side of a burst, for comparison).
//
// Usage: bench_drain [rounds]   (default 15; the median of each way is printed)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "bench_common.h"
#include "control/socket.h"
#include "control/state.h"
#include "control/udp.h"

namespace {

using bench::Clock;
using bench::seconds_since;

constexpr int kPerRound = 2000;  // well inside the 4 MiB receive buffer

const std::string kCamera =
    R"({"type": "camera", "seq": 1, "camera": {"eye": [61.96327436929834, 42.16871258424386, )"
    R"(40.0], "target": [0, 0, 0], "up": [0, 0, 1], "perspective": true, "fov": 35.0, )"
    R"("fov_is_height": true, "vpwidth": 960, "vpheight": 640}})";
const std::vector<std::string> kMalformed = {
    R"({"type": "camera", "seq": )",
    std::string("\x00\xff\xfe garbage \x01", 14),
    "[1, 2, 3]",
    R"({"type": 5})",
    R"({"type": "camera", "seq": "x", "camera": {"eye": [1, 2]}})",
    R"({"type": "settings", "point_size": "big"})",
    R"({"type": "snap_pick", "request_id": -1, "x": "a"})",
    R"({"type": "transform", "transform": {"tx": [1]}})",
    "",
};

const std::string& datagram(int i) {
    return i % 10 == 0 ? kMalformed[static_cast<std::size_t>(i / 10) % kMalformed.size()] : kCamera;
}

std::span<const std::byte> bytes_of(const std::string& s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

struct Way {
    const char* name;
    bool batched;
    ovr::JsonReading reading;
    std::vector<double> drain_rates;
};

struct Loopback {
    ovr::net::Socket rx, tx;
    int port = 0;
    Loopback() {
        rx = ovr::net::open_udp_socket();
        ovr::net::bind_ipv4(rx, "127.0.0.1", 0);
        ovr::net::set_receive_timeout(rx, ovr::UDP_RECEIVE_TIMEOUT_S);
        ovr::net::set_receive_buffer(rx, ovr::UDP_RECEIVE_BUFFER_BYTES);
        port = ovr::net::local_port(rx);
        tx = ovr::net::open_udp_socket();
    }
};

// Queues kPerRound datagrams, then drains them the way `way` says. Returns the drain's seconds
// (negative when datagrams were lost on the way) and adds the send's seconds to `send_s`.
double round_of(Loopback& l, const Way& way, double& send_s) {
    const auto t_send = Clock::now();
    for (int i = 0; i < kPerRound; ++i)
        ovr::net::send_datagram_to(l.tx, "127.0.0.1", l.port, bytes_of(datagram(i)));
    send_s += seconds_since(t_send);

    ovr::State state;
    int received = 0;
    bool timed_out = false;
    const auto t0 = Clock::now();
    if (way.batched) {
        ovr::net::DatagramBatch batch(ovr::UDP_BATCH_DATAGRAMS, ovr::MAX_DATAGRAM_BYTES);
        ovr::receive_batches(
            state, batch,
            [&](ovr::net::DatagramBatch& b) {
                ovr::net::receive_batch(l.rx, b);
                received += static_cast<int>(b.size());
                if (b.size() == 0) timed_out = true;
                if (received >= kPerRound || timed_out) state.quit = true;
            },
            way.reading);
    } else {
        ovr::receive_batches_of_one(
            state,
            [&](std::span<std::byte> buffer) {
                auto got = ovr::net::receive_datagram(l.rx, buffer);
                received += got ? 1 : 0;
                if (!got) timed_out = true;
                if (received >= kPerRound || timed_out) state.quit = true;
                return got;
            },
            way.reading);
    }
    const double s = seconds_since(t0);
    return timed_out ? -s : s;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The decode-and-apply step alone: datagrams a second through apply_datagram.
double decode_rate(ovr::JsonReading reading) {
    ovr::State state;
    constexpr int kCount = 20000;
    const auto t0 = Clock::now();
    for (int i = 0; i < kCount; ++i) {
        try {
            ovr::apply_datagram(state, bytes_of(datagram(i)), "127.0.0.1", 40000, reading);
        } catch (const ovr::Error&) {
        }
    }
    return kCount / seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    // The loop logs the malformed datagrams' warnings (a few a second) to standard output: keep
    // them off the results.
    std::fflush(stdout);
    const int saved_stdout = ::dup(1);
    const int null_out = ::open("/dev/null", O_WRONLY);
    ::dup2(null_out, 1);

    std::vector<Way> ways = {
        {"one receive per datagram, RapidJSON tree (before)",
         false,
         ovr::JsonReading::general_only,
         {}},
        {"one receive per datagram, fast reader", false, ovr::JsonReading::fast_first, {}},
        {"batched receives, RapidJSON tree", true, ovr::JsonReading::general_only, {}},
        {"batched receives, fast reader (now)", true, ovr::JsonReading::fast_first, {}},
    };
    Loopback loopback;
    double send_s = 0.0;
    int sent = 0, lost_rounds = 0;
    for (int r = 0; r < rounds; ++r) {
        for (Way& way : ways) {
            const double s = round_of(loopback, way, send_s);
            sent += kPerRound;
            if (s < 0) {
                ++lost_rounds;
                continue;
            }
            way.drain_rates.push_back(kPerRound / s);
        }
    }
    std::vector<double> decode_tree, decode_fast;
    for (int r = 0; r < 5; ++r) {
        decode_tree.push_back(decode_rate(ovr::JsonReading::general_only));
        decode_fast.push_back(decode_rate(ovr::JsonReading::fast_first));
    }

    std::fflush(stdout);
    ::dup2(saved_stdout, 1);
    ::close(null_out);
    ::close(saved_stdout);

    std::printf(
        "bench_drain: %d rounds of %d datagrams each way (9 cameras of %zu bytes in 10, "
        "the rest malformed), medians\n",
        rounds, kPerRound, kCamera.size());
    if (lost_rounds > 0)
        std::printf("bench_drain: %d rounds lost datagrams on the way and are left out\n",
                    lost_rounds);
    for (const Way& way : ways)
        std::printf("  drained %9.0f datagrams/s  %s\n", median(way.drain_rates), way.name);
    std::printf("  ratio now / before: %.2f\n",
                median(ways[3].drain_rates) / median(ways[0].drain_rates));
    std::printf(
        "  decode and apply alone: RapidJSON tree %.0f/s, fast reader %.0f/s (ratio %.2f)\n",
        median(decode_tree), median(decode_fast), median(decode_fast) / median(decode_tree));
    std::printf("  one sending thread (sendto per datagram): %.0f datagrams/s\n", sent / send_s);
    return 0;
}
