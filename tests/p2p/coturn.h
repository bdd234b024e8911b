// coturn started by a test on 127.0.0.1 with free ports and a temporary
// folder; stopped by its pid when the object goes.
#ifndef KOVA_P2P_COTURN_H
#define KOVA_P2P_COTURN_H

#include <string>
#include <vector>

#include "../iot_transport/transport_test_util.h"

namespace kova_test {

// A port free for both UDP and TCP on 127.0.0.1 (coturn listens on both).
inline int free_udp_tcp_port() {
    // Up to fifty candidates are tried, and -1 means none of them could also be bound for UDP.
    for (int tries = 0; tries < 50; ++tries) {
        int port = tt::free_port();
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        // The bind is only a probe. The socket is closed again right away, so the port is not
        // reserved for the caller.
        bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return port;
    }
    return -1;
}

class Coturn {
public:
    // extra: further turnserver options.
    bool start(const std::vector<std::string> &extra = {}) {
        // Each attempt picks a new port. A process that cannot be launched ends the loop at once,
        // while one that launches but never answers is stopped before the next try.
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = free_udp_tcp_port();
            std::vector<std::string> argv = {"/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1",
                                             "--listening-port=" + std::to_string(port_), "--no-tls", "--no-dtls",
                                             "--no-cli", "--log-file=stdout", "--simple-log",
                                             "--pidfile=" + dir_.file("turnserver.pid"),
                                             "--userdb=" + dir_.file("turndb")};
            argv.insert(argv.end(), extra.begin(), extra.end());
            if (!proc_.start(argv, log_file())) return false;
            if (wait_ready()) return true;
            proc_.stop();
        }
        return false;
    }
    int port() const { return port_; }
    std::string log_file() const { return dir_.file("turnserver.log"); }
    std::string log() const { return dir_.read("turnserver.log"); }
    void stop() { proc_.stop(); }
    pid_t pid() const { return proc_.pid(); }

private:
    // Ready when it answers a Binding request.
    bool wait_ready() {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port_));
        // A bare 20-byte STUN header: type 0x0001 (Binding request), length 0, the magic cookie
        // 0x2112A442 and a 12-byte transaction id.
        const uint8_t req[20] = {0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42, 'r', 'e', 'a', 'd', 'y', 'p', 'r', 'o', 'b', 'e', 0, 1};
        bool ready = false;
        // The request is sent again each round, since a datagram that arrives before the server
        // has bound its port is lost. A hundred waits of 50 ms give about five seconds, cut short
        // if the process exits.
        for (int i = 0; i < 100 && !ready && proc_.running(); ++i) {
            sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                uint8_t buf[1500];
                // Type 0x0101 is a Binding success response. The length test comes first, so a
                // failed or short recv never leads to reading unset bytes of buf.
                ready = recv(fd, buf, sizeof buf, 0) >= 20 && buf[0] == 1 && buf[1] == 1;
            }
        }
        close(fd);
        return ready;
    }

    // Declared before proc_ and so destroyed after it.
    tt::TempDir dir_;
    tt::Process proc_;
    // Stays -1 until start() runs; after a failed start it holds the last port tried.
    int port_ = -1;
};

}  // namespace kova_test

#endif
