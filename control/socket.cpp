/*
 * Wraps the IPv4 socket calls of Winsock and POSIX behind one set of functions. The small helpers
 * come first and level out the differences in handle values, error codes and start-up, so that
 * much of the code after them is shared. A Socket comes from an open function or from
 * accept_connection and is then configured, bound or connected. Errors end in _fail, which throws,
 * while several waiting calls report an interruption or time-out as an empty or false result
 * instead.
 */
#include "control/socket.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include "base/error.h"
#include "base/os_error.h"

namespace ovr::net {
namespace {

#ifdef _WIN32
using SockLen = int;
constexpr SocketHandle kInvalid = INVALID_SOCKET;
int _last_error_code() {
    return WSAGetLastError();
}
bool _interrupted(int code) {
    return code == WSAEINTR;
}
// A receive that runs into SO_RCVTIMEO ends with WSAETIMEDOUT on Winsock, where POSIX gives
// EAGAIN, so both codes here mean that nothing came in time.
bool _would_block(int code) {
    return code == WSAEWOULDBLOCK || code == WSAETIMEDOUT;
}
int _close_handle(SocketHandle h) {
    return ::closesocket(h);
}
void _startup() {
    // Winsock must be started once per process before the first socket call; never cleaned up,
    // the listener threads may outlive any owner that would.
    static std::once_flag once;
    // If the lambda throws, the flag stays unset and the next call tries again. WSAStartup returns
    // its error code itself, so `rc` is used and not WSAGetLastError.
    std::call_once(once, [] {
        WSADATA data;
        if (const int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0)
            throw_os_error("WSAStartup", rc);
    });
}
#else
using SockLen = socklen_t;
constexpr SocketHandle kInvalid = -1;
int _last_error_code() {
    return errno;
}
bool _interrupted(int code) {
    return code == EINTR;
}
bool _would_block(int code) {
    return code == EAGAIN || code == EWOULDBLOCK;
}
int _close_handle(SocketHandle h) {
    return ::close(h);
}
void _startup() {}
#endif

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer is an error, not a SIGPIPE
#else
constexpr int kSendFlags = 0;
#endif

[[noreturn]] void _fail(const std::string& action, int code,
                        SourceLocation where = SourceLocation::current()) {
    throw_os_error(action, code, where);
}

std::string _endpoint(std::string_view ip, int port) {
    return std::string(ip) + ":" + std::to_string(port);
}

sockaddr_in _address(std::string_view ip, int port) {
    if (port < 0 || port > 65535) throw Error("port out of range 0-65535: " + std::to_string(port));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton reads up to a terminator, which a string_view need not have, hence the copy. It
    // takes dotted numbers only, so a host name such as localhost is refused.
    const std::string text(ip);
    if (inet_pton(AF_INET, text.c_str(), &addr.sin_addr) != 1)
        throw Error("not an IPv4 address: '" + text + "'");
    return addr;
}

std::string _ip_text(const sockaddr_in& addr) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf);
    return buf;
}

Socket _open(int type, const char* what) {
    _startup();
#ifdef SOCK_CLOEXEC
    type |= SOCK_CLOEXEC;  // never leak listener sockets into child processes
#endif
    const SocketHandle h = ::socket(AF_INET, type, 0);
    if (h == kInvalid) _fail(std::string("create ") + what + " socket", _last_error_code());
    return Socket(h);
}

}  // namespace

// Ownership hangs on `open_` and not on the handle value, because 0 is a valid POSIX descriptor.
// Clearing the source's flag leaves the new object as the sole owner, so the handle is closed
// once.
Socket::Socket(Socket&& other) noexcept
    : handle_(std::exchange(other.handle_, SocketHandle{})),
      open_(std::exchange(other.open_, false)) {}

// The socket held so far is closed first, or it would leak. Without the self-check, a self-move
// would close the handle it is meant to keep.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, SocketHandle{});
        open_ = std::exchange(other.open_, false);
    }
    return *this;
}

// Once `open_` is false, further calls close nothing; this matters because the OS may already have
// given the same number to another socket. `handle_` keeps its old value, and a failing close is
// not reported.
void Socket::close() noexcept {
    if (open_) _close_handle(handle_);
    open_ = false;
}

std::string last_socket_error() {
    return os_error_text(_last_error_code());
}

Socket open_udp_socket() {
    return _open(SOCK_DGRAM, "UDP");
}
Socket open_tcp_socket() {
    return _open(SOCK_STREAM, "TCP");
}

// Call this before bind_ipv4, since the option is looked at when binding.
void set_reuse_address(Socket& socket) {
    int on = 1;
    if (setsockopt(socket.handle(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
        _fail("set SO_REUSEADDR", _last_error_code());
}

void set_receive_timeout(Socket& socket, double seconds) {
#ifdef _WIN32
    // Winsock takes whole milliseconds, so 0.25 s becomes 250. On both systems a time-out of zero
    // means waiting without limit, not returning at once.
    const DWORD ms = static_cast<DWORD>(std::lround(seconds * 1000.0));
    const char* value = reinterpret_cast<const char*>(&ms);
    const int size = sizeof ms;
#else
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec =
        static_cast<suseconds_t>(std::lround((seconds - static_cast<double>(tv.tv_sec)) * 1e6));
    const void* value = &tv;
    const socklen_t size = sizeof tv;
#endif
    if (setsockopt(socket.handle(), SOL_SOCKET, SO_RCVTIMEO, value, size) != 0)
        _fail("set receive time-out", _last_error_code());
}

int set_receive_buffer(Socket& socket, int bytes) {
    if (setsockopt(socket.handle(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                   sizeof bytes) != 0)
        _fail("set SO_RCVBUF", _last_error_code());
    int granted = 0;
    SockLen len = sizeof granted;
    if (getsockopt(socket.handle(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted),
                   &len) != 0)
        _fail("read SO_RCVBUF", _last_error_code());
    return granted;
}

void set_blocking(Socket& socket, bool blocking) {
#ifdef _WIN32
    u_long nonblocking = blocking ? 0 : 1;
    if (ioctlsocket(socket.handle(), FIONBIO, &nonblocking) != 0)
        _fail("set blocking mode", _last_error_code());
#else
    // F_SETFL replaces the status flags as a whole, so the current ones are read first and only
    // O_NONBLOCK is changed. If reading fails, the -1 is not written back as flags.
    const int flags = fcntl(socket.handle(), F_GETFL, 0);
    if (flags < 0 || fcntl(socket.handle(), F_SETFL,
                           blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) < 0)
        _fail("set blocking mode", _last_error_code());
#endif
}

void bind_ipv4(Socket& socket, std::string_view ip, int port) {
    const sockaddr_in addr = _address(ip, port);
    if (::bind(socket.handle(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        _fail("bind " + _endpoint(ip, port), _last_error_code());
}

int local_port(const Socket& socket) {
    sockaddr_in addr{};
    SockLen len = sizeof addr;
    if (getsockname(socket.handle(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        _fail("read local address", _last_error_code());
    return ntohs(addr.sin_port);
}

void listen_on(Socket& socket, int backlog) {
    if (::listen(socket.handle(), backlog) != 0) _fail("listen", _last_error_code());
}

// Meant for a blocking socket: on a non-blocking TCP socket a connection still in progress is
// reported as an error, and that would be thrown here.
void connect_ipv4(Socket& socket, std::string_view ip, int port) {
    const sockaddr_in addr = _address(ip, port);
    if (::connect(socket.handle(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        _fail("connect " + _endpoint(ip, port), _last_error_code());
}

// With 0.0001 s the wait is 1 ms; zero or less only looks and returns at once. Above 86400 s it is
// cut to 86,400,000 ms, so false may come before a longer deadline is over.
bool wait_readable(const Socket& socket, double seconds) {
    // Whole milliseconds, rounded up so a short wait is not a busy poll; capped at a day to fit.
    const int ms =
        seconds <= 0 ? 0 : static_cast<int>(std::ceil(std::min(seconds, 86400.0) * 1000.0));
#ifdef _WIN32
    WSAPOLLFD pfd{};
    pfd.fd = socket.handle();
    pfd.events = POLLRDNORM;
    const int rc = WSAPoll(&pfd, 1, ms);
#else
    pollfd pfd{};
    pfd.fd = socket.handle();
    pfd.events = POLLIN;
    const int rc = ::poll(&pfd, 1, ms);
#endif
    if (rc < 0) {
        const int code = _last_error_code();
        if (_interrupted(code)) return false;
        _fail("wait for socket", code);
    }
    // Errors and hang-ups count as readable: the following receive reports them.
    return rc > 0;
}

// The listener must be non-blocking, or accept waits instead of reporting that nothing is pending.
// An interruption is retried at once, a vanished client gives an empty result, and other errors
// throw.
std::optional<Socket> accept_connection(Socket& listener) {
    for (;;) {
        const SocketHandle h = ::accept(listener.handle(), nullptr, nullptr);
        // Wrapped in a Socket before set_blocking, so that the handle is closed if that call
        // throws.
        if (h != kInvalid) {
            Socket conn(h);
            // Windows and the BSDs pass the listener's non-blocking mode on; Linux does not.
            set_blocking(conn, true);
            return conn;
        }
        const int code = _last_error_code();
        if (_interrupted(code)) continue;
        if (_would_block(code)) return std::nullopt;
#ifndef _WIN32
        // Linux reports network errors of the pending connection here; the next accept is fine.
        if (code == ECONNABORTED || code == EPROTO) return std::nullopt;
#endif
        _fail("accept", code);
    }
}

std::optional<DatagramInfo> receive_datagram(Socket& socket, std::span<std::byte> buffer) {
    sockaddr_in from{};
    SockLen len = sizeof from;
#ifdef _WIN32
    const int n =
        ::recvfrom(socket.handle(), reinterpret_cast<char*>(buffer.data()),
                   static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A datagram longer than the buffer is an error on Winsock; keep its first part like POSIX.
    if (n < 0 && _last_error_code() == WSAEMSGSIZE) {
        return DatagramInfo{buffer.size(), _ip_text(from), ntohs(from.sin_port)};
    }
#else
    const ssize_t n = ::recvfrom(socket.handle(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
#endif
    // Zero is no error and no end of stream here: an empty UDP datagram gives a DatagramInfo of
    // size 0.
    if (n < 0) {
        const int code = _last_error_code();
        if (_interrupted(code) || _would_block(code)) return std::nullopt;
        _fail("receive datagram", code);
    }
    return DatagramInfo{static_cast<std::size_t>(n), _ip_text(from), ntohs(from.sin_port)};
}

// Slots lie back to back in one block: 256 datagrams of 2048 bytes take 524288 bytes, and slot 3
// starts at byte 6144. `info_` gets its full length now, since capacity() reads it.
DatagramBatch::DatagramBatch(std::size_t capacity, std::size_t datagram_bytes)
    : storage_(new std::byte[capacity * datagram_bytes]),
      info_(capacity),
      datagram_bytes_(datagram_bytes) {}

#ifdef __linux__
// Fills the slots in rounds of up to 64. With a capacity of 100, a full first call is followed by
// one for 36 into slots 64 to 99. The size is cleared first and raised after each round, so it
// covers only filled entries, and a failing first call leaves the batch empty.
void receive_batch(Socket& socket, DatagramBatch& batch) {
    batch.set_size(0);
    // One call takes up to this many; the first waits (within the receive time-out), the rest
    // only take what is queued.
    constexpr std::size_t kPerCall = 64;
    std::array<mmsghdr, kPerCall> msgs{};
    std::array<iovec, kPerCall> iov{};
    std::array<sockaddr_in, kPerCall> from{};
    std::size_t count = 0;
    while (count < batch.capacity()) {
        const std::size_t want = std::min(kPerCall, batch.capacity() - count);
        for (std::size_t i = 0; i < want; ++i) {
            const std::span<std::byte> slot = batch.slot(count + i);
            iov[i] = iovec{slot.data(), slot.size()};
            // The kernel writes results such as the address length into the header, so it is set
            // up afresh for each round. It only points into `iov` and `from`, which must stay in
            // place during the call.
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        const int flags = count == 0 ? MSG_WAITFORONE : MSG_DONTWAIT;
        const int n =
            ::recvmmsg(socket.handle(), msgs.data(), static_cast<unsigned>(want), flags, nullptr);
        if (n < 0) {
            const int code = _last_error_code();
            // Nothing (more) to take. An error after the first datagrams only ends the batch: those
            // are handed over all the same.
            if (count > 0 || _interrupted(code) || _would_block(code)) break;
            _fail("receive datagram", code);
        }
        for (int i = 0; i < n; ++i) {
            DatagramInfo& info = batch.info(count + static_cast<std::size_t>(i));
            info.size = msgs[i].msg_len;
            info.sender_ip = _ip_text(from[i]);
            info.sender_port = ntohs(from[i].sin_port);
        }
        count += static_cast<std::size_t>(n);
        batch.set_size(count);
        if (static_cast<std::size_t>(n) < want) break;
    }
}
#else
namespace {
// True when a datagram is queued, so that the next receive returns at once.
bool _datagram_queued(Socket& socket) {
#ifdef _WIN32
    u_long queued = 0;
    // A failed query counts as nothing queued, which ends the batch instead of risking a receive
    // that waits.
    return ioctlsocket(socket.handle(), FIONREAD, &queued) == 0 && queued > 0;
#else
    int queued = 0;
    return ::ioctl(socket.handle(), FIONREAD, &queued) == 0 && queued > 0;
#endif
}
}  // namespace

// The size goes up only after a datagram's info is stored, so entries below size() are complete
// even when a later receive fails.
void receive_batch(Socket& socket, DatagramBatch& batch) {
    batch.set_size(0);
    std::size_t count = 0;
    while (count < batch.capacity()) {
        // The first receive waits within the time-out; the others only take what is queued (an
        // empty datagram left queued is taken by the next call).
        if (count > 0 && !_datagram_queued(socket)) break;
        std::optional<DatagramInfo> got;
        try {
            got = receive_datagram(socket, batch.slot(count));
        } catch (const Error&) {
            if (count == 0) throw;
            break;  // the datagrams received so far are handed over all the same
        }
        if (!got) break;
        batch.info(count) = std::move(*got);
        batch.set_size(++count);
    }
}
#endif

// Unlike receive_datagram, this throws on a receive time-out or when a non-blocking socket has
// nothing to give. The buffer must not be empty, because the resulting 0 would look like the
// peer's close.
std::size_t receive_some(Socket& socket, std::span<std::byte> buffer) {
    for (;;) {
#ifdef _WIN32
        const int n = ::recv(socket.handle(), reinterpret_cast<char*>(buffer.data()),
                             static_cast<int>(buffer.size()), 0);
#else
        const ssize_t n = ::recv(socket.handle(), buffer.data(), buffer.size(), 0);
#endif
        if (n >= 0) return static_cast<std::size_t>(n);
        const int code = _last_error_code();
        if (_interrupted(code)) continue;
        _fail("receive", code);
    }
}

void send_datagram_to(Socket& socket, std::string_view ip, int port,
                      std::span<const std::byte> bytes) {
    const sockaddr_in addr = _address(ip, port);
    const auto n = ::sendto(socket.handle(), reinterpret_cast<const char*>(bytes.data()),
#ifdef _WIN32
                            static_cast<int>(bytes.size()),
#else
                            bytes.size(),
#endif
                            kSendFlags, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // No check for a short count: a UDP datagram is taken whole or not at all. Empty input still
    // sends a datagram, of size 0.
    if (n < 0) _fail("send datagram to " + _endpoint(ip, port), _last_error_code());
}

void send_all(Socket& socket, std::span<const std::byte> bytes) {
    // One send may take only part: if 4 of 10 bytes go out, the span shrinks to the remaining 6
    // and the loop goes on. Empty input sends nothing. After an exception the peer may already
    // hold part of the data.
    while (!bytes.empty()) {
        // Winsock takes an int length; send in pieces that fit.
        const std::size_t piece = std::min<std::size_t>(bytes.size(), 1u << 30);
#ifdef _WIN32
        const int n = ::send(socket.handle(), reinterpret_cast<const char*>(bytes.data()),
                             static_cast<int>(piece), kSendFlags);
#else
        const ssize_t n = ::send(socket.handle(), bytes.data(), piece, kSendFlags);
#endif
        if (n < 0) {
            const int code = _last_error_code();
            if (_interrupted(code)) continue;
            _fail("send", code);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

}  // namespace ovr::net
