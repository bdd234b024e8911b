/* MESSAGE-INTEGRITY checks of received requests and responses. */
#include <mbedtls/md.h>

#include <cstring>

#include "kova_p2p_log.h"
#include "kova_stun_session.h"

// Decides whether a received STUN packet proves knowledge of a shared key. The two checks take the
// raw packet beside its decoded message: the decoded form supplies the username and the expected
// MAC, while the raw bytes are scanned for the MESSAGE-INTEGRITY offset and hashed again. A match
// gives 0; a failure gives a STUN status such as 400 or 401, or a library error code. Nothing is
// kept between calls.
#define STUN_AUTH_SRC "src/kova_stun_auth"

namespace {

/* Offset of the first MESSAGE-INTEGRITY in the packet, or 0. */
uint32_t msgint_offset(const uint8_t *pkt, uint32_t len) {
    if (len < KOVA_P2P_STUN_HEADER_LEN) return 0;
    uint32_t end = KOVA_P2P_STUN_HEADER_LEN + (uint32_t)(pkt[2] << 8 | pkt[3]);
    if (end > len) end = len;
    uint32_t pos = KOVA_P2P_STUN_HEADER_LEN;
    // pos cannot pass end, so the unsigned difference does not wrap.
    while (end - pos >= 4) {
        uint16_t type = (uint16_t)(pkt[pos] << 8 | pkt[pos + 1]);
        uint32_t alen = (uint32_t)(pkt[pos + 2] << 8 | pkt[pos + 3]);
        // The first MESSAGE-INTEGRITY settles the search, and one that is malformed or cut off
        // counts as absent.
        if (type == KOVA_P2P_STUN_ATTR_MESSAGE_INTEGRITY) return alen == 20 && end - pos >= 24 ? pos : 0;
        // Values are padded to 4 bytes: alen 5 gives a step of 4 + 8 = 12.
        uint32_t step = 4 + ((alen + 3) & ~3u);
        if (step > end - pos) return 0;
        pos += step;
    }
    return 0;
}

/* HMAC over the header (its length field as if MESSAGE-INTEGRITY were
 * the last attribute) and the attributes before MESSAGE-INTEGRITY. */
bool hmac_matches(const uint8_t *pkt, uint32_t off, const uint8_t *key, uint32_t key_len, const uint8_t *expect) {
    uint8_t head[KOVA_P2P_STUN_HEADER_LEN];
    memcpy(head, pkt, sizeof head);
    // 24 is MESSAGE-INTEGRITY itself, 4 + 20 bytes. With off 60 and a 20-byte header the hashed
    // length field is 64, whatever follows in the packet.
    uint32_t l = off - KOVA_P2P_STUN_HEADER_LEN + 24;
    head[2] = (uint8_t)(l >> 8);
    head[3] = (uint8_t)l;
    uint8_t mac[20];
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    bool ok = mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), 1) == 0 &&
              mbedtls_md_hmac_starts(&md, key, key_len) == 0 && mbedtls_md_hmac_update(&md, head, sizeof head) == 0 &&
              mbedtls_md_hmac_update(&md, pkt + KOVA_P2P_STUN_HEADER_LEN, off - KOVA_P2P_STUN_HEADER_LEN) == 0 &&
              mbedtls_md_hmac_finish(&md, mac) == 0;
    mbedtls_md_free(&md);
    // Compared in constant time: the MAC is a secret until it matches.
    uint8_t diff = 0;
    for (int i = 0; i < 20; ++i) diff |= (uint8_t)(mac[i] ^ expect[i]);
    // After a failed step mac holds no digest, so ok must hold too.
    return ok && diff == 0;
}

}  // namespace

extern "C" {

int kova_p2p_stun_auth_valid_for_msg(const kova_p2p_stun_msg *msg) {
    if (!msg) return 0;
    if (KOVA_P2P_STUN_IS_REQUEST(msg->type) || KOVA_P2P_STUN_IS_SUCCESS(msg->type)) return 1;
    if (KOVA_P2P_STUN_IS_INDICATION(msg->type)) return 0;
    auto *ec = reinterpret_cast<const kova_p2p_stun_errcode_attr *>(
        kova_p2p_stun_msg_find_attr(msg, KOVA_P2P_STUN_ATTR_ERROR_CODE, 0));
    if (!ec) {
        P2P_LOGW(STUN_AUTH_SRC, "STUN error code attribute not present in error response\n");
        return 1;
    }
    uint32_t c = ec->err_code;
    // These four codes mark an error response whose integrity is not to be checked; 487, for
    // example, gives 1.
    return !(c == 400 || c == 401 || c == 420 || c == 438);
}

int kova_p2p_stun_auth_check_request(const uint8_t *pkt, uint32_t len, const kova_p2p_stun_msg *msg,
                                     const char *username, const uint8_t *key, uint32_t key_len) {
    if (!pkt || !msg || !username) return KOVA_P2P_EINVAL;
    auto *mi = reinterpret_cast<const kova_p2p_stun_msgint_attr *>(
        kova_p2p_stun_msg_find_attr(msg, KOVA_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 0));
    if (msg->attr_count == 0 || !mi) {
        P2P_LOGE(STUN_AUTH_SRC, "no msg integrity\n");
        return 400;
    }
    auto *un = reinterpret_cast<const kova_p2p_stun_string_attr *>(
        kova_p2p_stun_msg_find_attr(msg, KOVA_P2P_STUN_ATTR_USERNAME, 0));
    if (!un) {
        P2P_LOGE(STUN_AUTH_SRC, "no username\n");
        return 400;
    }
    size_t n = strlen(username);
    // Comparing lengths first keeps a prefix from matching, and a wrong name is refused before any
    // hashing.
    if (un->value.len != n || memcmp(un->value.ptr, username, n) != 0) return 401;
    uint32_t off = msgint_offset(pkt, len);
    if (!off || !hmac_matches(pkt, off, key, key_len, mi->hmac)) return 401;
    return 0;
}

// Responses are checked without a username, and a missing MESSAGE-INTEGRITY gives 401 here where a
// request gets 400.
int kova_p2p_stun_authenticate_response(const uint8_t *pkt, uint32_t len, const kova_p2p_stun_msg *msg,
                                        const uint8_t *key, uint32_t key_len) {
    if (!pkt || !msg) return KOVA_P2P_EINVAL;
    auto *mi = reinterpret_cast<const kova_p2p_stun_msgint_attr *>(
        kova_p2p_stun_msg_find_attr(msg, KOVA_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 0));
    if (!mi) return 401;
    // 24 bytes is the least a body with MESSAGE-INTEGRITY can have.
    if (msg->length < 24) return KOVA_P2P_EINSTUNMSGLEN;
    if (msg->attr_count == 0) return 400;
    uint32_t off = msgint_offset(pkt, len);
    if (!off || !hmac_matches(pkt, off, key, key_len, mi->hmac)) return 401;
    return 0;
}

}  // extern "C"
