/*
 * Builds and checks the records that authenticate a client to a relay server, and wraps and
 * unwraps the payloads of TCP relays. An outgoing message goes from a JSON object through padding
 * and AES-CBC into a signed record; an incoming one takes the reverse path and ends in
 * handle_response or handle_complete. The handshake steps share one relay_session_t, which the
 * caller fills beforehand with keys, digest and AES contexts, ids and the local random text. Order
 * matters: the ack signs the signature and random text that an accepted response left in the
 * session.
 */
#include "kova_p2p_relay_session.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "kova_p2p_log.h"
#include "kova_p2p_misc.h"
#include "kova_p2p_relay_tlv.h"

#define RELAY_SRC "src/relay_session"

namespace {

// Owns a whole cJSON tree: items added to the object are freed with it, so early returns need no
// cleanup.
struct JsonDeleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;
// The printed text comes from cJSON's allocator and so has to go back through cJSON_free.
struct TextDeleter {
    void operator()(char *p) const { cJSON_free(p); }
};
using TextPtr = std::unique_ptr<char, TextDeleter>;
struct TlvDeleter {
    void operator()(root_tlv_t *t) const { root_tlv_free(t); }
};
using TlvPtr = std::unique_ptr<root_tlv_t, TlvDeleter>;

// Log texts for the three HMAC steps, so that the response check and the ack can share sign_hex
// and still log their own wording.
struct DigestTexts {
    const char *starts, *update, *finish;
};

// Compares n bytes without stopping at the first difference, so the running time does not tell how
// many leading digits matched. Both buffers must hold n bytes; handle_response checks the peer's
// length before it calls this.
int ct_equal(const char *a, const char *b, size_t n) {
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i) diff = (unsigned char)(diff | ((unsigned char)a[i] ^ (unsigned char)b[i]));
    return diff == 0;
}

// HMAC of text under auth_key, written as hex. Every call begins with hmac_starts, so nothing from
// an earlier use of the shared md_ctx, which also signs the TLV records, leaks into the result.
// Returns 0 or the mbedTLS error; out_hex is written only on success.
int sign_hex(relay_session_t *s, const char *text, char out_hex[65], const DigestTexts &t) {
    uint8_t mac[32];
    int r = mbedtls_md_hmac_starts(s->md_ctx, s->auth_key, s->auth_key_len);
    if (r != 0) {
        P2P_LOGE(RELAY_SRC, "%s", t.starts);
        return r;
    }
    r = mbedtls_md_hmac_update(s->md_ctx, reinterpret_cast<const unsigned char *>(text), strlen(text));
    if (r != 0) {
        P2P_LOGE(RELAY_SRC, "%s", t.update);
        return r;
    }
    r = mbedtls_md_hmac_finish(s->md_ctx, mac);
    if (r != 0) {
        P2P_LOGE(RELAY_SRC, "%s", t.finish);
        return r;
    }
    // 32 digest bytes become 64 digits, and the 65th byte takes the terminator.
    kova_p2p_misc_bytes_to_hex(out_hex, 65, mac, sizeof mac, nullptr);
    return 0;
}

// Uses the caller's generator when there is one and it reports 0; a missing or failing generator
// falls back to the transport's random bytes, so the caller gets no error to handle.
void random_bytes(relay_session_t *s, uint8_t *out, size_t n) {
    if (s->f_rng && s->f_rng(s->p_rng, out, n) == 0) return;
    kova_p2p_misc_rand_bytes(out, n);
}

/* "devId" is the callee's id: the remote id when the device placed the call. */
void add_ids(cJSON *o, const relay_session_t *s) {
    cJSON_AddItemToObject(o, "clientType", cJSON_CreateNumber(s->client_type));
}
// With client_type 1, local "A" and remote "B" give devId "B" and uId "A"; with another type the
// two swap.
void add_dev_uid(cJSON *o, const relay_session_t *s) {
    const char *dev = s->client_type == 1 ? s->remote_id : s->local_id;
    const char *uid = s->client_type == 1 ? s->local_id : s->remote_id;
    cJSON_AddItemToObject(o, "devId", cJSON_CreateString(dev));
    cJSON_AddItemToObject(o, "uId", cJSON_CreateString(uid));
}

// Prints the JSON object, logs it and passes it on for encryption. A null o is accepted and
// reported with json_err, so callers need not handle a failed cJSON_CreateObject themselves.
// log_fmt must contain exactly one %s. The message borrows the printed text, which lives until
// this function returns.
int encode_json(relay_session_t *s, uint16_t kind, cJSON *o, const char *json_err, const char *text_err,
                const char *log_fmt, uint8_t *out, uint32_t out_size, uint32_t *pos) {
    if (!o) {
        P2P_LOGE(RELAY_SRC, "%s", json_err);
        return -1;
    }
    TextPtr text(cJSON_PrintUnformatted(o));
    if (!text) {
        P2P_LOGE(RELAY_SRC, "%s\n", text_err);
        return -1;
    }
    P2P_LOGI(RELAY_SRC, log_fmt, text.get());
    relay_handshake_msg msg{};
    msg.kind = kind;
    msg.json = text.get();
    msg.json_len = (uint32_t)strlen(text.get());
    return relay_session_encode_handshake(s, &msg, out, out_size, pos);
}

/* Removes PKCS#7 padding: every pad byte must carry the pad length, and at
 * least one byte of text must remain. */
int strip_padding(uint8_t *plain, uint32_t len, uint32_t *text_len) {
    // len must be at least 1; the caller has already required a non-zero multiple of 16. For 112
    // decrypted bytes ending in twelve bytes of value 12, text_len becomes 100 and plain[100] is
    // set to 0, so that the JSON parser sees a terminated string.
    uint8_t p = plain[len - 1];
    bool ok = p != 0 && p <= 16 && p < len;
    for (uint32_t i = 0; ok && i < p; ++i) ok = plain[len - 1 - i] == p;
    if (!ok) {
        P2P_LOGE(RELAY_SRC, "padding size [%d] error when decrypt\n", p);
        return -1;
    }
    *text_len = len - p;
    plain[*text_len] = 0;
    return 0;
}

/* "signature=<hex>,random=<text>" into the session's peer texts. */
int take_authorization(relay_session_t *s, const cJSON *auth) {
    // Old texts go first, so that a failure below leaves empty strings and not the values of an
    // earlier message.
    relay_session_free_peer_auth(s);
    if (!cJSON_ItemIsString(auth)) {
        P2P_LOGE(RELAY_SRC, "NULL pointer when parse auth\n");
        return -1;
    }
    const char *text = auth->valuestring;
    const char *sig = strstr(text, "signature=");
    const char *rnd = strstr(text, ",random=");
    // ",random=" starts with a comma and so cannot begin inside "signature=". Once it is known to
    // come after sig, the length computed below cannot be negative. For "signature=ab,random=xy"
    // the marks are at 0 and 12, which gives sig_len 12 - 10 = 2 and the random text "xy".
    if (!sig || !rnd || rnd < sig) return -1;
    sig += strlen("signature=");
    size_t sig_len = (size_t)(rnd - sig);
    rnd += strlen(",random=");
    size_t rnd_len = strlen(rnd);
    // The fields hold 127 characters and a terminator; longer texts are refused, not cut.
    if (sig_len > RELAY_PEER_TEXT_MAX || rnd_len > RELAY_PEER_TEXT_MAX) return -1;
    memcpy(s->peer_signature, sig, sig_len);
    s->peer_signature[sig_len] = 0;
    memcpy(s->peer_random, rnd, rnd_len);
    s->peer_random[rnd_len] = 0;
    return 0;
}

int handle_response(relay_session_t *s, const char *text) {
    // Checked before anything is parsed, because take_authorization would clear the peer texts
    // that a repeated ack still has to sign.
    if (s->response_seen) {
        P2P_LOGE(RELAY_SRC, "duplicated handshake pkt [%d] from server\n", RELAY_MSG_RESPONSE);
        return RELAY_HS_DUPLICATE;
    }
    JsonPtr j(cJSON_Parse(text));
    if (!j) {
        P2P_LOGE(RELAY_SRC, "parse handshake response JSON failed\n");
        return -1;
    }
    const cJSON *code = cJSON_FindObjectItem(j.get(), "statuscode");
    // A missing or non-numeric status code is passed over; the signature check further down
    // decides. The three listed codes return -1 and leave response_seen at 0.
    if (cJSON_ItemIsNumber(code)) {
        if (code->valueint == 400) {
            P2P_LOGE(RELAY_SRC, "Bad Request 400\n");
            return -1;
        }
        if (code->valueint == 1000) {
            P2P_LOGE(RELAY_SRC, "session occupied\n");
            return -1;
        }
        if (code->valueint == 1001) {
            P2P_LOGE(RELAY_SRC, "session not exist\n");
            return -1;
        }
    }
    const cJSON *auth = cJSON_FindObjectItem(j.get(), "authorization");
    if (!auth) {
        P2P_LOGE(RELAY_SRC, "not auth in handshake response\n");
        return -1;
    }
    // A malformed authorization is only remembered here; it ends in the same mismatch branch as a
    // wrong signature.
    bool taken = take_authorization(s, auth) == 0;
    // The longest fields need 63 + 63 + 127 + 32 characters and three colons, 288 in all, so the
    // text is not cut. It contains our own random text, which ties the peer's signature to this
    // handshake.
    char text_in[4 * 128 + 8];
    snprintf(text_in, sizeof text_in, "%s:%s:%s:%s", s->username, s->session_id, s->local_id, s->random);
    char expect[65];
    int r = sign_hex(s, text_in, expect,
                     {"hmac starts error when handle handshake response\n",
                      "hamc update error when handle handshake response\n",
                      "hmac finish error when handle handshake response\n"});
    if (r != 0) return r;
    // The length test comes before ct_equal, which reads exactly 64 bytes.
    if (!taken || strlen(s->peer_signature) != 64 || !ct_equal(expect, s->peer_signature, 64)) {
        // The expected value is keyed with the shared secret: not logged.
        P2P_LOGE(RELAY_SRC, "hmac not match when handling handshake response: [***] != [%s]\n", s->peer_signature);
        // The rejected texts are cleared and 0 is returned, meaning ignored: the session goes on
        // waiting and a later response can still be accepted.
        relay_session_free_peer_auth(s);
        return 0;
    }
    // Only an authenticated response counts: a forged one must not make the
    // real one look like a duplicate.
    s->response_seen = 1;
    return RELAY_HS_RESPONSE_OK;
}

int handle_complete(relay_session_t *s, const char *text) {
    // One well-formed complete message is taken per session; later ones are reported as duplicates
    // without being parsed.
    if (s->complete_seen) {
        P2P_LOGE(RELAY_SRC, "duplicated handshake pkt [%d] from server\n", RELAY_MSG_COMPLETE);
        return RELAY_HS_DUPLICATE;
    }
    JsonPtr j(cJSON_Parse(text));
    if (!j) {
        P2P_LOGE(RELAY_SRC, "parse handshake complete body JSON failed\n");
        return -1;
    }
    const cJSON *method = cJSON_FindObjectItem(j.get(), "method");
    const cJSON *code = cJSON_FindObjectItem(j.get(), "statuscode");
    if (!method || !code) {
        P2P_LOGE(RELAY_SRC, "handshake complete without method or statuscode\n");
        return -1;
    }
    // Set before the verdict, so a refusal also uses up the one complete message. Bodies that do
    // not parse or lack a field returned earlier and do not count.
    s->complete_seen = 1;
    if (cJSON_ItemIsString(method) && strcmp(method->valuestring, "complete") == 0 && cJSON_ItemIsNumber(code) &&
        code->valueint == 200)
        return RELAY_HS_COMPLETE_OK;
    return RELAY_HS_REFUSED;
}

}  // namespace

extern "C" {

// Derives both keys from one credential. A text of 20 characters puts its first 16 into tlv_key
// and all 20, followed by 44 zero bytes, into auth_key; one of 10 characters leaves 6 zero bytes
// in tlv_key.
int relay_session_set_keys(relay_session_t *s, const char *credential) {
    if (!s || !credential) return -1;
    size_t n = strlen(credential);
    if (n > RELAY_TEXT_MAX) {
        P2P_LOGE(RELAY_SRC, "relay credential of %zu characters, at most %d\n", n, RELAY_TEXT_MAX);
        return -1;
    }
    // Cleared first, because the copies below may be shorter than the keys and must not leave
    // bytes of an earlier credential behind them.
    memset(s->tlv_key, 0, sizeof s->tlv_key);
    memset(s->auth_key, 0, sizeof s->auth_key);
    memcpy(s->tlv_key, credential, n < 16 ? n : 16);
    memcpy(s->auth_key, credential, n);
    s->tlv_key_len = 16;
    // HMAC itself fills a short key with zeros up to the 64-byte block of SHA-256, so this length
    // gives the same digest as the bare credential.
    s->auth_key_len = 64;
    return 0;
}

// The texts are arrays inside the session, so nothing is released; they only become empty strings.
// An ack built after this would sign empty peer texts.
void relay_session_free_peer_auth(relay_session_t *s) {
    if (!s) return;
    s->peer_signature[0] = 0;
    s->peer_random[0] = 0;
}

int relay_session_sign_text(relay_session_t *s, const char *text, char out_hex[65]) {
    return sign_hex(s, text, out_hex,
                    {"hmac starts error when send handshake ack\n", "hmac update error when send handshake ack\n",
                     "hmac finish error when send handshake ack\n"});
}

// Pads, encrypts and signs one message. The caller sets kind, json and json_len; msg->iv is
// overwritten here with fresh random bytes, so a message that is sent again gets a new IV.
int relay_session_encode_handshake(relay_session_t *s, relay_handshake_msg *msg, uint8_t *out, uint32_t out_size,
                                   uint32_t *pos) {
    if (!s || !msg || !msg->json || !s->aes_enc) return -1;
    // 1 to 16 pad bytes must fit the body buffer.
    if (msg->json_len >= RELAY_BODY_MAX) {
        P2P_LOGE(RELAY_SRC, "handshake pkt encrypt fail: %d\n", -1);
        return -1;
    }
    random_bytes(s, msg->iv, sizeof msg->iv);
    uint8_t plain[RELAY_BODY_MAX] = {0};
    uint8_t cipher[RELAY_BODY_MAX];
    memcpy(plain, msg->json, msg->json_len);
    // There is always at least one pad byte, so the receiver can always read the pad length. A
    // json_len of 100 gives n = 12, 96 gives a full block of 16, and the longest accepted length,
    // 2047, gives 1 and fills the 2048-byte buffer exactly.
    uint32_t n = 16 - msg->json_len % 16;
    memset(plain + msg->json_len, (int)n, n);
    uint32_t len = msg->json_len + n;
    // The CBC call changes the IV it is given. It works on a copy, because the record must carry
    // the original value for the receiver to decrypt the first block.
    uint8_t iv[16];
    memcpy(iv, msg->iv, 16);
    int r = mbedtls_aes_crypt_cbc(s->aes_enc, MBEDTLS_AES_ENCRYPT, len, iv, plain, cipher);
    if (r != 0) {
        P2P_LOGE(RELAY_SRC, "cbc enc handshake packet error\n");
        P2P_LOGE(RELAY_SRC, "handshake pkt encrypt fail: %d\n", r);
        return -1;
    }
    TlvPtr t(root_tlv_create(ROOT_TLV_HANDSHAKE, s->md_ctx, s->md_info, s->tlv_key, s->tlv_key_len));
    if (!t) {
        P2P_LOGE(RELAY_SRC, "create root tlv for handshake fail\n");
        return -1;
    }
    uint16_t kind = msg->kind;
    root_tlv_add_child(t.get(), RELAY_CHILD_KIND, 2, &kind, ROOT_TLV_KIND_U16);
    root_tlv_add_child(t.get(), RELAY_CHILD_IV, 16, msg->iv, ROOT_TLV_KIND_BYTES);
    root_tlv_add_child(t.get(), RELAY_CHILD_SESSION, (uint16_t)strlen(s->session_id), s->session_id,
                       ROOT_TLV_KIND_TEXT);
    root_tlv_add_child(t.get(), RELAY_CHILD_USER, (uint16_t)strlen(s->username), s->username, ROOT_TLV_KIND_TEXT);
    root_tlv_add_child(t.get(), RELAY_CHILD_BODY, (uint16_t)len, cipher, ROOT_TLV_KIND_BYTES);
    r = root_tlv_encode_signed(t.get(), out, out_size, pos);
    if (r != 0) {
        P2P_LOGE(RELAY_SRC, "root tlv encode fail: %d\n", r);
        return -1;
    }
    return 0;
}

// Opens the handshake with our random text, which the server's response has to sign. A failed
// object creation is reported by encode_json.
int relay_session_send_handshake_request(relay_session_t *s, uint8_t *out, uint32_t out_size, uint32_t *pos) {
    if (!s) return -1;
    JsonPtr o(cJSON_CreateObject());
    if (o) {
        char auth[64];
        snprintf(auth, sizeof auth, "random=%s", s->random);
        add_ids(o.get(), s);
        cJSON_AddItemToObject(o.get(), "method", cJSON_CreateString("request"));
        add_dev_uid(o.get(), s);
        cJSON_AddItemToObject(o.get(), "authorization", cJSON_CreateString(auth));
    }
    return encode_json(s, RELAY_MSG_REQUEST, o.get(), "handshake request JSON error\n",
                       "handshake request JSON to string error", "handshake request:[%s]\n", out, out_size, pos);
}

// Answers an accepted response by signing its signature and random text together with our ids. It
// must run after RELAY_HS_RESPONSE_OK and before relay_session_free_peer_auth.
int relay_session_send_handshake_ack(relay_session_t *s, uint8_t *out, uint32_t out_size, uint32_t *pos) {
    if (!s) return -1;
    // At most 63 + 63 + 3 * 127 characters and four colons, 511 in all, so no part of the signed
    // text is cut.
    char text[5 * 128 + 8];
    snprintf(text, sizeof text, "%s:%s:%s:%s:%s", s->username, s->session_id, s->local_id, s->peer_signature,
             s->peer_random);
    char sig[65];
    int r = relay_session_sign_text(s, text, sig);
    if (r != 0) return r;
    JsonPtr o(cJSON_CreateObject());
    if (o) {
        char auth[96];
        snprintf(auth, sizeof auth, "signature=%s", sig);
        add_ids(o.get(), s);
        cJSON_AddItemToObject(o.get(), "method", cJSON_CreateString("ack"));
        add_dev_uid(o.get(), s);
        cJSON_AddItemToObject(o.get(), "statuscode", cJSON_CreateNumber(200));
        cJSON_AddItemToObject(o.get(), "authorization", cJSON_CreateString(auth));
    }
    return encode_json(s, RELAY_MSG_ACK, o.get(), "handshake ack JSON error\n", "handshake ack JSON to string error",
                       "handshake ack:[%s]\n", out, out_size, pos);
}

// Verifies, decrypts and dispatches one record. Returns a RELAY_HS_ value, 0 for an ignored
// response, -1 for a record that cannot be used, or the digest error of the response check.
int relay_session_handle_handshake_msg(relay_session_t *s, const uint8_t *buf, uint32_t size) {
    if (!s || !buf || !s->aes_dec) return -1;
    root_tlv_t t{};
    t.md_ctx = s->md_ctx;
    t.md_info = s->md_info;
    t.key = s->tlv_key;
    t.key_len = s->tlv_key_len;
    // Handshake records from the server are always signed.
    if (size <= ROOT_TLV_HEADER || root_tlv_decode_verified(&t, buf, size) != 0 || t.type != ROOT_TLV_HANDSHAKE) {
        P2P_LOGE(RELAY_SRC, "decode handshake tlv fail\n");
        return -1;
    }
    const root_tlv_child *kind = root_tlv_find_child(&t, RELAY_CHILD_KIND);
    const root_tlv_child *iv = root_tlv_find_child(&t, RELAY_CHILD_IV);
    const root_tlv_child *body = root_tlv_find_child(&t, RELAY_CHILD_BODY);
    const root_tlv_child *sid = root_tlv_find_child(&t, RELAY_CHILD_SESSION);
    const root_tlv_child *user = root_tlv_find_child(&t, RELAY_CHILD_USER);
    // Children are checked before use: the kind is read as two bytes, the IV as 16, and CBC needs
    // whole blocks. Session and user may be absent; if present, their length is bounded.
    if (!kind || kind->length != 2 || !iv || iv->length != 16 || !body || body->length == 0 ||
        body->length % 16 != 0 || body->length > RELAY_BODY_MAX || (sid && sid->length > RELAY_ID_MAX) ||
        (user && user->length > RELAY_ID_MAX)) {
        P2P_LOGE(RELAY_SRC, "decode handshake tlv fail\n");
        return -1;
    }
    const auto *k = static_cast<const uint8_t *>(kind->value);
    // The kind is big-endian: bytes 0 and 3 give 3, RELAY_MSG_COMPLETE.
    uint16_t msg_kind = (uint16_t)((k[0] << 8) | k[1]);
    uint8_t ivc[16];
    memcpy(ivc, iv->value, 16);
    uint8_t plain[RELAY_BODY_MAX + 1];
    int r = mbedtls_aes_crypt_cbc(s->aes_dec, MBEDTLS_AES_DECRYPT, body->length, ivc,
                                  static_cast<const uint8_t *>(body->value), plain);
    if (r != 0) {
        P2P_LOGE(RELAY_SRC, "cbc decrypt handshake error: %d\n", r);
        return -1;
    }
    uint32_t text_len = 0;
    if (strip_padding(plain, body->length, &text_len) != 0) return -1;
    const char *text = reinterpret_cast<const char *>(plain);
    if (msg_kind == RELAY_MSG_RESPONSE) return handle_response(s, text);
    if (msg_kind == RELAY_MSG_COMPLETE) return handle_complete(s, text);
    // Other kinds, also the ones a client sends itself, get the duplicate result, which the socket
    // skips without changing state.
    P2P_LOGE(RELAY_SRC, "duplicated handshake pkt [%d] from server\n", msg_kind);
    return RELAY_HS_DUPLICATE;
}

// Wraps a payload as the single body child of an unsigned data record. An empty payload is
// refused, and so is one above 65535 bytes, which the 16-bit child length cannot express.
int relay_session_encode_data(relay_session_t *s, const uint8_t *payload, uint32_t len, uint8_t *out,
                              uint32_t out_size, uint32_t *pos) {
    (void)s;
    if (!payload || len == 0 || len > 0xFFFF) return -1;
    root_tlv_t t{};
    t.type = ROOT_TLV_DATA;
    root_tlv_add_child(&t, RELAY_CHILD_BODY, (uint16_t)len, payload, ROOT_TLV_KIND_BYTES);
    int r = root_tlv_encode(&t, out, out_size, pos);
    if (r != 0) {
        P2P_LOGE(RELAY_SRC, "root tlv encode fail: %d\n", r);
        return -1;
    }
    return 0;
}

// Finds the payload of a data record. Returns null when the record does not decode or has no body
// child; out_len is written only on success and may be null.
const uint8_t *relay_session_decode_data(relay_session_t *s, const uint8_t *buf, uint32_t size, uint32_t *out_len) {
    (void)s;
    root_tlv_t t{};
    if (root_tlv_decode(&t, buf, size) != 0) {
        P2P_LOGE(RELAY_SRC, "decode tcp data tlv fail\n");
        return nullptr;
    }
    const root_tlv_child *c = root_tlv_find_child(&t, RELAY_CHILD_BODY);
    if (!c) return nullptr;
    if (out_len) *out_len = c->length;
    return static_cast<const uint8_t *>(c->value);
}

}  // extern "C"
