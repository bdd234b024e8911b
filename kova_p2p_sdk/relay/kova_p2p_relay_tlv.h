/* Relay records: a 4-byte root header (type, length, big-endian) followed by
 * children, each a 4-byte header, its value and zero padding to a multiple
 * of 4. A signed record ends with a type-8 child holding the HMAC-SHA-256 of
 * every byte before the digest. Pure codec: no sockets, no state. */
#ifndef KOVA_P2P_RELAY_TLV_H
#define KOVA_P2P_RELAY_TLV_H

#include <mbedtls/md.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ROOT_TLV_HANDSHAKE = 0xF400,
    ROOT_TLV_HEARTBEAT = 0xF500,
    ROOT_TLV_DATA = 0xF600,
};

/* How a child's value is written. */
enum { ROOT_TLV_KIND_U16 = 0, ROOT_TLV_KIND_U32 = 1, ROOT_TLV_KIND_BYTES = 2, ROOT_TLV_KIND_TEXT = 3 };

#define ROOT_TLV_SIG_TYPE 8
#define ROOT_TLV_DIGEST_SIZE 32
#define ROOT_TLV_MAX_CHILDREN 20
#define ROOT_TLV_HEADER 4

typedef struct root_tlv_child {
    uint16_t type;
    uint16_t length;
    const void *value; /* after decoding: points into the decoded buffer */
    uint32_t kind;
    uint16_t padding;
} root_tlv_child;

typedef struct root_tlv_t {
    uint16_t type;
    uint16_t length; /* root length, accumulated by the encoders */
    root_tlv_child children[ROOT_TLV_MAX_CHILDREN];
    uint16_t count;
    mbedtls_md_context_t *md_ctx; /* set up for HMAC, owned by the caller */
    const mbedtls_md_info_t *md_info;
    const uint8_t *key;
    uint32_t key_len;
} root_tlv_t;

root_tlv_t *root_tlv_create(uint16_t type, mbedtls_md_context_t *md_ctx, const mbedtls_md_info_t *md_info,
                            const uint8_t *key, uint32_t key_len);
void root_tlv_free(root_tlv_t *tlv);
/* The value is not copied: it must live until the record is encoded.
 * -1 when the record already holds ROOT_TLV_MAX_CHILDREN children. */
int root_tlv_add_child(root_tlv_t *tlv, uint16_t type, uint16_t length, const void *value, uint32_t kind);
/* Encoders write at out[*pos] and advance *pos; -1 when the record does not
 * fit out_size or its root length would pass 65,535. */
int root_tlv_encode_signed(root_tlv_t *tlv, uint8_t *out, uint32_t out_size, uint32_t *pos);
int root_tlv_encode(root_tlv_t *tlv, uint8_t *out, uint32_t out_size, uint32_t *pos);
int root_tlv_encode_empty(uint16_t type, uint8_t *out, uint32_t out_size, uint32_t *pos);
int root_tlv_parse_header(const uint8_t *buf, uint16_t *type, uint16_t *length);
/* Decoding needs the whole record: size must be 4 + root length. The
 * verified decoder accepts a bare root header (a heartbeat) and otherwise
 * only records whose last child is a valid signature. */
int root_tlv_decode_verified(root_tlv_t *tlv, const uint8_t *buf, uint32_t size);
int root_tlv_decode(root_tlv_t *tlv, const uint8_t *buf, uint32_t size);
int root_tlv_sign(root_tlv_t *tlv, const uint8_t *data, uint32_t len, uint8_t *out);
/* The last child of the given type, or NULL. */
const root_tlv_child *root_tlv_find_child(const root_tlv_t *tlv, uint16_t type);

#ifdef __cplusplus
}
#endif
#endif
