// The LAN agent's ports for a test process: free ones the kernel chose,
// installed in the agent before its first start (other tests start agents
// side by side, and the fixed ports would meet).
#ifndef KOVA_LAN_TEST_PORTS_H
#define KOVA_LAN_TEST_PORTS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "lan_agent_test_hooks.h"
#include "test_ports.h"

struct LanTestPorts {
    uint16_t tcp = kova_test::free_port(SOCK_STREAM);
    uint16_t disc = kova_test::free_port(SOCK_DGRAM);
    uint16_t ap = kova_test::free_port(SOCK_DGRAM);
    bool ok() const { return tcp && disc && ap; }
};

// Chosen and installed on the first call.
inline const LanTestPorts &lan_test_ports() {
    static const LanTestPorts p = [] {
        LanTestPorts q;
        lan_agent_set_ports_for_test(q.tcp, q.disc, q.ap);
        return q;
    }();
    return p;
}

// A TCP connection to the agent's port on loopback, or -1: tried for up to
// 5 s, as the agent's server may still be starting.
inline int lan_test_connect() {
    for (int i = 0; i < 500; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(lan_test_ports().tcp);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

#endif
