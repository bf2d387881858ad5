// Whole-process test helpers: start the renderer and the host simulator as child processes with
// their output in files, wait for log lines with a deadline, and talk UDP/TCP on loopback.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovr::e2e {

std::string binary(const std::string& relative);  // inside the build tree
bool have_display();

class Process {
  public:
    // Starts argv[0] with its standard output and error appended to `output`.
    // With `pipe_stdin`, write_stdin() feeds its standard input; otherwise it reads /dev/null.
    Process(const std::vector<std::string>& argv, const std::filesystem::path& output,
            const std::vector<std::string>& extra_env = {}, bool pipe_stdin = false);
    ~Process();  // terminates the process if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // Waits up to `seconds` for the exit; returns the exit status (or 128 + signal).
    std::optional<int> wait_exit(double seconds);
    void signal(int sig);
    void write_stdin(const std::string& text);
    std::string output() const;
    // Waits until the output contains `text`; returns false at the deadline.
    bool wait_for(const std::string& text, double seconds) const;

  private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::filesystem::path output_;
    std::optional<int> status_;
};

std::string read_text(const std::filesystem::path& path);
int count_occurrences(const std::string& haystack, const std::string& needle);

// A UDP socket bound to 127.0.0.1 on a free port.
class UdpPeer {
  public:
    UdpPeer();
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;
    int port() const { return port_; }
    void send_to(int port, const std::string& payload) const;
    std::optional<std::string> receive(double seconds) const;

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A port that was free a moment ago (bind to 0, read, close).
int free_udp_port();
int free_tcp_port();

// Sends one occluder message on a new TCP connection; returns false when nobody listens.
bool send_tcp(int port, const std::string& bytes);

// A fresh scratch directory for one test; with `fresh` false, the one of that name as an earlier
// part of the test left it.
std::filesystem::path scratch_dir(const std::string& name, bool fresh = true);

}  // namespace ovr::e2e
