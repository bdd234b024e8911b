// libFuzzer target: a peer's session description into the parser, then the
// negotiation of a browser answer against it and the writer, as a station
// answering an offer does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kova_p2p_log.h"
#include "kova_sdp.h"

// The writer's clock (the board library is not linked into fuzz targets).
extern "C" uint64_t board_wall_ms(void) { return 0; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kova_p2p_log_set_level(KOVA_P2P_LOG_FATAL + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    static kova_p2p_sdp_t local, remote;
    kova_p2p_sdp_init(&local, "session", "station", "sha-256 AA", "ufrag", "password", 1);
    kova_p2p_sdp_add_audio_codec(&local, "PCMU", 0, 1, 8000, 1);
    kova_p2p_sdp_add_video_codec(&local, "H264", 96, 2, 90000, "42001f");
    kova_p2p_sdp_add_rtx(&local, 96, 97, 3, 90000);
    kova_p2p_sdp_add_application(&local, "AES/KCP", 6001, 3);
    kova_p2p_sdp_init(&remote, "", "", "", nullptr, nullptr, 2);
    kova_p2p_sdp_parse(&remote, text.c_str());
    kova_p2p_sdp_negotiate(&local, &remote, "offer");
    static char out[16384];
    kova_p2p_sdp_write_at(&local, "answer", out, sizeof out, 1);
    kova_p2p_sdp_served_sections(&local);
    kova_p2p_sdp_write_at(&remote, "offer", out, sizeof out, 1);
    uint8_t key[16];
    kova_p2p_sdp_get_aes_key(&remote, key, sizeof key);
    return 0;
}
