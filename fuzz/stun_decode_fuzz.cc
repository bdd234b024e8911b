// libFuzzer target: the STUN decoder with every option the receive paths use
// (0, 2, 3, 9), then what the station does with a decoded message: the
// error answer, re-encoding, and the integrity checks.
#include <cstddef>
#include <cstdint>

#include "kova_p2p_log.h"
#include "kova_stun_message.h"
#include "kova_stun_session.h"

// libFuzzer calls this once before the first input; the threshold one past FATAL is there to keep
// log lines out of the run.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kova_p2p_log_set_level(KOVA_P2P_LOG_FATAL + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    const uint32_t n = (uint32_t)size;
    static const uint8_t key[] = "fuzz-key";
    static const uint32_t options[] = {0, 2, 3, 9};
    for (uint32_t opt : options) {
        kova_p2p_stun_msg *m = nullptr, *err = nullptr;
        uint32_t parsed = 0;
        int r = kova_p2p_stun_msg_decode(data, n, opt, &m, &parsed, &err);
        uint8_t out[1500];
        uint32_t len = sizeof out;
        // Handled before the test of r, because a failed decode can still leave an error answer
        // that the continue below would leak.
        if (err) {
            kova_p2p_stun_msg_encode(err, out, &len, 0, nullptr, 0);
            kova_p2p_stun_msg_destroy(err);
        }
        if (r != 0) continue;
        // A decoder that claims more bytes than the n it was given stops the run here as a crash.
        if (parsed > n) __builtin_trap();
        // sizeof key counts the closing NUL, so 9 - 1 passes the 8 key characters.
        kova_p2p_stun_auth_check_request(data, n, m, "user", key, sizeof key - 1);
        kova_p2p_stun_authenticate_response(data, n, m, key, sizeof key - 1);
        kova_p2p_stun_auth_valid_for_msg(m);
        // The encode of err was given len by pointer, so the full 1500 is set again.
        len = sizeof out;
        kova_p2p_stun_msg_encode(m, out, &len, 0, key, sizeof key - 1);
        kova_p2p_stun_msg *resp = nullptr;
        if (kova_p2p_stun_msg_create_response(m, 487, nullptr, &resp) == 0) kova_p2p_stun_msg_destroy(resp);
        kova_p2p_stun_msg_destroy(m);
    }
    kova_p2p_stun_msg_check(data, n, 9);
    return 0;
}
