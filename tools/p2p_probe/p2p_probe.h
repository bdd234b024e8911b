// Subcommands of p2p_probe.
#ifndef KOVA_P2P_PROBE_H
#define KOVA_P2P_PROBE_H

#include <string>

// "1.2.3.4:3478" or "[2001:db8::1]:3478" into host and port (1..65535).
bool split_host_port(const std::string &arg, std::string *host, int *port);

// p2p_probe relay TOKEN [--callee 0|1] [--local-id ID] [--remote-id ID] [--seconds N]
int p2p_probe_relay(int argc, char **argv);
// p2p_probe rtp-send FILE.h264 HOST:PORT
int p2p_probe_rtp_send(int argc, char **argv);

// p2p_probe stun HOST:PORT
int p2p_probe_stun(int argc, char **argv);

// p2p_probe turn HOST:PORT USER:PASS [PEER_IP:PORT]
int p2p_probe_turn(int argc, char **argv);
// p2p_probe nat HOST1:PORT HOST2:PORT
int p2p_probe_nat(int argc, char **argv);
// p2p_probe ice --turn USER:PASS@HOST:PORT | --peer --servers JSON ...
int p2p_probe_ice(int argc, char **argv);
// p2p_probe sdp-answer < OFFER
int p2p_probe_sdp_answer(int argc, char **argv);
// p2p_probe identity
int p2p_probe_identity(int argc, char **argv);

#endif
