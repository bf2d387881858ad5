// The control listener and the socket layer through Winsock: what differs from POSIX there (the
// receive time-out in milliseconds, WSAPoll, a datagram longer than the buffer being an error).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "control/socket.h"
#include "control/state.h"
#include "control/udp.h"
#include "tests/support/bytes.h"
#include "tests/support/wait.h"

namespace ovr {
namespace {

using namespace std::chrono_literals;

TEST(WinsockControl, ListenerAppliesDatagramsAndStopsOnQuit) {
    State state;
    std::promise<int> ready;
    auto port_future = ready.get_future();
    // Declared after `state` and `ready` because the future's destructor waits for the thread,
    // which uses both. Port 0 lets the system choose, and the callback passes the chosen port
    // back.
    auto done = std::async(std::launch::async,
                           [&] { udp_loop(0, state, [&](int port) { ready.set_value(port); }); });
    const int port = port_future.get();
    ASSERT_GT(port, 0);

    net::Socket tx = net::open_udp_socket();
    net::send_datagram_to(tx, "127.0.0.1", port,
                          test::bytes_of(R"({"type":"camera","seq":2,"camera":{"fov":20}})"));
    // Sending does not wait for the listener, so the count is polled, under the lock that guards
    // the state shared with its thread.
    EXPECT_TRUE(test::wait_until([&] {
        std::lock_guard g(state.lock);
        return state.camera_count == 1;
    }));

    // The listener wakes from its 0.25 s receive time-out to see the flag.
    const auto asked = std::chrono::steady_clock::now();
    state.quit = true;
    // Two limits: the 3 s wait ends the test if the listener does not stop, and the check below
    // then demands less than 2 s.
    ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
}

TEST(WinsockControl, LongDatagramKeepsItsFirstPart) {
    net::Socket rx = net::open_udp_socket();
    net::bind_ipv4(rx, "127.0.0.1", 0);
    net::set_receive_timeout(rx, 5.0);
    net::Socket tx = net::open_udp_socket();
    net::send_datagram_to(tx, "127.0.0.1", net::local_port(rx),
                          test::bytes_of("0123456789abcdefghij"));
    // Eight bytes for a datagram of twenty. Winsock fills the buffer and reports WSAEMSGSIZE, yet
    // the call must return a result with the first eight bytes, as a POSIX receive does.
    std::vector<std::byte> buf(8);
    auto got = net::receive_datagram(rx, buf);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 8), "01234567");
    EXPECT_EQ(got->sender_ip, "127.0.0.1");
    // `tx` was never bound by the test: its first send gave it the port that is compared here.
    EXPECT_EQ(got->sender_port, net::local_port(tx));
}

TEST(WinsockControl, StreamAcceptWaitAndReceive) {
    net::Socket listener = net::open_tcp_socket();
    net::bind_ipv4(listener, "127.0.0.1", 0);
    net::listen_on(listener, 4);
    // Without this, accepting from an empty queue would block instead of returning no connection.
    net::set_blocking(listener, false);
    EXPECT_FALSE(net::accept_connection(listener).has_value());  // nothing pending yet

    net::Socket client = net::open_tcp_socket();
    net::connect_ipv4(client, "127.0.0.1", net::local_port(listener));
    ASSERT_TRUE(net::wait_readable(listener, 5.0));
    auto conn = net::accept_connection(listener);
    ASSERT_TRUE(conn.has_value());

    // The connection is open but nothing has been sent, so the wait must run out its 50 ms and
    // report false.
    EXPECT_FALSE(net::wait_readable(*conn, 0.05));
    net::send_all(client, test::bytes_of("OCM1 hello"));
    ASSERT_TRUE(net::wait_readable(*conn, 5.0));
    std::string got;
    std::vector<std::byte> buf(64);
    // TCP keeps no message boundaries, so the ten bytes may come in several pieces. A receive of 0
    // would mean an early close, and the assertion stops the loop then.
    while (got.size() < 10) {
        const std::size_t n = net::receive_some(*conn, buf);
        ASSERT_GT(n, 0u);
        got.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    EXPECT_EQ(got, "OCM1 hello");
    client.close();
    // An orderly close also makes a socket readable, and the receive that follows returns 0 bytes.
    ASSERT_TRUE(net::wait_readable(*conn, 5.0));
    EXPECT_EQ(net::receive_some(*conn, buf), 0u);  // the peer's close
}

}  // namespace
}  // namespace ovr
