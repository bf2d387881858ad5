/*
 * Builds the ASCII JSON text for a SnapResult and, separately, sends bytes or text as one UDP
 * datagram. encode_snap_result assembles the object member by member with json_quote_ascii and
 * _json_float; send_datagram checks the port, then hands over to the net layer. Nothing is kept
 * between calls, and failures leave as exceptions.
 */
#include "control/reply.h"

#include <cmath>
#include <cstdio>

#include "base/error.h"
#include "base/format.h"
#include "base/utf8.h"
#include "control/socket.h"

namespace ovr {
namespace {

std::string _json_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
    return format_float(v);
}

// `unit` must fit in 16 bits: the backslash, the u, four digits and the terminator fill 7 of the 8
// bytes, and a fifth digit would not be read as part of the escape.
void _append_u(std::string& out, unsigned unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
}

}  // namespace

std::string json_quote_ascii(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    // DEL (0x7f) may stand raw in JSON but is escaped as well, so the output is
                    // printable ASCII only.
                    if (c < 0x20 || c == 0x7f)
                        _append_u(out, c);
                    else
                        out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(s, i, &cp);
        if (len == 0) throw Error("invalid UTF-8 at offset " + std::to_string(i));
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xf600 here; its top ten bits give 0xd83d and its low ten bits
            // 0xde00.
            cp -= 0x10000;
            _append_u(out, 0xd800 + (cp >> 10));
            _append_u(out, 0xdc00 + (cp & 0x3ff));
        } else {
            _append_u(out, cp);
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

std::string encode_snap_result(const SnapResult& r) {
    std::string out = "{\"type\": " + json_quote_ascii("snap_result");
    out += ", \"request_id\": " + std::to_string(r.request_id);
    out += r.hit ? ", \"hit\": true" : ", \"hit\": false";
    // A miss carries none of these members, so a reader must look at `hit` first.
    if (r.hit) {
        out += ", \"point\": [" + _json_float(r.point[0]) + ", " + _json_float(r.point[1]) + ", " +
               _json_float(r.point[2]) + "]";
        out += ", \"index\": " + std::to_string(r.index);
        out += ", \"cursor_x\": " + _json_float(r.cursor_x);
        out += ", \"cursor_y\": " + _json_float(r.cursor_y);
    }
    out.push_back('}');
    return out;
}

void send_datagram(std::string_view ip, std::int64_t port, std::span<const std::byte> bytes) {
    // Checked while still 64 bits wide: the cast below would turn 4294967376 into 80.
    if (port < 0 || port > 65535)
        throw Error("reply port out of range 0-65535: " + std::to_string(port));
    net::Socket sock = net::open_udp_socket();
    net::send_datagram_to(sock, ip, static_cast<int>(port), bytes);
    // `sock` closes here, right after the one send.
}

void send_datagram(std::string_view ip, std::int64_t port, std::string_view text) {
    send_datagram(ip, port, std::as_bytes(std::span(text.data(), text.size())));
}

}  // namespace ovr
