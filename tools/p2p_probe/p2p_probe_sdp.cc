// p2p_probe sdp-answer: reads a browser's offer on standard input and prints
// the answer a browser session of the station gives (PCMU audio, H264 video
// with retransmission), as the transport builds and negotiates it.
#include <cstdio>
#include <string>

#include "kova_p2p_test_hooks.h"
#include "p2p_probe.h"

int p2p_probe_sdp_answer(int argc, char **) {
    if (argc != 0) {
        fprintf(stderr, "usage: p2p_probe sdp-answer < OFFER\n");
        return 2;
    }
    std::string offer;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) offer.append(buf, n);
    static kova_p2p_sdp_t local, remote;
    kova_p2p_sdp_init(&local, "probe-session", "probe-station",
                      "sha-256 "
                      "01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F:20",
                      "prob", "probe-password-0123456789", KOVA_P2P_SDP_ROLE_ACTIVE);
    kova_p2p_sdp_add_audio_codec(&local, "PCMU", 0, 0x11111111, 8000, 1);
    kova_p2p_sdp_add_video_codec(&local, "H264", 96, 0x22222222, 90000, "42001f");
    kova_p2p_sdp_add_rtx(&local, 96, 97, 0x33333333, 90000);
    kova_p2p_sdp_init(&remote, "", "", "", nullptr, nullptr, KOVA_P2P_SDP_ROLE_PASSIVE);
    kova_p2p_sdp_parse(&remote, offer.c_str());
    kova_p2p_sdp_negotiate(&local, &remote, "offer");
    static char answer[16384];
    int len = kova_p2p_sdp_write(&local, "answer", answer, sizeof answer);
    if (len < 0) {
        printf("answer does not fit\n");
        return 1;
    }
    fwrite(answer, 1, (size_t)len, stdout);
    return 0;
}
