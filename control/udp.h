// The control listener: JSON datagrams on a loopback UDP port that carry the host camera, display
// settings, the model transform, viewport margins, re-centre and quit commands and pick requests.
//
// Threads: `udp_loop` is the body of the control listener thread; it only receives, decodes and
// writes into `State` under its lock. `apply_datagram` is the decode-and-apply step on its own,
// callable from any thread (tests, fuzzing).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "control/socket.h"
#include "control/state.h"

namespace ovr {

inline constexpr std::size_t MAX_DATAGRAM_BYTES = 65535;
inline constexpr double UDP_RECEIVE_TIMEOUT_S = 0.25;
// Receive buffer asked for on the control socket. The default (about 200 KB on Linux, 64 KB on
// Windows) holds only a few hundred small datagrams: a host that sends a burst while the listener
// is short of CPU would have the pick that follows it dropped by the OS. Linux grants twice the
// size asked for and counts about 1.3 KB for each small datagram: 4 MiB holds about 6,500 cameras,
// which the listener works through in a few tens of milliseconds.
inline constexpr int UDP_RECEIVE_BUFFER_BYTES = 4 << 20;
// Datagrams the listener takes from the socket in one go (one system call on Linux) and applies
// under one hold of the state's lock.
inline constexpr std::size_t UDP_BATCH_DATAGRAMS = 32;
// After a receive error the listener waits this long, twice as long after each further one, up to
// UDP_RECEIVE_TIMEOUT_S.
inline constexpr double UDP_ERROR_BACKOFF_FIRST_S = 0.01;

// How a datagram's JSON is read: the fast reader for plain JSON with RapidJSON behind it (what
// the listener uses), or RapidJSON alone (a whole document tree for every datagram; kept for
// comparing the two in tests, fuzzing and benchmarks). Both accept and refuse the same datagrams
// with the same errors and leave the same state.
enum class JsonReading { fast_first, general_only };

// Decodes one datagram (UTF-8 JSON object) and applies it by its `type`. All or nothing: every
// member the type reads is converted before `state` is touched, so a datagram that throws leaves
// `state` exactly as it was. Throws ovr::Error for invalid UTF-8, invalid JSON, a top-level value
// that is not an object, or a member that does not convert. Takes `state.lock` itself; the only
// log line is "FIRST CAMERA PACKET: ...".
void apply_datagram(State& state, std::span<const std::byte> datagram, std::string_view sender_ip,
                    int sender_port, JsonReading reading = JsonReading::fast_first);

// The SnapRequest of a `snap_pick` datagram `msg` (a JSON object) from sender_ip:sender_port.
// `request_id`, `x`, `y` and `radius_px` follow the protocol's conversion rules
// (control/convert.h); an absent member takes its default, while a present one that does not
// convert (or, for the position and radius, is not finite) keeps its default and is described in
// the request's `problem`, so the pick fails for it. The reply goes to `reply_port` when that
// counts as true, else to the sender's port; throws ovr::Error when `reply_port` does not convert.
SnapRequest decode_snap_request(const Json& msg, std::string_view sender_ip, int sender_port);

// Called once by the listener: with the bound port after a successful bind (useful when `port` is
// 0 and the OS chose one), or with 0 when the bind failed and the listener has ended.
using ListenerReady = std::function<void(int bound_port)>;

// Binds 127.0.0.1:port and runs `receive_batches` on it (batches of UDP_BATCH_DATAGRAMS). A bind
// failure is logged as "UDP listener failure: {error}" and ends the thread.
void udp_loop(int port, State& state, ListenerReady on_ready = {});

// Fills `buffer` with the next datagram; empty after a receive time-out; throws on a socket error.
using DatagramSource = std::function<std::optional<net::DatagramInfo>(std::span<std::byte> buffer)>;

// `receive_batches` over a source of one datagram at a time, each batch the one datagram `receive`
// gives: how tests and benches feed the listener's loop. Applies datagrams from `receive` until
// `state.quit` is set (noticed within 0.25 s). A bad datagram is logged as "UDP warning: {error}"
// and dropped; a receive error is logged the same way and then waited out, 10 ms at first,
// doubling up to 0.25 s. Both kinds of warning are bounded (LogRateLimit): a few datagram
// warnings and one receive error per second and kind, then one line a second with the count not
// shown.
void receive_batches_of_one(State& state, const DatagramSource& receive,
                            JsonReading reading = JsonReading::fast_first);

// Fills the batch with the next datagrams (net::receive_batch); empty after a receive time-out;
// throws on a socket error.
using DatagramBatchSource = std::function<void(net::DatagramBatch& batch)>;

// The same loop over batches: each batch's datagrams are decoded and applied in their order, with
// the same warnings, and a `quit` among them ends the loop before the ones after it.
void receive_batches(State& state, net::DatagramBatch& batch, const DatagramBatchSource& receive,
                     JsonReading reading = JsonReading::fast_first);

}  // namespace ovr
