// The LAN agent's ports for a test process: free ones the kernel chose,
// installed in the agent before its first start (other tests start agents
// side by side, and the fixed ports would meet).
#ifndef KOVA_LAN_TEST_PORTS_H
#define KOVA_LAN_TEST_PORTS_H

#include <sys/socket.h>

#include <cstdint>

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

#endif
