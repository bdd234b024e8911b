// libFuzzer target for the relay record decoders and the handshake handler.
// The first input byte picks how the rest reaches the handler:
//   0: as a whole record (both decoders, the data unwrapper, the handler);
//   1: as the children of a handshake record that the harness signs with
//      the fixed key, so the handler gets past the signature to the body;
//   2: as a kind byte and a JSON text that the harness encrypts and signs,
//      so the handler parses the JSON and the authorization text.
#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kova_p2p_log.h"
#include "kova_p2p_relay_session.h"
#include "kova_p2p_relay_tlv.h"

namespace {

struct Fixture {
    mbedtls_md_context_t md;
    const mbedtls_md_info_t *info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    mbedtls_aes_context enc, dec;
    relay_session_t s{};
    uint8_t next = 0;
    Fixture() {
        kova_p2p_log_set_quiet(1);
        kova_p2p_log_set_level(KOVA_P2P_LOG_FATAL);
        mbedtls_md_init(&md);
        mbedtls_md_setup(&md, info, 1);
        mbedtls_aes_init(&enc);
        mbedtls_aes_init(&dec);
        relay_session_set_keys(&s, "fuzz-credential-0123456789");
        mbedtls_aes_setkey_enc(&enc, s.tlv_key, 128);
        mbedtls_aes_setkey_dec(&dec, s.tlv_key, 128);
        strcpy(s.session_id, "sess");
        strcpy(s.username, "user");
        strcpy(s.local_id, "dev");
        strcpy(s.remote_id, "phone");
        strcpy(s.random, "0123456789abcdefghijABCDEFGHIJKL");
        s.client_type = 1;
        s.md_ctx = &md;
        s.md_info = info;
        s.aes_enc = &enc;
        s.aes_dec = &dec;
        s.f_rng = [](void *p, unsigned char *out, size_t n) {
            auto *v = static_cast<uint8_t *>(p);
            for (size_t i = 0; i < n; ++i) out[i] = (*v)++;
            return 0;
        };
        s.p_rng = &next;
    }
    root_tlv_t keyed() {
        root_tlv_t t{};
        t.md_ctx = &md;
        t.md_info = info;
        t.key = s.tlv_key;
        t.key_len = 16;
        return t;
    }
    int handle(const uint8_t *d, size_t n) {
        s.response_seen = 0;
        s.complete_seen = 0;
        return relay_session_handle_handshake_msg(&s, d, (uint32_t)n);
    }
};

Fixture &fx() {
    static Fixture f;
    return f;
}

void whole_record(const uint8_t *d, size_t n) {
    Fixture &f = fx();
    root_tlv_t a = f.keyed();
    root_tlv_decode_verified(&a, d, (uint32_t)n);
    root_tlv_t b{};
    root_tlv_decode(&b, d, (uint32_t)n);
    uint32_t len = 0;
    const uint8_t *p = relay_session_decode_data(&f.s, d, (uint32_t)n, &len);
    if (p && (p < d || p + len > d + n)) __builtin_trap();
    f.handle(d, n);
}

void signed_children(const uint8_t *d, size_t n) {
    if (n > 900) return;
    Fixture &f = fx();
    std::vector<uint8_t> rec(4 + n + 36);
    uint32_t total = (uint32_t)n + 36;
    rec[0] = 0xF4;
    rec[1] = 0x00;
    rec[2] = uint8_t(total >> 8);
    rec[3] = uint8_t(total);
    if (n) memcpy(rec.data() + 4, d, n);
    uint8_t *sig = rec.data() + 4 + n;
    sig[0] = 0;
    sig[1] = 8;
    sig[2] = 0;
    sig[3] = 32;
    mbedtls_md_hmac(f.info, f.s.tlv_key, 16, rec.data(), 4 + n + 4, sig + 4);
    f.handle(rec.data(), rec.size());
}

void encrypted_json(const uint8_t *d, size_t n) {
    if (n < 1 || n > 1500) return;
    Fixture &f = fx();
    std::string json(reinterpret_cast<const char *>(d + 1), n - 1);
    relay_handshake_msg m{};
    m.kind = d[0] & 3;
    m.json = json.c_str();
    m.json_len = (uint32_t)json.size();
    std::vector<uint8_t> out(2048 + 128, 0);
    uint32_t pos = 0;
    if (relay_session_encode_handshake(&f.s, &m, out.data(), (uint32_t)out.size(), &pos) == 0) f.handle(out.data(), pos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    switch (data[0] % 3) {
        case 0: whole_record(data + 1, size - 1); break;
        case 1: signed_children(data + 1, size - 1); break;
        default: encrypted_json(data + 1, size - 1); break;
    }
    return 0;
}
