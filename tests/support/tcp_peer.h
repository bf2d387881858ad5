// What a loopback TCP connection's other end has done, as Linux reports it in /proc/net/tcp: a
// test waits for it instead of sleeping and assuming.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

namespace ovr::test {

// Whether the server end of the established loopback connection from `client_port` to
// `server_port` has read every byte sent to it so far (its receive queue is empty). False while
// the connection is not listed.
inline bool server_read_all(int server_port, int client_port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        unsigned local = 0, remote = 0, state = 0, tx = 0, rx = 0;
        if (std::sscanf(line.c_str(), " %*d: %*8X:%X %*8X:%X %X %X:%X", &local, &remote, &state,
                        &tx, &rx) != 5)
            continue;
        constexpr unsigned ESTABLISHED = 1;
        if (static_cast<int>(local) == server_port && static_cast<int>(remote) == client_port &&
            state == ESTABLISHED)
            return rx == 0;
    }
    return false;
}

}  // namespace ovr::test
