// p2p_probe: runs one building block of the peer-to-peer transport against
// a real peer and prints what happened.
#include <cstdio>
#include <cstring>

#include "p2p_probe.h"

namespace {

struct Command {
    const char *name;
    const char *usage;
    int (*run)(int argc, char **argv);
};

const Command kCommands[] = {
    {"rtp-send", "rtp-send FILE.h264 HOST:PORT   send an Annex-B file as RTP (PT 96, 90 kHz, 25 frames/s)",
     p2p_probe_rtp_send},
};

int usage() {
    fprintf(stderr, "usage: p2p_probe COMMAND ARGS\n");
    for (const Command &c : kCommands) fprintf(stderr, "  %s\n", c.usage);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    for (const Command &c : kCommands)
        if (strcmp(argv[1], c.name) == 0) return c.run(argc - 2, argv + 2);
    return usage();
}
