#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ovr::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Counts in microseconds so that fractions of a second survive: 0.25 becomes 250000. The steady
// clock keeps waits unaffected by changes to the system time.
Clock::time_point _deadline(double seconds) {
    return Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

sockaddr_in _loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int _bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// UDP and TCP have separate port spaces, so the probe must use the socket type the caller will
// bind. Closing the socket releases the port for the child.
int _free_port(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a = _loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int port = _bound_port(fd);
    close(fd);
    return port;
}

}  // namespace

std::string binary(const std::string& relative) {
    return std::string(OVR_BINARY_DIR) + "/" + relative;
}

bool have_display() {
    const char* d = std::getenv("DISPLAY");
    return d != nullptr && *d != '\0';
}

Process::Process(const std::vector<std::string>& argv, const std::filesystem::path& output,
                 const std::vector<std::string>& extra_env, bool pipe_stdin)
    : output_(output) {
    // Append mode keeps text already in the file, so wait_for can also match what an earlier
    // process wrote there.
    std::ofstream(output_, std::ios::app).flush();
    int in_pipe[2] = {-1, -1};
    if (pipe_stdin && pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int fd = open(output_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
        if (pipe_stdin) {
            // Once descriptor 0 is the pipe, the child drops both originals. If it kept the write
            // end, it would never see end of input.
            dup2(in_pipe[0], 0);
            close(in_pipe[0]);
            close(in_pipe[1]);
        } else {
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
        }
        // putenv stores the pointer itself, hence a copy that is not freed.
        for (const auto& kv : extra_env) putenv(strdup(kv.c_str()));
        // execv needs a null-terminated array and does not search PATH, so argv[0] must be a path
        // to the program.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers
        // inherited from the parent, and wait_exit then reports 127.
        _exit(127);
    }
    if (pipe_stdin) {
        // With the parent's read end closed, writing to a child that has gone fails instead of
        // filling the pipe.
        close(in_pipe[0]);
        stdin_fd_ = in_pipe[1];
    }
}

void Process::write_stdin(const std::string& text) {
    if (stdin_fd_ < 0) return;
    ::signal(SIGPIPE, SIG_IGN);  // a child that has gone must not take the test with it
    size_t done = 0;
    // write may take only part of the text, so the loop continues from what is done and gives up
    // quietly on an error.
    while (done < text.size()) {
        ssize_t n = write(stdin_fd_, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

// Closing the pipe gives the child end of input, then SIGTERM allows it three seconds before
// SIGKILL. The last wait reaps it.
Process::~Process() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (status_) return;
    kill(pid_, SIGTERM);
    if (!wait_exit(3.0)) {
        kill(pid_, SIGKILL);
        wait_exit(3.0);
    }
}

// The status is kept because a child can be reaped only once. The check comes before the deadline
// test, so zero seconds still polls once.
std::optional<int> Process::wait_exit(double seconds) {
    if (status_) return status_;
    const auto end = _deadline(seconds);
    while (true) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // An exit code of 3 is returned as 3, and death by SIGKILL as 128 + 9 = 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (Clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Process::signal(int sig) {
    if (!status_) kill(pid_, sig);
}

std::string Process::output() const {
    return read_text(output_);
}

bool Process::wait_for(const std::string& text, double seconds) const {
    const auto end = _deadline(seconds);
    while (true) {
        if (output().find(text) != std::string::npos) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int count_occurrences(const std::string& haystack, const std::string& needle) {
    int n = 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty, or the
    // search would never advance.
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        ++n;
    return n;
}

UdpPeer::UdpPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = _loopback(0);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("UdpPeer: bind failed");
    port_ = _bound_port(fd_);
}

UdpPeer::~UdpPeer() {
    close(fd_);
}

void UdpPeer::send_to(int port, const std::string& payload) const {
    sockaddr_in a = _loopback(port);
    sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// An empty datagram gives an empty string, and nullopt means a timeout or an error. The buffer is
// larger than any UDP payload, so nothing is cut off.
std::optional<std::string> UdpPeer::receive(double seconds) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

int free_udp_port() {
    return _free_port(SOCK_DGRAM);
}
int free_tcp_port() {
    return _free_port(SOCK_STREAM);
}

bool send_tcp(int port, const std::string& bytes) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = _loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return false;
    }
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    // Ends the sending side so the peer sees end of stream, then reads and discards until the peer
    // closes. The call therefore blocks until the peer is done with the connection.
    shutdown(fd, SHUT_WR);
    char c;
    while (recv(fd, &c, 1, 0) > 0) {
    }
    close(fd);
    return sent == bytes.size();
}

// The pid keeps test processes running at the same time apart, so `fresh` false finds only
// directories made under the same pid.
std::filesystem::path scratch_dir(const std::string& name, bool fresh) {
    auto dir = std::filesystem::temp_directory_path() /
               ("ovr_e2e_" + std::to_string(getpid()) + "_" + name);
    if (fresh) std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace ovr::e2e
