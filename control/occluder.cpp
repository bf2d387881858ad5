/*
 * Receives host geometry over loopback TCP and leaves it in the shared state as a pending packet.
 * The loop accepts a connection, reads the header, checks the announced size, reads the whole
 * payload, decodes it into a chunk map and only then merges that map under the lock, so a message
 * that fails earlier changes nothing. One deadline object spans header and payload. Failures
 * travel as exceptions up to the loop, which logs them at a limited rate and goes on to the next
 * connection.
 */
#include "control/occluder.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/log_limit.h"

namespace ovr {
namespace {

// The wire is little-endian and the floats are copied as they are.
static_assert(std::endian::native == std::endian::little,
              "occluder decoding assumes a little-endian host");

// Longest single wait, both for a connection and inside ReceiveDeadline::wait. The quit flag is
// looked at between waits, so a larger value delays shutdown.
constexpr double kAcceptTimeoutS = 0.5;

// Uses the steady clock, so setting the wall clock cannot stretch or cut a deadline. The values
// only have meaning when compared with each other.
double _now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Goes through memcpy because values need not be aligned: the first chunk key, a uint64, sits at
// offset 4. The caller must have checked that `at + sizeof(T)` lies within `bytes`.
template <class T>
T _read(std::span<const std::byte> bytes, std::size_t at) {
    T v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

OccluderVertices _floats(std::span<const std::byte> bytes) {
    auto v = std::make_shared<std::vector<float>>(bytes.size() / sizeof(float));
    // An empty vector or span may have a null data pointer, which memcpy must not be given even
    // for zero bytes.
    if (!bytes.empty()) std::memcpy(v->data(), bytes.data(), v->size() * sizeof(float));
    return v;
}

// A triangle is nine floats, so 72 bytes make 18 floats and two triangles, while 140 bytes make 35
// floats and fail. An empty payload passes both checks and yields chunk 0 without vertices, which
// as a reset replaces the pending geometry with an empty mesh.
OccluderMessage _parse_legacy(std::span<const std::byte> payload) {
    if (payload.size() % 4 != 0)
        throw Error("occluder byte count " + std::to_string(payload.size()) +
                    " not divisible by 4");
    const std::size_t n = payload.size() / 4;
    if (n % 9 != 0)
        throw Error("occluder float count " + std::to_string(n) + " not divisible by 9");
    OccluderMessage msg;
    msg.legacy = true;
    msg.mode = OccluderMode::reset;
    msg.chunk_count = 1;
    msg.chunks.emplace(0, _floats(payload));
    return msg;
}

OccluderMessage _parse_chunks(std::span<const std::byte> payload, OccluderMode mode) {
    if (payload.size() < 4) throw Error("chunk payload too short");
    OccluderMessage msg;
    msg.mode = mode;
    msg.chunk_count = _read<std::uint32_t>(payload, 0);
    std::size_t at = 4;
    // The announced count only bounds the loop and reserves no memory; a count larger than the
    // data ends at the first missing record header.
    for (std::uint32_t i = 0; i < msg.chunk_count; ++i) {
        // `at` never passes the payload's end, because each advance follows a check of the
        // remaining bytes. That keeps this unsigned subtraction from wrapping.
        if (payload.size() - at < 12) throw Error("truncated chunk header");
        const auto key = _read<std::uint64_t>(payload, at);
        const auto count = _read<std::uint32_t>(payload, at + 8);
        at += 12;
        const std::uint64_t data_bytes = std::uint64_t{count} * 4;  // 64-bit: F can be 4G-1
        // Tested before the multiple-of-9 rule, so a short record with a bad count reports
        // truncation. A count of 9 needs 36 bytes after its 12-byte header; a count of 0 is
        // accepted and stores an empty mesh under the key.
        if (payload.size() - at < data_bytes) throw Error("truncated chunk data");
        if (count % 9 != 0)
            throw Error("chunk " + std::to_string(key) +
                        " float count invalid: " + std::to_string(count));
        msg.chunks.insert_or_assign(
            key, _floats(payload.subspan(at, static_cast<std::size_t>(data_bytes))));
        at += static_cast<std::size_t>(data_bytes);
    }
    return msg;  // bytes after the last record are ignored
}

}  // namespace

// Counts what is left after repeated keys have replaced each other, so it can be lower than the
// records sent. The division is exact because both parsers accept only multiples of nine floats.
std::uint64_t OccluderMessage::triangle_count() const {
    std::uint64_t floats = 0;
    for (const auto& [key, verts] : chunks) floats += verts->size();
    return floats / 9;
}

std::string byte_string_literal(std::span<const std::byte> bytes) {
    std::string out = "b'";
    for (std::byte b : bytes) {
        // Unsigned, so bytes from 0x80 up print as two hex digits instead of being sign-extended.
        const auto c = static_cast<unsigned char>(b);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    out.push_back(static_cast<char>(c));
                } else {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                }
        }
    }
    out.push_back('\'');
    return out;
}

OccluderHeader parse_occluder_header(std::span<const std::byte, OCCLUDER_HEADER_BYTES> header) {
    OccluderHeader h;
    std::memcpy(h.magic.data(), header.data(), 4);
    h.byte_count = _read<std::uint32_t>(header, 4);
    return h;
}

// The magic alone selects the decoder. The two chunk formats share one layout and differ only in
// the mode they carry into the merge.
OccluderMessage parse_occluder_payload(const OccluderHeader& header,
                                       std::span<const std::byte> payload) {
    // The array has no terminating zero, so the length is given explicitly.
    const std::string_view magic(reinterpret_cast<const char*>(header.magic.data()), 4);
    if (magic == "OCM1") return _parse_legacy(payload);
    if (magic == "OCR2") return _parse_chunks(payload, OccluderMode::reset);
    if (magic == "OCU2") return _parse_chunks(payload, OccluderMode::patch);
    throw Error("bad occluder magic: " + byte_string_literal(header.magic));
}

OccluderMessage parse_occluder_message(std::span<const std::byte> message) {
    if (message.size() < OCCLUDER_HEADER_BYTES)
        throw Error("socket closed while receiving occluder");
    const OccluderHeader header = parse_occluder_header(message.first<OCCLUDER_HEADER_BYTES>());
    const auto payload = message.subspan(OCCLUDER_HEADER_BYTES);
    if (payload.size() < header.byte_count) throw Error("socket closed while receiving occluder");
    return parse_occluder_payload(header, payload.first(header.byte_count));
}

// With chunks 1 and 2 pending as a reset, a patch holding 2 and 3 leaves a reset with the old 1,
// the new 2 and 3. With nothing pending, a patch is stored as a patch, so the mode still tells the
// reader which kind it has.
std::int64_t merge_occluder_message(State& state, OccluderMessage message) {
    std::int64_t revision;
    {
        std::lock_guard guard(state.lock);
        auto& pending = state.pending_occluder_packet;
        if (message.mode == OccluderMode::reset || !pending) {
            pending = OccluderPacket{message.mode, std::move(message.chunks)};
        } else {
            for (auto& [key, verts] : message.chunks)
                pending->chunks.insert_or_assign(key, std::move(verts));
        }
        count_news(state);
        // Raised under the same lock as the packet change, so no holder of the lock sees one
        // without the other.
        revision = ++state.occluder_revision;
    }
    // Runs after the guard's scope has ended, so `state.lock` is no longer held by this function.
    tell_news(state);
    return revision;
}

// The idle clock starts at construction too, so a peer that connects and stays silent fails after
// the idle limit. `last_progress_` copies `start_`, which relies on `start_` being declared first.
ReceiveDeadline::ReceiveDeadline(const OccluderLimits& limits, const std::atomic<bool>* stop)
    : idle_s_(limits.idle_timeout_s),
      total_s_(limits.message_timeout_s),
      start_(_now_s()),
      last_progress_(start_),
      stop_(stop) {}

// Moves only the idle limit; the total limit stays tied to `start_`.
void ReceiveDeadline::progressed() {
    last_progress_ = _now_s();
}

void ReceiveDeadline::wait(const net::Socket& sock) {
    for (;;) {
        const double now = _now_s();
        if (now - start_ >= total_s_)
            throw Error("occluder message not complete within " + format_float(total_s_) + " s");
        if (now - last_progress_ >= idle_s_)
            throw Error("occluder peer sent nothing for " + format_float(idle_s_) + " s");
        if (stop_ && stop_->load()) throw Error("occluder receive stopped: the renderer is ending");
        // Sleeps until the nearer limit, in slices. With limits of 10 and 60 s, at 55 s with the
        // last bytes at 52 s, 5 s remain in total and 7 s idle, so `left` is 5 and the wait is 0.5
        // s. The checks above keep `left` positive.
        const double left = std::min(start_ + total_s_, last_progress_ + idle_s_) - now;
        if (net::wait_readable(sock, std::min(left, kAcceptTimeoutS))) return;
    }
}

// A size of 0 returns an empty buffer without waiting, so a header announcing no payload needs no
// further bytes from the peer.
std::vector<std::byte> recv_exact(net::Socket& sock, std::size_t size, ReceiveDeadline& deadline) {
    std::vector<std::byte> buf;
    // Grow with what actually arrives: a header may announce far more than the peer sends.
    buf.reserve(std::min(size, OCCLUDER_RECV_PIECE));
    while (buf.size() < size) {
        const std::size_t piece = std::min(size - buf.size(), OCCLUDER_RECV_PIECE);
        const std::size_t have = buf.size();
        deadline.wait(sock);
        // Makes room for a full piece, then the second resize cuts back to what arrived. If 300 of
        // 1000 bytes come, the buffer holds 300 and the next round asks for 700.
        buf.resize(have + piece);
        const std::size_t got = net::receive_some(sock, std::span(buf.data() + have, piece));
        buf.resize(have + got);
        if (got == 0) throw Error("socket closed while receiving occluder");
        deadline.progressed();
    }
    return buf;
}

void handle_occluder_connection(net::Socket& conn, State& state, const OccluderLimits& limits) {
    ReceiveDeadline deadline(limits, &state.quit);
    const std::vector<std::byte> head = recv_exact(conn, OCCLUDER_HEADER_BYTES, deadline);
    const OccluderHeader header =
        parse_occluder_header(std::span(head).first<OCCLUDER_HEADER_BYTES>());
    // A payload of exactly the limit is still accepted.
    if (header.byte_count > limits.max_payload_bytes) {
        const bool default_limit = limits.max_payload_bytes == (std::uint64_t{1} << 30);
        throw Error("occluder payload of " + std::to_string(header.byte_count) +
                    " bytes exceeds the " +
                    (default_limit ? std::string("1 GiB")
                                   : std::to_string(limits.max_payload_bytes) + " byte") +
                    " limit");
    }
    // The whole payload is read before the magic is looked at.
    const std::vector<std::byte> payload = recv_exact(conn, header.byte_count, deadline);
    OccluderMessage msg = parse_occluder_payload(header, payload);

    // Copied out first because the merge below takes `msg` by move and the log line needs these
    // values afterwards.
    const bool legacy = msg.legacy;
    const OccluderMode mode = msg.mode;
    const std::uint32_t chunk_count = msg.chunk_count;
    const std::uint64_t triangles = msg.triangle_count();
    const std::int64_t revision = merge_occluder_message(state, std::move(msg));

    if (legacy) {
        log("Legacy occluder received: " + format_count(static_cast<std::int64_t>(triangles)) +
            " triangles");
    } else {
        log(std::string("Occluder ") + (mode == OccluderMode::reset ? "RESET" : "PATCH") + ": " +
            std::to_string(chunk_count) + " chunks / " +
            format_count(static_cast<std::int64_t>(triangles)) +
            " changed triangles, revision=" + std::to_string(revision));
    }
}

void occluder_tcp_loop(int port, State& state, OccluderReady on_ready,
                       const OccluderLimits& limits) {
    net::Socket listener;
    int bound = 0;
    try {
        listener = net::open_tcp_socket();
        net::set_reuse_address(listener);
        net::bind_ipv4(listener, "127.0.0.1", port);
        net::listen_on(listener, 2);
        // Non-blocking, so a client that gives up between the wait and the accept cannot block us.
        net::set_blocking(listener, false);
        // Read back from the socket, since binding port 0 lets the system choose the number.
        bound = net::local_port(listener);
    } catch (...) {
        // The renderer goes on without occluders.
        log("Direct occluder listener failure: " + error_message(std::current_exception()));
        if (on_ready) on_ready(0);
        return;
    }
    log("Direct occluder TCP listening on 127.0.0.1:" + std::to_string(bound));
    if (on_ready) on_ready(bound);

    // A peer that keeps failing (or a failing accept) must not flood the log.
    LogRateLimit warnings(3, 1.0);
    while (!state.quit.load()) {
        std::optional<net::Socket> conn;
        try {
            if (!net::wait_readable(listener, kAcceptTimeoutS)) {
                // A quiet interval hands the limiter the current time, then the loop condition
                // tests `quit` again.
                warnings.flush(_now_s());
                continue;
            }
            conn = net::accept_connection(listener);
            if (!conn) continue;
        } catch (...) {
            const std::string message = error_message(std::current_exception());
            if (warnings.admit("Occluder accept warning: " + message_kind(message), _now_s()))
                log("Occluder accept warning: " + message);
            // `conn` is empty after a failed accept, so the handling below must be skipped.
            continue;
        }
        try {
            handle_occluder_connection(*conn, state, limits);
        } catch (...) {
            if (state.quit.load()) break;  // a message cut short by the ending renderer
            const std::string kind = "Direct occluder receive failure: " +
                                     message_kind(error_message(std::current_exception()));
            if (warnings.admit(kind, _now_s())) {
                const std::string trace = format_trace(std::current_exception());
                log("Direct occluder receive failure");
                log(trace);
            }
        }
        // Reached after success and after a logged failure alike, so the peer is released before
        // the next accept.
        conn->close();
    }
    // An infinite time lies past the end of any interval, so this last flush does not depend on
    // how recent the latest warning was.
    warnings.flush(std::numeric_limits<double>::infinity());
}

}  // namespace ovr
