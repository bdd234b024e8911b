// p2p_probe: tries the transport's paths from the command line and prints
// what each one reached.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "p2p_probe.h"

namespace {

// Picks a subcommand by the first command-line word from one table, which also supplies the help
// text. The chosen function's return value becomes the exit status; a missing or unknown word
// prints the usage and gives 2. split_host_port sits outside the anonymous namespace so that the
// subcommands can share it.
struct Command {
    const char *name;
    int (*run)(int argc, char **argv);
    const char *usage;
};

// usage() adds only the two leading spaces and the final newline, so longer texts carry their own
// line breaks and indentation.
const Command kCommands[] = {
    {"relay", p2p_probe_relay,
     "relay TOKEN [--callee 0|1] [--local-id ID] [--remote-id ID] [--seconds N]\n"
     "      runs the TCP and UDP relay transports of a relay token (JSON text, or @FILE)\n"
     "      and prints their states"},
    {"stun", p2p_probe_stun,
     "stun HOST:PORT\n"
     "      binds a STUN socket for the server (an IP literal) and prints its local and mapped address"},
    {"turn", p2p_probe_turn,
     "turn HOST:PORT USER:PASS [PEER_IP:PORT]\n"
     "      allocates on a TURN server, echoes one datagram through a peer (its own by default),\n"
     "      deallocates; prints the relayed address"},
    {"nat", p2p_probe_nat,
     "nat HOST1:PORT HOST2:PORT\n"
     "      classifies the NAT with two STUN servers; prints \"ipv4 nat_type N\""},
    {"ice", p2p_probe_ice,
     "ice --turn USER:PASS@HOST:PORT [--seconds N]\n"
     "      two ICE agents, one with the stun: and turn: entries, one with the turn: entry only;\n"
     "      prints each one's nominated path\n"
     "  ice --peer --servers JSON [--role 1|2] [--only TYPES] [--seconds N]\n"
     "      one ICE agent trading lines over standard input and output (see p2p_probe_ice.cc)"},
    {"sdp-answer", p2p_probe_sdp_answer,
     "sdp-answer < OFFER\n"
     "      prints the answer a browser session gives to the offer on standard input"},
    {"identity", p2p_probe_identity,
     "identity\n"
     "      makes a DTLS identity; prints its certificate (PEM) and fingerprint"},
    {"rtp-send", p2p_probe_rtp_send,
     "rtp-send FILE.h264 HOST:PORT\n"
     "      sends an Annex-B H.264 file as plain RTP (payload type 96, 90 kHz, 25 frames a second)\n"
     "      through the transport's packetizer"},
};

int usage() {
    fprintf(stderr, "usage: p2p_probe COMMAND ...\n");
    for (const auto &c : kCommands) fprintf(stderr, "  %s\n", c.usage);
    return 2;
}

}  // namespace

// *host may already be overwritten when this returns false, so callers should use the outputs only
// on true.
bool split_host_port(const std::string &arg, std::string *host, int *port) {
    size_t colon;
    // Brackets keep the colons of an IPv6 address apart from the one before the port, which must
    // follow the ']' directly.
    if (!arg.empty() && arg[0] == '[') {
        size_t close = arg.find(']');
        if (close == std::string::npos || close + 1 >= arg.size() || arg[close + 1] != ':') return false;
        *host = arg.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = arg.rfind(':');
        if (colon == std::string::npos) return false;
        *host = arg.substr(0, colon);
    }
    char *end = nullptr;
    long p = strtol(arg.c_str() + colon + 1, &end, 10);
    // *end rejects text after the number, as in "3478x"; an empty port parses as 0 and fails the
    // range check.
    if (!end || *end || p < 1 || p > 65535 || host->empty()) return false;
    *port = (int)p;
    return true;
}

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    // Subcommands see only their own arguments: for "p2p_probe stun HOST:PORT", argc is 1 and
    // argv[0] is HOST:PORT.
    for (const auto &c : kCommands)
        if (strcmp(argv[1], c.name) == 0) return c.run(argc - 2, argv + 2);
    return usage();
}
