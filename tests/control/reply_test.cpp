// The snap_result text and its one-shot UDP send.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "control/json.h"
#include "control/reply.h"
#include "control/socket.h"

namespace ovr {
namespace {

// Every hit built here carries request_id 4, so the expected strings below share that number. The
// cursor arguments are doubles, which is why a literal 120 must come out as 120.0.
SnapResult hit(std::array<double, 3> p, std::int64_t index, double cx, double cy) {
    SnapResult r;
    r.request_id = 4;
    r.hit = true;
    r.point = p;
    r.index = index;
    r.cursor_x = cx;
    r.cursor_y = cy;
    return r;
}

// The text is compared byte for byte, so key order, spacing and number format all count. A miss
// ends after "hit": the point, index and cursor keys appear for a hit only.
TEST(SnapResultText, ExactStrings) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        SnapResult result;
        const char* text;
    };
    // The doubles sit on both sides of the switch to exponent form: 0.0001 stays plain but 1e-05
    // does not, and 9999999999999998.0 stays plain but 1e16 becomes 1e+16. Exponents have a sign
    // and at least two digits, so -3.0e-7 gives -3e-07.
    const Case cases[] = {
        {SnapResult{3, false}, R"({"type": "snap_result", "request_id": 3, "hit": false})"},
        {SnapResult{-7, false}, R"({"type": "snap_result", "request_id": -7, "hit": false})"},
        {hit({1.5, 0.0, -2.0}, 17, 120, 80),
         R"({"type": "snap_result", "request_id": 4, "hit": true, "point": [1.5, 0.0, -2.0], "index": 17, "cursor_x": 120.0, "cursor_y": 80.0})"},
        {hit({12.0, 1e-05, 1e16}, 0, -50, 0),
         R"({"type": "snap_result", "request_id": 4, "hit": true, "point": [12.0, 1e-05, 1e+16], "index": 0, "cursor_x": -50.0, "cursor_y": 0.0})"},
        {hit({0.0001, 9999999999999998.0, -0.0}, 1, 0.5, 1.5e300),
         R"({"type": "snap_result", "request_id": 4, "hit": true, "point": [0.0001, 9999999999999998.0, -0.0], "index": 1, "cursor_x": 0.5, "cursor_y": 1.5e+300})"},
        // A single-precision result is sent as its exact value, not re-rounded.
        {hit({static_cast<double>(0.1f), 123456.789, -3.0e-7}, 2, 1, 2),
         R"({"type": "snap_result", "request_id": 4, "hit": true, "point": [0.10000000149011612, 123456.789, -3e-07], "index": 2, "cursor_x": 1.0, "cursor_y": 2.0})"},
        {hit({nan, inf, -inf}, 3, 1, 2),
         R"({"type": "snap_result", "request_id": 4, "hit": true, "point": [NaN, Infinity, -Infinity], "index": 3, "cursor_x": 1.0, "cursor_y": 2.0})"},
    };
    for (const auto& c : cases) {
        const std::string text = encode_snap_result(c.result);
        EXPECT_EQ(text, c.text);
        // Strict JSON has no NaN or Infinity, so this also pins that Json::parse accepts them.
        EXPECT_NO_THROW(Json::parse(text)) << text;
    }
}

// A code point above U+FFFF needs a surrogate pair: U+1D11E less 0x10000 is 0xD11E, whose upper
// bits give d834 and lower ten bits dd1e.
TEST(SnapResultText, NonAsciiIsEscaped) {
    EXPECT_EQ(json_quote_ascii("snap_result"), "\"snap_result\"");
    EXPECT_EQ(json_quote_ascii("a\"b\\c\n\x01\x7f"), R"("a\"b\\c\n\u0001\u007f")");
    EXPECT_EQ(json_quote_ascii("caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e"),
              R"("caf\u00e9 \u20ac \ud834\udd1e")");
    // In order: a byte UTF-8 never uses, a lead byte cut short, an overlong NUL, an encoded
    // surrogate, and a value above U+10FFFF.
    for (const char* bad : {"\xff", "\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(json_quote_ascii(bad), Error);
    }
}

TEST(SendDatagram, OneDatagramArrivesFromAFreshSocket) {
    // The receiver is bound before anything is sent, so both datagrams wait in its queue. Port 0
    // lets the system choose, and the timeout keeps a lost datagram from hanging the test.
    net::Socket rx = net::open_udp_socket();
    net::bind_ipv4(rx, "127.0.0.1", 0);
    net::set_receive_timeout(rx, 5.0);
    const int port = net::local_port(rx);

    const std::string text = encode_snap_result(SnapResult{3, false});
    send_datagram("127.0.0.1", port, text);
    send_datagram("127.0.0.1", port, "second");

    std::vector<std::byte> buf(65535);
    auto first = net::receive_datagram(rx, buf);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), first->size), text);
    EXPECT_EQ(first->sender_ip, "127.0.0.1");
    // This overwrites the same buffer, so the first text had to be checked before it, and only the
    // returned size marks where the new text ends.
    auto second = net::receive_datagram(rx, buf);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), second->size), "second");
    // A new socket per send: the two came from different source ports.
    EXPECT_NE(first->sender_port, second->sender_port);
}

TEST(SendDatagram, BadDestinationsThrowWithAReason) {
    // Cut to 16 bits, 70000 would become 4464 and -1 would become 65535, so both must be refused,
    // not wrapped. A host name is refused too.
    EXPECT_THROW(send_datagram("127.0.0.1", 70000, "x"), Error);
    EXPECT_THROW(send_datagram("127.0.0.1", -1, "x"), Error);
    EXPECT_THROW(send_datagram("localhost", 5000, "x"), Error);
    try {
        // 65535 + 1 bytes cannot be one UDP datagram: the OS refuses it.
        send_datagram("127.0.0.1", 9, std::string(70000, 'x'));
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("send datagram to 127.0.0.1:9: "), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace ovr
