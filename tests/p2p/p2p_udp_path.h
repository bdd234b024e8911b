// A stand-in for the ICE path between two of our endpoints: the session's
// connect state binds a UDP socket on the worker's loop and sends to a fixed
// peer address. Optional loss and one-way delay on the sending side stand in
// for a lossy network where the kernel has no netem.
#ifndef P2P_UDP_PATH_H
#define P2P_UDP_PATH_H

#include <netinet/in.h>

#include <cstdint>

struct UdpPathConfig {
    sockaddr_in local{};
    sockaddr_in peer{};
    double loss = 0.0;      // probability a datagram is dropped before sending
    uint32_t delay_ms = 0;  // held this long before sending
};

// Installs the connect handler that attaches the path; call before connect.
void udp_path_install(const UdpPathConfig &cfg);
// Datagrams the shim dropped and sent so far (all sessions).
uint64_t udp_path_dropped();
uint64_t udp_path_sent();
// A free UDP port on 127.0.0.1 (bound and released).
uint16_t udp_path_free_port();

#endif
