// The occluder listener: host geometry as triangle meshes over a loopback TCP port, one message
// per connection, merged into `State::pending_occluder_packet` with a rising `occluder_revision`.
//
// A message is an 8-byte header (four magic bytes "OCM1", "OCR2" or "OCU2", then the uint32
// payload byte count) and the payload; every number is little-endian. "OCM1" is one legacy mesh
// (a run of float x, y, z triples, three per triangle) that replaces all chunks by chunk 0;
// "OCR2" (reset: the complete chunk set) and "OCU2" (update: changed chunks only) carry a uint32
// chunk count and records of uint64 key, uint32 float count F (a multiple of 9) and F floats.
//
// Threads: `occluder_tcp_loop` is the listener thread's body. The parsing functions are plain and
// safe for untrusted input; they touch no state. `merge_occluder_message` takes `state.lock`.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "control/socket.h"
#include "control/state.h"

namespace ovr {

inline constexpr std::size_t OCCLUDER_HEADER_BYTES = 8;
inline constexpr std::size_t OCCLUDER_RECV_PIECE = 1048576;  // 1 MiB per read

// Limits that keep a misbehaving peer from holding the listener or the memory.
struct OccluderLimits {
    // A message must make progress: no byte at all for this long fails the connection.
    double idle_timeout_s = 10.0;
    // And it must be complete within this long after the connection was accepted, so a peer that
    // trickles a byte now and then cannot hold the listener either. 1 GiB takes about a second
    // over loopback.
    double message_timeout_s = 60.0;
    // Larger payloads are refused right after the header, before anything is read or allocated.
    std::uint64_t max_payload_bytes = std::uint64_t{1} << 30;
};

struct OccluderHeader {
    std::array<std::byte, 4> magic{};
    std::uint32_t byte_count = 0;
};

struct OccluderMessage {
    bool legacy = false;  // OCM1
    OccluderMode mode = OccluderMode::reset;
    std::uint32_t chunk_count = 0;  // as read from the payload (OCR2/OCU2), duplicates included
    OccluderChunks chunks;          // later records win on a repeated key
    std::uint64_t triangle_count() const;
};

OccluderHeader parse_occluder_header(std::span<const std::byte, OCCLUDER_HEADER_BYTES> header);

// Validates a complete payload for `header`. Throws ovr::Error with the texts the log shows:
// "bad occluder magic: b'AB\x01D'", "occluder float count 35 not divisible by 9",
// "chunk payload too short", "truncated chunk header", "truncated chunk data",
// "chunk 7 float count invalid: 10", and for OCM1 a byte count that is not a multiple of 4.
OccluderMessage parse_occluder_payload(const OccluderHeader& header,
                                       std::span<const std::byte> payload);

// Header and payload in one buffer (bytes after the announced payload are ignored). Fails with
// "socket closed while receiving occluder" when the buffer ends early, as a peer closing would.
OccluderMessage parse_occluder_message(std::span<const std::byte> message);

// "b'OCX1'": the bytes as a byte-string literal, printable ASCII as itself, \\, \', \t, \n, \r,
// and \xNN (lower-case) for the rest.
std::string byte_string_literal(std::span<const std::byte> bytes);

// Under the lock: a reset replaces whatever is pending; a patch becomes the pending packet or is
// written over its chunks (keeping its mode, so a patch after a pending reset joins that reset).
// Then `occluder_revision` += 1. Returns the new revision. Moves vertex pointers, never vertices.
std::int64_t merge_occluder_message(State& state, OccluderMessage message);

// When a message must be complete, counted from the acceptance of its connection.
class ReceiveDeadline {
  public:
    // `stop`, when given, is looked at at least every 0.5 s while waiting.
    explicit ReceiveDeadline(const OccluderLimits& limits, const std::atomic<bool>* stop = nullptr);
    // Waits until `sock` has bytes (or the peer's close); throws when a limit runs out or `stop`
    // is set.
    void wait(const net::Socket& sock);
    void progressed();

  private:
    double idle_s_, total_s_;
    double start_, last_progress_;
    const std::atomic<bool>* stop_;
};

// Reads exactly `size` bytes, at most 1 MiB per read; the buffer grows only as bytes arrive.
// Fails with "socket closed while receiving occluder" when the peer closes first.
std::vector<std::byte> recv_exact(net::Socket& sock, std::size_t size, ReceiveDeadline& deadline);

// Reads, validates and merges the one message of an accepted connection and logs its line.
// Throws on any failure; `state` is then unchanged.
void handle_occluder_connection(net::Socket& conn, State& state, const OccluderLimits& limits = {});

using OccluderReady = std::function<void(int bound_port)>;

// Binds 127.0.0.1:port (address reuse on, backlog 2) and handles connections one at a time until
// `state.quit` is set (noticed within 0.5 s, also in the middle of a message, which is then
// dropped without a word). Logs "Direct occluder receive failure" plus the trace for a failed
// connection, "Occluder accept warning: {error}" for a failed accept (both bounded per kind of
// error as LogRateLimit does) and "Direct occluder listener failure: {error}" for a failed bind
// (which ends the thread).
// `on_ready` gets the bound port, or 0 after a bind failure.
void occluder_tcp_loop(int port, State& state, OccluderReady on_ready = {},
                       const OccluderLimits& limits = {});

}  // namespace ovr
