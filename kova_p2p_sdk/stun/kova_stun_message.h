/* STUN messages (RFC 5389 with the TURN and ICE attributes, and classic
 * RFC 3489 messages when the magic is not the cookie): an in-memory record
 * with typed attribute records, its encoder and decoder, MESSAGE-INTEGRITY
 * (HMAC-SHA1) and FINGERPRINT (CRC-32 XOR 0x5354554E), transaction ids and
 * the ERROR-CODE reasons. A pure codec: bytes <-> records, nothing else.
 * Results are 0 or the codes of kova_p2p_errno.h (STUN status codes such as
 * 420 where noted). */
#ifndef KOVA_STUN_MESSAGE_H
#define KOVA_STUN_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

#include "kova_p2p_errno.h"
#include "kova_p2p_pool.h"
#include "kova_p2p_sockaddr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KOVA_P2P_STUN_MAGIC 0x2112A442u
#define KOVA_P2P_STUN_HEADER_LEN 20
#define KOVA_P2P_STUN_MAX_ATTR 32
#define KOVA_P2P_STUN_MAX_PKT_LEN 1500
/* The longest datagram the transport hands a relay: an SRTP packet of the
 * media path may reach 1,500 bytes. */
#define KOVA_P2P_MAX_DATAGRAM 1500
/* A message this end builds: a Send indication that carries the longest
 * datagram (header, IPv6 XOR-PEER-ADDRESS, DATA header and padding, a
 * SOFTWARE of up to 64 bytes, FINGERPRINT) fits, as does any request. */
#define KOVA_P2P_STUN_TX_LEN (KOVA_P2P_STUN_HEADER_LEN + 24 + 4 + KOVA_P2P_MAX_DATAGRAM + 3 + 4 + 64 + 8)
/* Value limits of received strings (RFC 5389 15.3, 15.7, 15.8, 15.10):
 * USERNAME below 513 bytes; REALM, NONCE, SOFTWARE and ERROR-CODE reasons
 * fewer than 128 characters, at most 763 bytes. */
#define KOVA_P2P_STUN_MAX_USERNAME 512
#define KOVA_P2P_STUN_MAX_TEXT 763

/* Methods and classes. */
enum {
    KOVA_P2P_STUN_BINDING_METHOD = 1,
    KOVA_P2P_STUN_SHARED_SECRET_METHOD = 2,
    KOVA_P2P_STUN_ALLOCATE_METHOD = 3,
    KOVA_P2P_STUN_REFRESH_METHOD = 4,
    KOVA_P2P_STUN_SEND_METHOD = 6,
    KOVA_P2P_STUN_DATA_METHOD = 7,
    KOVA_P2P_STUN_CREATE_PERM_METHOD = 8,
    KOVA_P2P_STUN_CHANNEL_BIND_METHOD = 9
};
#define KOVA_P2P_STUN_REQUEST_CLASS 0x0000
#define KOVA_P2P_STUN_INDICATION_CLASS 0x0010
#define KOVA_P2P_STUN_SUCCESS_CLASS 0x0100
#define KOVA_P2P_STUN_ERROR_CLASS 0x0110
#define KOVA_P2P_STUN_CLASS_MASK 0x0110
#define KOVA_P2P_STUN_METHOD(t) ((uint16_t)((t)&0xFEEF))
#define KOVA_P2P_STUN_IS_REQUEST(t) (((t)&KOVA_P2P_STUN_CLASS_MASK) == KOVA_P2P_STUN_REQUEST_CLASS)
#define KOVA_P2P_STUN_IS_INDICATION(t) (((t)&KOVA_P2P_STUN_CLASS_MASK) == KOVA_P2P_STUN_INDICATION_CLASS)
#define KOVA_P2P_STUN_IS_SUCCESS(t) (((t)&KOVA_P2P_STUN_CLASS_MASK) == KOVA_P2P_STUN_SUCCESS_CLASS)
#define KOVA_P2P_STUN_IS_ERROR(t) (((t)&KOVA_P2P_STUN_CLASS_MASK) == KOVA_P2P_STUN_ERROR_CLASS)
#define KOVA_P2P_STUN_IS_RESPONSE(t) (((t)&0x0100) != 0)
enum {
    KOVA_P2P_STUN_BINDING_REQUEST = 0x0001,
    KOVA_P2P_STUN_BINDING_RESPONSE = 0x0101,
    KOVA_P2P_STUN_BINDING_ERROR_RESPONSE = 0x0111,
    KOVA_P2P_STUN_BINDING_INDICATION = 0x0011,
    KOVA_P2P_STUN_ALLOCATE_REQUEST = 0x0003,
    KOVA_P2P_STUN_REFRESH_REQUEST = 0x0004,
    KOVA_P2P_STUN_SEND_INDICATION = 0x0016,
    KOVA_P2P_STUN_DATA_INDICATION = 0x0017,
    KOVA_P2P_STUN_CREATE_PERM_REQUEST = 0x0008
};

/* Attribute types with a descriptor. */
enum {
    KOVA_P2P_STUN_ATTR_MAPPED_ADDR = 0x0001,
    KOVA_P2P_STUN_ATTR_RESPONSE_ADDR = 0x0002,
    KOVA_P2P_STUN_ATTR_CHANGE_REQUEST = 0x0003,
    KOVA_P2P_STUN_ATTR_SOURCE_ADDR = 0x0004,
    KOVA_P2P_STUN_ATTR_CHANGED_ADDR = 0x0005,
    KOVA_P2P_STUN_ATTR_USERNAME = 0x0006,
    KOVA_P2P_STUN_ATTR_PASSWORD = 0x0007,
    KOVA_P2P_STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
    KOVA_P2P_STUN_ATTR_ERROR_CODE = 0x0009,
    KOVA_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
    KOVA_P2P_STUN_ATTR_REFLECTED_FROM = 0x000B,
    KOVA_P2P_STUN_ATTR_CHANNEL_NUMBER = 0x000C,
    KOVA_P2P_STUN_ATTR_LIFETIME = 0x000D,
    KOVA_P2P_STUN_ATTR_MAGIC_COOKIE = 0x000F,
    KOVA_P2P_STUN_ATTR_BANDWIDTH = 0x0010,
    KOVA_P2P_STUN_ATTR_XOR_PEER_ADDR = 0x0012,
    KOVA_P2P_STUN_ATTR_DATA = 0x0013,
    KOVA_P2P_STUN_ATTR_REALM = 0x0014,
    KOVA_P2P_STUN_ATTR_NONCE = 0x0015,
    KOVA_P2P_STUN_ATTR_XOR_RELAYED_ADDR = 0x0016,
    KOVA_P2P_STUN_ATTR_REQ_ADDR_TYPE = 0x0017,
    KOVA_P2P_STUN_ATTR_EVEN_PORT = 0x0018,
    KOVA_P2P_STUN_ATTR_REQ_TRANSPORT = 0x0019,
    KOVA_P2P_STUN_ATTR_DONT_FRAGMENT = 0x001A,
    KOVA_P2P_STUN_ATTR_XOR_MAPPED_ADDR = 0x0020,
    KOVA_P2P_STUN_ATTR_TIMER_VAL = 0x0021,
    KOVA_P2P_STUN_ATTR_RESERVATION_TOKEN = 0x0022,
    KOVA_P2P_STUN_ATTR_XOR_REFLECTED_FROM = 0x0023,
    KOVA_P2P_STUN_ATTR_PRIORITY = 0x0024,
    KOVA_P2P_STUN_ATTR_USE_CANDIDATE = 0x0025,
    KOVA_P2P_STUN_ATTR_ICMP = 0x0030,
    KOVA_P2P_STUN_ATTR_END_MANDATORY_ATTR = 0x0031,
    KOVA_P2P_STUN_ATTR_SOFTWARE = 0x8022,
    KOVA_P2P_STUN_ATTR_ALTERNATE_SERVER = 0x8023,
    KOVA_P2P_STUN_ATTR_REFRESH_INTERVAL = 0x8024,
    KOVA_P2P_STUN_ATTR_FINGERPRINT = 0x8028,
    KOVA_P2P_STUN_ATTR_ICE_CONTROLLED = 0x8029,
    KOVA_P2P_STUN_ATTR_ICE_CONTROLLING = 0x802A
};

/* Check and decode options. */
#define KOVA_P2P_STUN_OPT_EXACT 1          /* the packet is exactly one message */
#define KOVA_P2P_STUN_OPT_CHECK 2          /* decode: run the check first */
#define KOVA_P2P_STUN_OPT_NO_FINGERPRINT 8 /* check: FINGERPRINT not verified */

typedef struct kova_p2p_stun_attr_hdr {
    uint16_t type;
    uint16_t length;
} kova_p2p_stun_attr_hdr;

typedef struct kova_p2p_stun_sockaddr_attr {
    kova_p2p_stun_attr_hdr hdr;
    uint8_t xor_flag;
    kova_p2p_sockaddr sockaddr;
} kova_p2p_stun_sockaddr_attr;

typedef struct kova_p2p_stun_uint_attr {
    kova_p2p_stun_attr_hdr hdr;
    uint32_t value;
} kova_p2p_stun_uint_attr;

typedef struct kova_p2p_stun_uint64_attr {
    kova_p2p_stun_attr_hdr hdr;
    uint64_t value;
} kova_p2p_stun_uint64_attr;

/* value.ptr is zero-terminated (value.len bytes before it). */
typedef struct kova_p2p_stun_string_attr {
    kova_p2p_stun_attr_hdr hdr;
    kova_p2p_str_t value;
} kova_p2p_stun_string_attr;

typedef struct kova_p2p_stun_msgint_attr {
    kova_p2p_stun_attr_hdr hdr;
    uint8_t hmac[20];
} kova_p2p_stun_msgint_attr;

typedef struct kova_p2p_stun_errcode_attr {
    kova_p2p_stun_attr_hdr hdr;
    uint32_t err_code; /* class x 100 + number */
    kova_p2p_str_t reason;
} kova_p2p_stun_errcode_attr;

typedef struct kova_p2p_stun_unknown_attr {
    kova_p2p_stun_attr_hdr hdr;
    uint16_t count;
    uint16_t types[KOVA_P2P_STUN_MAX_ATTR];
} kova_p2p_stun_unknown_attr;

typedef struct kova_p2p_stun_binary_attr {
    kova_p2p_stun_attr_hdr hdr;
    uint32_t magic; /* KOVA_P2P_STUN_MAGIC: made by this system, encodable */
    uint32_t length;
    uint8_t *data;
} kova_p2p_stun_binary_attr;

typedef struct kova_p2p_stun_empty_attr {
    kova_p2p_stun_attr_hdr hdr;
} kova_p2p_stun_empty_attr;

typedef struct kova_p2p_stun_msg {
    uint16_t type;
    uint16_t length;
    uint32_t magic;
    uint8_t tsx_id[12];
    uint16_t attr_count;
    kova_p2p_stun_attr_hdr *attr[KOVA_P2P_STUN_MAX_ATTR];
} kova_p2p_stun_msg;

int kova_p2p_stun_msg_create(uint16_t type, uint32_t magic, uint8_t *tsx_id, kova_p2p_stun_msg **out);
/* tsx_id: copied when given and not all zeros; else a fresh id ("AVOK" and
 * 8 random bytes) is made and written back to tsx_id when given. */
int kova_p2p_stun_msg_init(kova_p2p_stun_msg *msg, uint16_t type, uint32_t magic, uint8_t *tsx_id);
void kova_p2p_stun_msg_clear(kova_p2p_stun_msg *msg);
void kova_p2p_stun_msg_destroy(kova_p2p_stun_msg *msg);

/* Takes ownership of attr (a record made by this codec's allocator). */
int kova_p2p_stun_msg_add_attr(kova_p2p_stun_msg *msg, kova_p2p_stun_attr_hdr *attr);
/* Appends a clone. */
int kova_p2p_stun_msg_add_attr2(kova_p2p_stun_msg *msg, const kova_p2p_stun_attr_hdr *attr);
int kova_p2p_stun_msg_add_sockaddr_attr(kova_p2p_stun_msg *msg, uint16_t type, int xor_flag,
                                        const kova_p2p_sockaddr *addr);
int kova_p2p_stun_msg_add_string_attr(kova_p2p_stun_msg *msg, uint16_t type, const char *value, uint32_t len);
int kova_p2p_stun_msg_add_uint_attr(kova_p2p_stun_msg *msg, uint16_t type, uint32_t value);
int kova_p2p_stun_msg_add_uint64_attr(kova_p2p_stun_msg *msg, uint16_t type, uint64_t value);
int kova_p2p_stun_msg_add_binary_attr(kova_p2p_stun_msg *msg, uint16_t type, const uint8_t *data, uint32_t len);
int kova_p2p_stun_msg_add_empty_attr(kova_p2p_stun_msg *msg, uint16_t type);
int kova_p2p_stun_msg_add_msgint_attr(kova_p2p_stun_msg *msg);
int kova_p2p_stun_msg_add_errcode_attr(kova_p2p_stun_msg *msg, uint32_t code, const char *reason);
int kova_p2p_stun_msg_add_unknown_attr(kova_p2p_stun_msg *msg, uint32_t count, const uint16_t *types);

kova_p2p_stun_attr_hdr *kova_p2p_stun_msg_find_attr(const kova_p2p_stun_msg *msg, uint16_t type, uint32_t start);

/* A response of the request's method, magic and id: success for code 0,
 * else error with ERROR-CODE (reason null: the standard reason). */
int kova_p2p_stun_msg_create_response(const kova_p2p_stun_msg *request, uint32_t code, const char *reason,
                                      kova_p2p_stun_msg **out);

/* Encodes into data (capacity *len); *len becomes the message size. key:
 * the MESSAGE-INTEGRITY key, or null. options must be 0. */
int kova_p2p_stun_msg_encode(kova_p2p_stun_msg *msg, uint8_t *data, uint32_t *len, uint32_t options,
                             const uint8_t *key, uint32_t key_len);
int kova_p2p_stun_msg_check(const uint8_t *data, uint32_t len, uint32_t options);
/* *out: a new record the caller destroys. err_resp (optional): for a
 * request that fails to decode, the 400/420/500 answer to send. */
int kova_p2p_stun_msg_decode(const uint8_t *data, uint32_t len, uint32_t options, kova_p2p_stun_msg **out,
                             uint32_t *parsed_len, kova_p2p_stun_msg **err_resp);

uint64_t kova_p2p_stun_get_uint64_value(const kova_p2p_stun_attr_hdr *attr);
const char *kova_p2p_stun_get_attr_name(uint16_t type);
const char *kova_p2p_stun_get_method_name(uint16_t type);
const char *kova_p2p_stun_get_class_name(uint16_t type);
/* The standard reason, or "Unknown error %d" in a buffer of the calling
 * thread. */
const char *kova_p2p_stun_get_err_reason(uint32_t code);
/* ", data=" and the bytes as lower-case hex and a line feed into out. */
int kova_p2p_stun_attr_dump(const uint8_t *data, uint32_t len, char *out, size_t out_size);

/* HMAC-SHA1 and the FINGERPRINT value, shared with the authentication. */
void kova_p2p_stun_hmac_sha1(const uint8_t *key, uint32_t key_len, const uint8_t *data, uint32_t len,
                             uint8_t out[20]);
uint32_t kova_p2p_stun_crc32(const uint8_t *data, uint32_t len);

#ifdef __cplusplus
}
#endif
#endif
