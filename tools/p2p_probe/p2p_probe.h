/* Subcommands of p2p_probe; each returns the process exit status. */
#ifndef P2P_PROBE_H
#define P2P_PROBE_H

/* rtp-send FILE.h264 HOST:PORT */
int p2p_probe_rtp_send(int argc, char **argv);

#endif
