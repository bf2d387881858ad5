// A thin IPv4 socket layer for the control listeners and the snap replies.
//
// Only this file pair touches the OS socket API, so that the Winsock build differs from the POSIX
// one in socket.cpp alone. Every failing call throws ovr::Error naming the action and carrying the
// OS reason read right after the failure ("bind 127.0.0.1:5000: Address already in use").
// A `Socket` owns its handle and closes it on destruction; it may be used from any one thread at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovr::net {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;  // SOCKET
#else
using SocketHandle = int;  // file descriptor
#endif

class Socket {
  public:
    Socket() = default;
    explicit Socket(SocketHandle handle) : handle_(handle), open_(true) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    SocketHandle handle() const { return handle_; }
    bool is_open() const { return open_; }
    void close() noexcept;

  private:
    SocketHandle handle_{};
    bool open_ = false;
};

// Text of the last socket error on this thread (strerror / FormatMessage), e.g. "Connection
// refused".
std::string last_socket_error();

Socket open_udp_socket();
Socket open_tcp_socket();

void set_reuse_address(Socket& socket);
// Blocking calls on the socket give up after `seconds` (receive_datagram then returns nothing).
void set_receive_timeout(Socket& socket, double seconds);
void set_blocking(Socket& socket, bool blocking);
// Asks for a receive buffer of `bytes` and returns the size the OS gives (Linux caps the request
// at net.core.rmem_max and reports twice what it grants, its bookkeeping included).
int set_receive_buffer(Socket& socket, int bytes);

// `ip` is a dotted IPv4 address; port 0 lets the OS choose (see local_port).
void bind_ipv4(Socket& socket, std::string_view ip, int port);
int local_port(const Socket& socket);
void listen_on(Socket& socket, int backlog);
void connect_ipv4(Socket& socket, std::string_view ip, int port);

// Waits until the socket has something to read (data, a connection, or the peer's close). False
// when `seconds` passed first or a signal interrupted the wait: callers loop on their own deadline.
bool wait_readable(const Socket& socket, double seconds);

// Accepts one pending connection of a non-blocking listener; empty when none is pending any more
// (a client that gave up between the wait and the accept). The new socket is blocking.
std::optional<Socket> accept_connection(Socket& listener);

struct DatagramInfo {
    std::size_t size = 0;
    std::string sender_ip;
    int sender_port = 0;
};
// Receives one datagram into `buffer` (a longer one is cut to the buffer's size). Empty on a
// receive time-out or an interrupted wait.
std::optional<DatagramInfo> receive_datagram(Socket& socket, std::span<std::byte> buffer);

// Room for up to `capacity` datagrams of up to `datagram_bytes` each, kept between receives so that
// a busy listener allocates nothing per datagram.
class DatagramBatch {
  public:
    DatagramBatch(std::size_t capacity, std::size_t datagram_bytes);
    std::size_t capacity() const { return info_.size(); }
    std::size_t size() const { return count_; }
    std::span<std::byte> slot(std::size_t i) {
        return {storage_.get() + i * datagram_bytes_, datagram_bytes_};
    }
    std::span<const std::byte> bytes(std::size_t i) const {
        return {storage_.get() + i * datagram_bytes_, info_[i].size};
    }
    const DatagramInfo& info(std::size_t i) const { return info_[i]; }
    DatagramInfo& info(std::size_t i) { return info_[i]; }
    void set_size(std::size_t count) { count_ = count; }

  private:
    // Not zero-filled: a page of a slot becomes resident only once a datagram is written there.
    std::unique_ptr<std::byte[]> storage_;
    std::vector<DatagramInfo> info_;
    std::size_t datagram_bytes_;
    std::size_t count_ = 0;
};

// Receives the datagrams waiting, up to the batch's capacity: waits for the first one like
// receive_datagram (the batch is empty after a time-out or an interrupted wait), then takes what
// else is queued without waiting. A datagram longer than a slot is cut to its size. Linux receives
// the batch in one call; elsewhere it is one receive per datagram.
void receive_batch(Socket& socket, DatagramBatch& batch);

// Receives what is there, up to buffer.size() bytes (retrying after interruptions); 0 means the
// peer closed its side.
std::size_t receive_some(Socket& socket, std::span<std::byte> buffer);

void send_datagram_to(Socket& socket, std::string_view ip, int port,
                      std::span<const std::byte> bytes);
void send_all(Socket& socket, std::span<const std::byte> bytes);

}  // namespace ovr::net
