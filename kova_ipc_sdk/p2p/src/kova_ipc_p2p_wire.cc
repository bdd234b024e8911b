/*
 * Converts the login record and the command header between structs and little-endian wire bytes,
 * and builds the login digest text. Each decoder and its encoder use the same fixed offsets, so a
 * layout change has to be made in both. Fields are moved one by one, which keeps struct padding
 * and host byte order off the wire. No state is kept between calls.
 */
#include "kova_ipc_p2p_wire.h"

#include <cstdio>
#include <cstring>

#include "digest_md5.h"
#include <kova/byte_order.h>

using kova::load_le16;
using kova::load_le32;
using kova::store_le16;
using kova::store_le32;

namespace {

// A fixed text field: copied whole, always terminated in memory.
template <size_t N>
void get_text(char (&dst)[N], const uint8_t *src) {
    std::memcpy(dst, src, N);
    // A field filled to its last byte loses that byte to the terminator.
    dst[N - 1] = '\0';
}
template <size_t N>
void put_text(uint8_t *dst, const char (&src)[N]) {
    // Zeroing first keeps the bytes behind a short text defined on the wire.
    std::memset(dst, 0, N);
    std::memcpy(dst, src, strnlen(src, N - 1));
}

}  // namespace

extern "C" int p2p_login_decode(const uint8_t *in, size_t len, P2pLoginRecord *out) {
    if (!in || !out || len < P2P_LOGIN_RECORD_LEN) return -1;
    out->mark = load_le32(in);
    out->reserved = load_le32(in + 4);
    get_text(out->user, in + 8);
    get_text(out->digest, in + 40);
    return 0;
}

extern "C" int p2p_login_encode(const P2pLoginRecord *rec, uint8_t out[P2P_LOGIN_RECORD_LEN]) {
    if (!rec || !out) return -1;
    store_le32(out, rec->mark);
    store_le32(out + 4, rec->reserved);
    put_text(out + 8, rec->user);
    put_text(out + 40, rec->digest);
    return 0;
}

extern "C" int p2p_cmd_header_decode(const uint8_t *in, size_t len, P2pCmdHeader *out) {
    // A longer input is accepted, since the body may follow; body_len is returned as read, not
    // compared with len.
    if (!in || !out || len < P2P_CMD_HEADER_LEN) return -1;
    out->mark = load_le32(in);
    out->req_id = load_le32(in + 4);
    out->answer = load_le32(in + 8);
    out->cmd = load_le16(in + 12);
    out->sub_cmd = load_le16(in + 14);
    out->body_len = load_le32(in + 16);
    return 0;
}

extern "C" int p2p_cmd_header_encode(const P2pCmdHeader *hdr, uint8_t out[P2P_CMD_HEADER_LEN]) {
    if (!hdr || !out) return -1;
    store_le32(out, hdr->mark);
    store_le32(out + 4, hdr->req_id);
    store_le32(out + 8, hdr->answer);
    store_le16(out + 12, hdr->cmd);
    store_le16(out + 14, hdr->sub_cmd);
    store_le32(out + 16, hdr->body_len);
    return 0;
}

extern "C" void p2p_login_digest(const char *passwd, const char *local_key, char out[33]) {
    uni_md5_ctx c;
    uint8_t d[16];
    uni_md5_init(&c);
    uni_md5_update(&c, reinterpret_cast<const uint8_t *>(passwd), static_cast<uint32_t>(strlen(passwd)));
    uni_md5_update(&c, reinterpret_cast<const uint8_t *>("||"), 2);
    uni_md5_update(&c, reinterpret_cast<const uint8_t *>(local_key), static_cast<uint32_t>(strlen(local_key)));
    uni_md5_final(&c, d);
    // Each call writes two digits and a terminator that the next overwrites; the last (i = 15)
    // fills out[30] to out[32].
    for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
}
