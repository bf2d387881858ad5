// The two listener threads on real loopback sockets (port 0, readiness via the ready callback).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "control/occluder.h"
#include "control/socket.h"
#include "control/state.h"
#include "control/udp.h"
#include "tests/support/bytes.h"
#include "tests/support/heap_meter.h"
#include "tests/support/log_capture.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/wait.h"

namespace ovr {
namespace {

using namespace std::chrono_literals;

// A listener thread body run with std::async; `port` is what its ready callback reported.
struct Running {
    std::future<void> done;
    int port = 0;
    bool ended_within(std::chrono::milliseconds t) {
        return done.wait_for(t) == std::future_status::ready;
    }
};

template <class Body>
Running start(Body body) {
    auto ready = std::make_shared<std::promise<int>>();
    Running r;
    auto port = ready->get_future();
    r.done = std::async(std::launch::async,
                        [body, ready] { body([ready](int p) { ready->set_value(p); }); });
    r.port = port.get();
    return r;
}

class Listeners : public ::testing::Test {
  protected:
    void TearDown() override {
        state.quit = true;  // every loop notices within its time-out; the futures then join
        for (auto& r : running) EXPECT_TRUE(r.ended_within(3s));
    }
    Running& udp() {
        running.push_back(start([this](ListenerReady ready) { udp_loop(0, state, ready); }));
        return running.back();
    }
    Running& tcp(OccluderLimits limits = {}) {
        running.push_back(start(
            [this, limits](OccluderReady ready) { occluder_tcp_loop(0, state, ready, limits); }));
        return running.back();
    }
    // A field of State, or of the part it shares with Snapshot.
    template <class T, class Owner>
    T read(T Owner::*field) {
        std::lock_guard g(state.lock);
        return state.*field;
    }

    test::LogCapture log;
    State state;
    std::deque<Running> running;  // references stay valid as listeners are added
};

std::vector<std::byte> ocr2_one_chunk(std::uint64_t key, std::uint32_t floats,
                                      std::string_view magic = "OCR2") {
    std::vector<std::byte> m(8 + 4 + 12 + std::size_t{floats} * 4);
    const std::uint32_t byte_count = static_cast<std::uint32_t>(m.size() - 8);
    const std::uint32_t one = 1;
    std::memcpy(m.data(), magic.data(), 4);
    std::memcpy(m.data() + 4, &byte_count, 4);
    std::memcpy(m.data() + 8, &one, 4);
    std::memcpy(m.data() + 12, &key, 8);
    std::memcpy(m.data() + 20, &floats, 4);
    for (std::uint32_t i = 0; i < floats; ++i) {
        const float f = static_cast<float>(i);
        std::memcpy(m.data() + 24 + std::size_t{i} * 4, &f, 4);
    }
    return m;
}

net::Socket tcp_client(int port) {
    net::Socket s = net::open_tcp_socket();
    net::connect_ipv4(s, "127.0.0.1", port);
    return s;
}

void tcp_send_message(int port, std::span<const std::byte> bytes) {
    net::Socket s = tcp_client(port);
    net::send_all(s, bytes);
}

TEST_F(Listeners, UdpAppliesDatagramsWarnsOnBadOnesAndEndsOnQuit) {
    Running& l = udp();
    ASSERT_GT(l.port, 0);
    EXPECT_EQ(log.count("] UDP listening on 127.0.0.1:" + std::to_string(l.port) + "\n"), 1u);

    net::Socket client = net::open_udp_socket();
    net::bind_ipv4(client, "127.0.0.1", 0);
    const auto send = [&](std::string_view text) {
        net::send_datagram_to(client, "127.0.0.1", l.port, test::bytes_of(text));
    };

    send(R"({"type":"camera","seq":2,"camera":{"fov":20}})");
    ASSERT_TRUE(test::wait_until([&] { return read(&State::camera_count) == 1; }));
    send("not json");
    send(R"({"type":"settings","point_size":[7]})");
    send(R"({"type":"settings","point_size":7})");
    ASSERT_TRUE(test::wait_until([&] { return read(&State::point_size) == 7.0; }));
    EXPECT_EQ(log.count("] UDP warning: "), 2u) << log.text();
    EXPECT_EQ(log.count("] UDP warning: invalid JSON at offset 1: Invalid value.\n"), 1u)
        << log.text();
    EXPECT_EQ(log.count("] UDP warning: member 'point_size' is not a number: [7]\n"), 1u)
        << log.text();

    send(R"({"type":"snap_pick","request_id":5,"x":1,"y":2})");
    ASSERT_TRUE(test::wait_until([&] { return read(&State::pending_snap).has_value(); }));
    const SnapRequest req = *read(&State::pending_snap);
    EXPECT_EQ(req._sender_ip, "127.0.0.1");
    EXPECT_EQ(req._reply_port, net::local_port(client));

    send(R"({"type":"quit"})");
    EXPECT_TRUE(l.ended_within(2s)) << "the listener leaves its loop after the quit datagram";
    EXPECT_TRUE(state.quit.load());
}

// The OS's cap on a socket's receive buffer (net.core.rmem_max), or 0 when it cannot be read.
long receive_buffer_cap() {
    std::ifstream in("/proc/sys/net/core/rmem_max");
    long cap = 0;
    in >> cap;
    return cap;
}

TEST_F(Listeners, APickSentAfterABurstIsQueuedWhileTheListenerIsBusy) {
    // 3,000 cameras take about 2.5 MB of buffer (the kernel counts about 830 bytes for each small
    // datagram): far more than the default buffer holds, within the one the listener asks for.
    if (receive_buffer_cap() < 2 * 1024 * 1024)
        GTEST_SKIP() << "net.core.rmem_max is below 2 MB: the OS caps the control socket's buffer";
    Running& l = udp();
    net::Socket client = net::open_udp_socket();
    const std::string camera =
        R"({"type": "camera", "seq": 1, "camera": {"eye": [61.2, 43.3, 40.0], "target": [0, 0, 0],)"
        R"( "up": [0, 0, 1], "perspective": true, "fov": 35.0, "vpwidth": 960, "vpheight": 640}})";
    {
        // The listener blocks on the state's lock at its first datagram; the rest wait in the
        // socket.
        std::unique_lock busy(state.lock);
        for (int i = 0; i < 3000; ++i)
            net::send_datagram_to(client, "127.0.0.1", l.port, test::bytes_of(camera));
        net::send_datagram_to(
            client, "127.0.0.1", l.port,
            test::bytes_of(R"({"type":"snap_pick","request_id":77,"x":1,"y":2})"));
    }
    ASSERT_TRUE(test::wait_until([&] { return read(&State::pending_snap).has_value(); }))
        << "the pick after the burst was lost; cameras applied: " << read(&State::camera_count);
    EXPECT_EQ(read(&State::pending_snap)->request_id, 77);
    EXPECT_EQ(read(&State::camera_count), 3000);
}

TEST(DatagramBatch, TakesWhatIsQueuedInOrderCutToItsSlotsAndIsEmptyAfterATimeOut) {
    net::Socket rx = net::open_udp_socket();
    net::bind_ipv4(rx, "127.0.0.1", 0);
    net::set_receive_timeout(rx, 0.2);
    net::Socket tx = net::open_udp_socket();
    net::bind_ipv4(tx, "127.0.0.1", 0);
    const std::vector<std::string> sent = {"first", "", "0123456789abcdefghij", "last"};
    for (const std::string& d : sent)
        net::send_datagram_to(tx, "127.0.0.1", net::local_port(rx), test::bytes_of(d));

    // Three slots of 8 bytes: the fourth datagram waits for the next batch.
    net::DatagramBatch batch(3, 8);
    net::receive_batch(rx, batch);
    ASSERT_EQ(batch.size(), 3u);
    const std::vector<std::string> expected = {"first", "", "01234567"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(batch.bytes(i).data()),
                              batch.bytes(i).size()),
                  expected[i]);
        EXPECT_EQ(batch.info(i).sender_ip, "127.0.0.1");
        EXPECT_EQ(batch.info(i).sender_port, net::local_port(tx));
    }
    net::receive_batch(rx, batch);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch.info(0).size, 4u);
    net::receive_batch(rx, batch);
    EXPECT_EQ(batch.size(), 0u);
}

TEST_F(Listeners, ABatchIsAppliedInOrderWithItsWarningsAndEndsAtQuit) {
    const std::vector<std::string> datagrams = {
        R"({"type":"settings","point_size":5})", "{bad", R"({"type":"camera","seq":3})",
        R"({"type":"quit"})", R"({"type":"settings","point_size":7})"};
    int batches = 0;
    Running r = start([&](ListenerReady ready) {
        ready(1);
        net::DatagramBatch batch(8, 64);
        receive_batches(state, batch, [&](net::DatagramBatch& b) {
            ++batches;
            for (std::size_t i = 0; i < datagrams.size(); ++i) {
                std::memcpy(b.slot(i).data(), datagrams[i].data(), datagrams[i].size());
                b.info(i) = net::DatagramInfo{datagrams[i].size(), "127.0.0.1", 5000};
            }
            b.set_size(datagrams.size());
        });
    });
    ASSERT_TRUE(r.ended_within(5s));
    EXPECT_EQ(batches, 1);
    EXPECT_TRUE(state.quit.load());
    EXPECT_EQ(read(&State::point_size), 5.0);  // the one after the quit is not applied
    EXPECT_EQ(read(&State::camera_count), 1);
    const std::string text = log.text();
    // The warning between the two good datagrams, in their order.
    const auto warning = text.find("] UDP warning: invalid JSON at offset 1: ");
    const auto camera = text.find("] FIRST CAMERA PACKET: None");
    ASSERT_NE(warning, std::string::npos) << text;
    ASSERT_NE(camera, std::string::npos) << text;
    EXPECT_LT(warning, camera);
}

// The numbers in "{prefix} (N more not shown)" lines, summed.
std::int64_t held_back(const std::string& text, const std::string& prefix) {
    std::int64_t sum = 0;
    const std::string key = prefix + " (";
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        std::string digits;
        for (std::size_t i = at + key.size(); i < text.size() && text[i] != ' '; ++i)
            if (text[i] != ',') digits.push_back(text[i]);
        sum += std::stoll(digits);
    }
    return sum;
}

TEST_F(Listeners, AFloodOfBadDatagramsIsLoggedAtABoundedRateWithTheCountHeldBack) {
    // 100,000 bad datagrams as fast as the loop takes them, then a good one.
    constexpr int kBad = 100000;
    int served = 0;
    const std::string bad = "{not json", good = R"({"type":"settings","point_size":9})";
    Running r = start([&](ListenerReady ready) {
        ready(1);
        receive_batches_of_one(
            state, [&](std::span<std::byte> buffer) -> std::optional<net::DatagramInfo> {
                if (served > kBad) return std::nullopt;  // a time-out
                const std::string& text = served++ < kBad ? bad : good;
                std::memcpy(buffer.data(), text.data(), text.size());
                return net::DatagramInfo{text.size(), "127.0.0.1", 5000};
            });
    });
    // The bound only keeps a broken loop from hanging the run (the sanitizer build under load
    // takes minutes); the loop is told to end before anything is asserted, since `r` waits for it.
    const bool applied = test::wait_until([&] { return read(&State::point_size) == 9.0; }, 240s);
    state.quit = true;
    ASSERT_TRUE(applied);
    ASSERT_TRUE(r.ended_within(10s));
    const std::string text = log.text();
    const std::string shown = "] UDP warning: invalid JSON at offset 1: ";
    EXPECT_EQ(log.count(shown), 3u) << text.substr(0, 2000);
    // Nothing is lost from the account: the rest is counted, on a line a second at most.
    EXPECT_EQ(held_back(text, "] UDP warning: invalid JSON at offset #"), kBad - 3);
    EXPECT_LE(log.count("more not shown)"), 60u);
}

TEST_F(Listeners, ARepeatingReceiveErrorIsWaitedOutAndLoggedOnceASecond) {
    std::atomic<int> calls = 0;
    const auto started = std::chrono::steady_clock::now();
    Running r = start([&](ListenerReady ready) {
        ready(1);
        receive_batches_of_one(state,
                               [&](std::span<std::byte>) -> std::optional<net::DatagramInfo> {
                                   ++calls;
                                   throw Error("recvfrom: Connection reset by peer");
                               });
    });
    // The waits after each error: 10, 20, 40, 80, 160, then 250 ms each.
    const bool waited = test::wait_until([&] { return calls >= 8; }, 30s);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.quit = true;  // before any assertion: `r` waits for the loop
    ASSERT_TRUE(waited);
    EXPECT_GE(elapsed, 0.01 + 0.02 + 0.04 + 0.08 + 0.16 + 0.25 + 0.25);
    ASSERT_TRUE(r.ended_within(10s));
    const std::string text = log.text();
    EXPECT_EQ(log.count("] UDP warning: recvfrom: Connection reset by peer\n"), 1u) << text;
    EXPECT_EQ(held_back(text, "] UDP warning: recvfrom"), calls - 1) << text;
}

TEST_F(Listeners, BindFailuresAreLoggedAndEndTheListener) {
    net::Socket udp_taken = net::open_udp_socket();
    net::bind_ipv4(udp_taken, "127.0.0.1", 0);
    const int udp_port = net::local_port(udp_taken);
    Running u = start([&](ListenerReady ready) { udp_loop(udp_port, state, ready); });
    EXPECT_EQ(u.port, 0);
    EXPECT_TRUE(u.ended_within(2s));
    EXPECT_EQ(log.count("] UDP listener failure: bind 127.0.0.1:" + std::to_string(udp_port) +
                        ": Address already in use\n"),
              1u)
        << log.text();

    net::Socket tcp_taken = net::open_tcp_socket();
    net::bind_ipv4(tcp_taken, "127.0.0.1", 0);
    net::listen_on(tcp_taken, 1);
    const int tcp_port = net::local_port(tcp_taken);
    Running t = start([&](OccluderReady ready) { occluder_tcp_loop(tcp_port, state, ready); });
    EXPECT_EQ(t.port, 0);
    EXPECT_TRUE(t.ended_within(2s));
    EXPECT_EQ(log.count("] Direct occluder listener failure: bind 127.0.0.1:" +
                        std::to_string(tcp_port) + ": Address already in use\n"),
              1u)
        << log.text();
}

TEST_F(Listeners, OccluderMessagesAreMergedAndLogged) {
    Running& l = tcp();
    EXPECT_EQ(
        log.count("] Direct occluder TCP listening on 127.0.0.1:" + std::to_string(l.port) + "\n"),
        1u);

    // 900,000 floats (3.6 MB) arrive in several 1 MiB reads.
    tcp_send_message(l.port, ocr2_one_chunk(7, 900000));
    ASSERT_TRUE(test::wait_until([&] { return read(&State::occluder_revision) == 1; }));
    tcp_send_message(l.port, ocr2_one_chunk(8, 0, "OCU2"));
    ASSERT_TRUE(test::wait_until([&] { return read(&State::occluder_revision) == 2; }));
    // The line is logged just after the revision rises, outside the lock: wait for it.
    EXPECT_TRUE(test::wait_until([&] {
        return log.count("] Occluder PATCH: 1 chunks / 0 changed triangles, revision=2\n") == 1u;
    })) << log.text();
    EXPECT_EQ(log.count("] Occluder RESET: 1 chunks / 100,000 changed triangles, revision=1\n"), 1u)
        << log.text();
    {
        const Snapshot snap = take_snapshot(state);
        ASSERT_TRUE(snap.occluder_packet);
        EXPECT_EQ(snap.occluder_packet->mode, OccluderMode::reset);
        const auto& big = *snap.occluder_packet->chunks.at(7);
        ASSERT_EQ(big.size(), 900000u);
        EXPECT_EQ(big.back(), 899999.0f);
        EXPECT_TRUE(snap.occluder_packet->chunks.at(8)->empty());
    }

    std::vector<std::byte> legacy(8 + 36 * 4);
    std::memcpy(legacy.data(), "OCM1", 4);
    const std::uint32_t n = 36 * 4;
    std::memcpy(legacy.data() + 4, &n, 4);
    tcp_send_message(l.port, legacy);
    ASSERT_TRUE(test::wait_until([&] { return read(&State::occluder_revision) == 3; }));
    EXPECT_TRUE(test::wait_until([&] {
        return log.count("] Legacy occluder received: 4 triangles\n") == 1u;
    })) << log.text();

    // Failures: logged with the trace; State unchanged; the listener goes on.
    tcp_send_message(l.port, ocr2_one_chunk(1, 9, "ABCD"));
    auto cut = ocr2_one_chunk(1, 9);
    cut.resize(20);
    tcp_send_message(l.port, cut);
    ASSERT_TRUE(test::wait_until([&] {
        return log.count("] Direct occluder receive failure\n") == 2;
    })) << log.text();
    // Each trace is its own log entry, written just after its failure line.
    EXPECT_TRUE(test::wait_until([&] {
        return log.count("bad occluder magic: b'ABCD'") == 1u &&
               log.count("socket closed while receiving occluder") == 1u;
    })) << log.text();
    EXPECT_EQ(read(&State::occluder_revision), 3);
    tcp_send_message(l.port, ocr2_one_chunk(2, 9, "OCU2"));
    ASSERT_TRUE(test::wait_until([&] { return read(&State::occluder_revision) == 4; }));
}

TEST_F(Listeners, StalledPeerIsDroppedAndTheNextMessageGetsThrough) {
    OccluderLimits limits;
    limits.idle_timeout_s = 0.3;
    Running& l = tcp(limits);
    net::Socket stalled = tcp_client(l.port);
    net::send_all(stalled, test::bytes_of("OCR"));   // part of a header, then nothing
    tcp_send_message(l.port, ocr2_one_chunk(1, 9));  // waits in the backlog meanwhile
    ASSERT_TRUE(test::wait_until([&] { return read(&State::occluder_revision) == 1; }))
        << log.text();
    EXPECT_TRUE(test::wait_until([&] {
        return log.count("occluder peer sent nothing for 0.3 s") == 1u;
    })) << log.text();
    EXPECT_EQ(log.count("] Direct occluder receive failure\n"), 1u);
}

TEST_F(Listeners, QuitEndsTheOccluderLoopInTheMiddleOfAMessageWithoutAWord) {
    Running& l = tcp();  // a peer may stay silent for 10 s before it is dropped
    net::Socket stalled = tcp_client(l.port);
    net::send_all(stalled, test::bytes_of("OCR2"));
    // Once the listener is reading this message, the renderer ends.
    ASSERT_TRUE(
        test::wait_until([&] { return test::server_read_all(l.port, net::local_port(stalled)); }));
    state.quit = true;
    EXPECT_TRUE(l.ended_within(5s)) << "the quit is noticed while the message is awaited";
    EXPECT_EQ(log.count("receive"), 0u) << log.text();
    EXPECT_EQ(read(&State::occluder_revision), 0);
}

TEST_F(Listeners, TricklingPeerIsCutAtTheMessageDeadline) {
    OccluderLimits limits;
    limits.idle_timeout_s = 0.5;
    limits.message_timeout_s = 1.0;
    Running& l = tcp(limits);
    net::Socket trickle = tcp_client(l.port);
    const auto message = ocr2_one_chunk(1, 900);
    const auto start_time = std::chrono::steady_clock::now();
    bool cut = false;
    // One byte every 50 ms: never idle for 0.5 s, so only the overall deadline can end it.
    for (std::size_t i = 0;
         i < message.size() && std::chrono::steady_clock::now() - start_time < 5s; ++i) {
        try {
            net::send_all(trickle, std::span(message).subspan(i, 1));
        } catch (const std::exception&) {
            cut = true;  // the listener closed the connection
            break;
        }
        if (log.count("occluder message not complete within 1.0 s") == 1) {
            cut = true;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(cut);
    ASSERT_TRUE(test::wait_until([&] {
        return log.count("occluder message not complete within 1.0 s") == 1;
    })) << log.text();
    EXPECT_EQ(read(&State::occluder_revision), 0);
}

TEST_F(Listeners, HugePayloadHeadersAllocateOnlyWhatArrives) {
    std::vector<std::byte> header(8 + 10);
    std::memcpy(header.data(), "OCR2", 4);
    const std::uint32_t huge = 0xFFFFFFFF;
    std::memcpy(header.data() + 4, &huge, 4);

    // Over the default 1 GiB limit: refused right after the header.
    Running& refusing = tcp();
    tcp_send_message(refusing.port, header);
    ASSERT_TRUE(test::wait_until([&] {
        return log.count("occluder payload of 4294967295 bytes exceeds the 1 GiB limit") == 1;
    })) << log.text();

    // With the limit lifted, the buffer still grows only with the 10 bytes that came.
    if (!test::heap_is_counted()) GTEST_SKIP() << "this build does not count the heap";
    OccluderLimits lifted;
    lifted.max_payload_bytes = std::uint64_t{1} << 32;
    Running& accepting = tcp(lifted);
    bool closed = false;
    const std::size_t peak = test::peak_heap_of([&] {
        tcp_send_message(accepting.port, header);
        closed = test::wait_until(
            [&] { return log.count("socket closed while receiving occluder") == 1; });
    });
    ASSERT_TRUE(closed) << log.text();
    // The buffer grows a read piece at a time (the old one is freed once the next holds its
    // bytes); a 4 GiB reserve would count here though never written.
    EXPECT_LT(peak, 4 * OCCLUDER_RECV_PIECE) << "the heap grew by " << peak << " bytes";
    EXPECT_EQ(read(&State::occluder_revision), 0);
}

TEST_F(Listeners, QuitEndsBothLoopsWhileTheyWait) {
    // Both are waiting (their ready callbacks came), with their 0.25 s and 0.5 s time-outs. The
    // bound below only keeps a broken loop from hanging the run: how soon they end on a loaded
    // machine is not what is tested, that they end is.
    Running& u = udp();
    Running& t = tcp();
    state.quit = true;
    EXPECT_TRUE(u.ended_within(30s));
    EXPECT_TRUE(t.ended_within(30s));
}

}  // namespace
}  // namespace ovr
