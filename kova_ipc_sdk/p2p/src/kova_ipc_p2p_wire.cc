#include "kova_ipc_p2p_wire.h"

#include <cstdio>
#include <cstring>

#include "digest_md5.h"

namespace {

uint32_t get_u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t get_u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put_u32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// A fixed text field: copied whole, always terminated in memory.
template <size_t N>
void get_text(char (&dst)[N], const uint8_t *src) {
    std::memcpy(dst, src, N);
    dst[N - 1] = '\0';
}
template <size_t N>
void put_text(uint8_t *dst, const char (&src)[N]) {
    std::memset(dst, 0, N);
    std::memcpy(dst, src, strnlen(src, N - 1));
}

}  // namespace

extern "C" int p2p_login_decode(const uint8_t *in, size_t len, P2pLoginRecord *out) {
    if (!in || !out || len < P2P_LOGIN_RECORD_LEN) return -1;
    out->mark = get_u32(in);
    out->reserved = get_u32(in + 4);
    get_text(out->user, in + 8);
    get_text(out->digest, in + 40);
    return 0;
}

extern "C" int p2p_login_encode(const P2pLoginRecord *rec, uint8_t out[P2P_LOGIN_RECORD_LEN]) {
    if (!rec || !out) return -1;
    put_u32(out, rec->mark);
    put_u32(out + 4, rec->reserved);
    put_text(out + 8, rec->user);
    put_text(out + 40, rec->digest);
    return 0;
}

extern "C" int p2p_cmd_header_decode(const uint8_t *in, size_t len, P2pCmdHeader *out) {
    if (!in || !out || len < P2P_CMD_HEADER_LEN) return -1;
    out->mark = get_u32(in);
    out->req_id = get_u32(in + 4);
    out->answer = get_u32(in + 8);
    out->cmd = get_u16(in + 12);
    out->sub_cmd = get_u16(in + 14);
    out->body_len = get_u32(in + 16);
    return 0;
}

extern "C" int p2p_cmd_header_encode(const P2pCmdHeader *hdr, uint8_t out[P2P_CMD_HEADER_LEN]) {
    if (!hdr || !out) return -1;
    put_u32(out, hdr->mark);
    put_u32(out + 4, hdr->req_id);
    put_u32(out + 8, hdr->answer);
    put_u16(out + 12, hdr->cmd);
    put_u16(out + 14, hdr->sub_cmd);
    put_u32(out + 16, hdr->body_len);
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
    for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
}
