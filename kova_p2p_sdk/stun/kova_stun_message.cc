/*
 * Builds, encodes, checks and decodes STUN messages and manages the attribute records they hold. A
 * message is an array of pointers to heap records; descriptor tables map a wire type to a kind,
 * and the kind picks the record's size, its wire form and what must be freed with it. Decoding
 * validates the lengths, turns attributes into records and can prepare an error response for a bad
 * request. Encoding writes the ordinary attributes first, then computes MESSAGE-INTEGRITY and
 * FINGERPRINT over the bytes already written. A message owns its records until it is cleared or
 * destroyed.
 */
#include "kova_stun_message.h"

#include <arpa/inet.h>
#include <mbedtls/md.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kova_p2p_log.h"
#include "kova_p2p_random.h"
#include <kova/byte_order.h>

using kova::load_be16;
using kova::load_be32;
using kova::load_be64;
using kova::store_be16;
using kova::store_be32;
using kova::store_be64;

#define STUN_MSG_SRC "src/kova_stun_message"

namespace {

/* ---- wire helpers ---- */

inline uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

/* ---- attribute kinds and descriptors ---- */

enum Kind : uint8_t { K_NONE, K_ADDR, K_XADDR, K_UINT, K_UINT64, K_STRING, K_MSGINT, K_ERRCODE, K_UNKNOWN, K_BINARY, K_EMPTY };

// One table row. A row of kind K_NONE keeps its place in the table, but its type is handled as if
// it were not listed.
struct stun_attr_desc {
    const char *name;
    Kind kind;
};

/* Types 0x0001-0x0030 at index type - 1, and an end row without decoder. */
constexpr stun_attr_desc mandatory_attr_desc[] = {
    {"MAPPED-ADDRESS", K_ADDR},         {"RESPONSE-ADDRESS", K_ADDR},
    {"CHANGE-REQUEST", K_UINT},         {"SOURCE-ADDRESS", K_ADDR},
    {"CHANGED-ADDRESS", K_ADDR},        {"USERNAME", K_STRING},
    {"PASSWORD", K_STRING},             {"MESSAGE-INTEGRITY", K_MSGINT},
    {"ERROR-CODE", K_ERRCODE},          {"UNKNOWN-ATTRIBUTES", K_UNKNOWN},
    {"REFLECTED-FROM", K_ADDR},         {"CHANNEL-NUMBER", K_UINT},
    {"LIFETIME", K_UINT},               {"ATTRIBUTE-0E", K_NONE},
    {"MAGIC-COOKIE", K_UINT},           {"BANDWIDTH", K_UINT},
    {"ATTRIBUTE-11", K_NONE},           {"XOR-PEER-ADDRESS", K_XADDR},
    {"DATA", K_BINARY},                 {"REALM", K_STRING},
    {"NONCE", K_STRING},                {"XOR-RELAYED-ADDRESS", K_XADDR},
    {"REQUESTED-ADDRESS-FAMILY", K_UINT}, {"EVEN-PORT", K_UINT},
    {"REQUESTED-TRANSPORT", K_UINT},    {"DONT-FRAGMENT", K_EMPTY},
    {"ATTRIBUTE-1B", K_NONE},           {"ATTRIBUTE-1C", K_NONE},
    {"ATTRIBUTE-1D", K_NONE},           {"ATTRIBUTE-1E", K_NONE},
    {"ATTRIBUTE-1F", K_NONE},           {"XOR-MAPPED-ADDRESS", K_XADDR},
    {"TIMER-VAL", K_UINT},              {"RESERVATION-TOKEN", K_UINT64},
    {"XOR-REFLECTED-FROM", K_XADDR},    {"PRIORITY", K_UINT},
    {"USE-CANDIDATE", K_EMPTY},         {"ATTRIBUTE-26", K_NONE},
    {"ATTRIBUTE-27", K_NONE},           {"ATTRIBUTE-28", K_NONE},
    {"ATTRIBUTE-29", K_NONE},           {"ATTRIBUTE-2A", K_NONE},
    {"ATTRIBUTE-2B", K_NONE},           {"ATTRIBUTE-2C", K_NONE},
    {"ATTRIBUTE-2D", K_NONE},           {"ATTRIBUTE-2E", K_NONE},
    {"ATTRIBUTE-2F", K_NONE},           {"ICMP", K_UINT},
    {"END-MANDATORY-ATTR", K_NONE},
};
// Rows are found by position, so one row too many or too few would give the types after it the
// wrong decoder.
static_assert(sizeof mandatory_attr_desc / sizeof mandatory_attr_desc[0] == 49, "rows 0x0001-0x0031");
// The end row has to stay K_NONE so that find_attr_desc gives null for it.
static_assert(mandatory_attr_desc[KOVA_P2P_STUN_ATTR_END_MANDATORY_ATTR - 1].kind == K_NONE, "end row");
// This and the next check catch rows that moved while the count stayed right: USE-CANDIDATE, type
// 0x0025, must sit at index 36.
static_assert(mandatory_attr_desc[KOVA_P2P_STUN_ATTR_USE_CANDIDATE - 1].kind == K_EMPTY, "USE-CANDIDATE");
static_assert(mandatory_attr_desc[KOVA_P2P_STUN_ATTR_XOR_MAPPED_ADDR - 1].kind == K_XADDR, "XOR-MAPPED");

/* Types 0x8021-0x802A. */
constexpr stun_attr_desc extended_attr_desc[] = {
    {"ATTRIBUTE-8021", K_NONE},   {"SOFTWARE", K_STRING},       {"ALTERNATE-SERVER", K_ADDR},
    {"REFRESH-INTERVAL", K_UINT}, {"ATTRIBUTE-8025", K_NONE},   {"ATTRIBUTE-8026", K_NONE},
    {"ATTRIBUTE-8027", K_NONE},   {"FINGERPRINT", K_UINT},      {"ICE-CONTROLLED", K_UINT64},
    {"ICE-CONTROLLING", K_UINT64},
};
// Here the index is type - 0x8021, so FINGERPRINT, 0x8028, is row 7.
static_assert(sizeof extended_attr_desc / sizeof extended_attr_desc[0] == 10, "rows 0x8021-0x802A");

// Null means there is no decoder, either because the type is outside both ranges or because its
// row is K_NONE. decode_attrs then rejects the message for a type below 0x8000 and keeps the raw
// bytes for a higher one.
const stun_attr_desc *find_attr_desc(uint16_t type) {
    const stun_attr_desc *d = nullptr;
    if (type >= 1 && type <= KOVA_P2P_STUN_ATTR_END_MANDATORY_ATTR) d = &mandatory_attr_desc[type - 1];
    else if (type >= 0x8021 && type <= 0x802A) d = &extended_attr_desc[type - 0x8021];
    return d && d->kind != K_NONE ? d : nullptr;
}

// Both new_record and clone_record trust this size, so a kind must name the same struct here that
// the encoder, the decoder and release_record cast it to. A new kind needs a case in each of them.
size_t record_size(Kind k) {
    switch (k) {
    case K_ADDR:
    case K_XADDR: return sizeof(kova_p2p_stun_sockaddr_attr);
    case K_UINT: return sizeof(kova_p2p_stun_uint_attr);
    case K_UINT64: return sizeof(kova_p2p_stun_uint64_attr);
    case K_STRING: return sizeof(kova_p2p_stun_string_attr);
    case K_MSGINT: return sizeof(kova_p2p_stun_msgint_attr);
    case K_ERRCODE: return sizeof(kova_p2p_stun_errcode_attr);
    case K_UNKNOWN: return sizeof(kova_p2p_stun_unknown_attr);
    case K_BINARY: return sizeof(kova_p2p_stun_binary_attr);
    case K_EMPTY: return sizeof(kova_p2p_stun_empty_attr);
    default: return 0;
    }
}

/* The kind a record was made as: its descriptor's, or binary for a record
 * without descriptor that this system marked. */
Kind record_kind(const kova_p2p_stun_attr_hdr *a) {
    // For a listed type the table decides alone, whatever the record was made as. A record must
    // therefore be created with the kind its type is listed under: type 0x0014 is treated as a
    // string, and its value pointer is freed as one.
    const stun_attr_desc *d = find_attr_desc(a->type);
    if (d) return d->kind;
    return reinterpret_cast<const kova_p2p_stun_binary_attr *>(a)->magic == KOVA_P2P_STUN_MAGIC ? K_BINARY : K_NONE;
}

// The casts between the header and the full record need the header to be the record's first
// member. Just the type is set here; length and value are left to the caller.
kova_p2p_stun_attr_hdr *new_record(Kind k, uint16_t type) {
    auto *a = static_cast<kova_p2p_stun_attr_hdr *>(kova_p2p_zmalloc(record_size(k)));
    if (a) a->type = type;
    return a;
}

/* Owned zero-terminated copy; false without memory. */
bool str_copy(kova_p2p_str_t *s, const void *data, uint32_t len) {
    // The extra byte holds the terminator. It also makes an empty string a real allocation, so a
    // null pointer can stand for lack of memory.
    s->ptr = static_cast<char *>(kova_p2p_zmalloc(len + 1));
    if (!s->ptr) return false;
    if (len) memcpy(s->ptr, data, len);
    s->len = len;
    return true;
}

// Three kinds own a second buffer, which has to go before the record that points to it; the others
// hold their value inline. A new kind with a buffer needs a case here and in clone_record.
void release_record(kova_p2p_stun_attr_hdr *a) {
    if (!a) return;
    switch (record_kind(a)) {
    case K_STRING: kova_p2p_free(reinterpret_cast<kova_p2p_stun_string_attr *>(a)->value.ptr); break;
    case K_ERRCODE: kova_p2p_free(reinterpret_cast<kova_p2p_stun_errcode_attr *>(a)->reason.ptr); break;
    case K_BINARY: kova_p2p_free(reinterpret_cast<kova_p2p_stun_binary_attr *>(a)->data); break;
    default: break;
    }
    kova_p2p_free(a);
}

// Deep copy in two steps: the whole record is copied flat, then an owned buffer is replaced by one
// of its own. Null means either a record of unknown kind or no memory.
kova_p2p_stun_attr_hdr *clone_record(const kova_p2p_stun_attr_hdr *a) {
    Kind k = record_kind(a);
    if (k == K_NONE) return nullptr;
    kova_p2p_stun_attr_hdr *c = new_record(k, a->type);
    if (!c) return nullptr;
    // This brings over the inline fields, the length and the binary mark, but also the original's
    // buffer pointer. Without the replacement below, both records would free the same buffer.
    memcpy(c, a, record_size(k));
    bool ok = true;
    if (k == K_STRING) {
        auto *s = reinterpret_cast<const kova_p2p_stun_string_attr *>(a);
        ok = str_copy(&reinterpret_cast<kova_p2p_stun_string_attr *>(c)->value, s->value.ptr, s->value.len);
    } else if (k == K_ERRCODE) {
        auto *e = reinterpret_cast<const kova_p2p_stun_errcode_attr *>(a);
        ok = str_copy(&reinterpret_cast<kova_p2p_stun_errcode_attr *>(c)->reason, e->reason.ptr, e->reason.len);
    } else if (k == K_BINARY) {
        auto *b = reinterpret_cast<const kova_p2p_stun_binary_attr *>(a);
        auto *cb = reinterpret_cast<kova_p2p_stun_binary_attr *>(c);
        // An empty value still gets one byte, so that null can mean lack of memory.
        cb->data = static_cast<uint8_t *>(kova_p2p_zmalloc(b->length ? b->length : 1));
        ok = cb->data != nullptr;
        if (ok && b->length) memcpy(cb->data, b->data, b->length);
    }
    if (!ok) {
        // The copied pointer is the original's: free only the new record.
        kova_p2p_free(c);
        return nullptr;
    }
    return c;
}

/* ---- encoding ---- */

struct Writer {
    uint8_t *buf;
    uint32_t cap;
    // Offset of the next free byte. It starts behind the header and grows after a room check, so
    // it stays within cap.
    uint32_t pos;
    // Subtracting from cap avoids the overflow that pos + n could have.
    bool room(uint32_t n) const { return cap - pos >= n; }
};

/* Type, length field and value (zero padding to 4). */
int put_attr(Writer &w, uint16_t type, uint16_t len_field, const uint8_t *value, uint32_t value_len) {
    // The length field is passed apart from the value's size because some strings announce their
    // padded length. A 5-byte value takes 4 + 8 = 12 bytes whether the field says 5 or 8. The room
    // check comes before the first write, so a failure leaves the buffer and pos as they were.
    uint32_t need = 4 + pad4(value_len);
    if (!w.room(need)) return KOVA_P2P_ETOOSMALL;
    store_be16(w.buf + w.pos, type);
    store_be16(w.buf + w.pos + 2, len_field);
    if (value_len) memcpy(w.buf + w.pos + 4, value, value_len);
    memset(w.buf + w.pos + 4 + value_len, 0, pad4(value_len) - value_len);
    w.pos += need;
    return 0;
}

// Works in place and is its own inverse, so encoding and decoding share it. The mask is the magic
// followed by the 12-byte transaction id: the port uses its first two bytes, an IPv4 address the
// first four, an IPv6 address the whole 16.
void xor_address(uint8_t *port2, uint8_t *addr, uint32_t addr_len, const uint8_t *tsx_id) {
    uint8_t mask[16];
    // The mask is laid out in network order because the port and address bytes it is applied to
    // are in that order as well.
    store_be32(mask, KOVA_P2P_STUN_MAGIC);
    memcpy(mask + 4, tsx_id, 12);
    port2[0] ^= mask[0];
    port2[1] ^= mask[1];
    for (uint32_t i = 0; i < addr_len; ++i) addr[i] ^= mask[i];
}

// Builds the value as a zero byte, the family (1 for IPv4, 2 for IPv6), the port at offset 2 and
// the address at offset 4. The sockaddr fields are in network order already, so they are copied
// without swapping.
int encode_sockaddr(Writer &w, const kova_p2p_stun_sockaddr_attr *a, const uint8_t *tsx_id) {
    uint8_t v[20] = {0};
    uint32_t addr_len;
    if (a->sockaddr.addr.sa_family == AF_INET) {
        v[1] = 1;
        memcpy(v + 2, &a->sockaddr.ipv4.sin_port, 2);
        memcpy(v + 4, &a->sockaddr.ipv4.sin_addr, 4);
        addr_len = 4;
    } else if (a->sockaddr.addr.sa_family == AF_INET6) {
        v[1] = 2;
        memcpy(v + 2, &a->sockaddr.ipv6.sin6_port, 2);
        memcpy(v + 4, &a->sockaddr.ipv6.sin6_addr, 16);
        addr_len = 16;
    } else {
        return KOVA_P2P_EINVAF;
    }
    // The record's flag decides, not the attribute type, so whoever makes an XOR address record
    // has to set it. The transaction id must be final by then, as it is part of the IPv6 mask.
    if (a->xor_flag) xor_address(v + 2, v + 4, addr_len, tsx_id);
    uint32_t before = w.pos;
    int r = put_attr(w, a->hdr.type, (uint16_t)(4 + addr_len), v, 4 + addr_len);
    // An IPv4 address takes a 4-byte attribute header and an 8-byte value, which needs no padding.
    if (r == 0 && addr_len == 4) KOVA_P2P_ASSERT(STUN_MSG_SRC, w.pos - before == 12);
    return r;
}

// Writes one record in its wire form. The message is needed for its transaction id, which masks
// XOR addresses, and for its magic, which decides how string lengths are written.
int encode_attr(Writer &w, const kova_p2p_stun_msg *msg, const kova_p2p_stun_attr_hdr *a) {
    uint8_t v[8];
    switch (record_kind(a)) {
    case K_ADDR:
    case K_XADDR: return encode_sockaddr(w, reinterpret_cast<const kova_p2p_stun_sockaddr_attr *>(a), msg->tsx_id);
    case K_UINT:
        store_be32(v, reinterpret_cast<const kova_p2p_stun_uint_attr *>(a)->value);
        return put_attr(w, a->type, 4, v, 4);
    case K_UINT64:
        store_be64(v, reinterpret_cast<const kova_p2p_stun_uint64_attr *>(a)->value);
        return put_attr(w, a->type, 8, v, 8);
    case K_STRING: {
        auto *s = reinterpret_cast<const kova_p2p_stun_string_attr *>(a);
        // The padded length must still fit 16 bits: 0xFFFC pads to itself, while 0xFFFD would pad
        // to 0x10000 and be cut to 0.
        if (s->value.len > 0xFFFF - 3) return KOVA_P2P_EINVAL;
        // Classic messages and SOFTWARE carry the padded length; peers of the
        // station's firmware family expect it.
        bool padded = msg->magic != KOVA_P2P_STUN_MAGIC || a->type == KOVA_P2P_STUN_ATTR_SOFTWARE;
        // A 5-byte SOFTWARE value announces 8, while a 5-byte USERNAME in a message with the magic
        // announces 5.
        uint16_t field = (uint16_t)(padded ? pad4(s->value.len) : s->value.len);
        return put_attr(w, a->type, field, reinterpret_cast<const uint8_t *>(s->value.ptr), s->value.len);
    }
    case K_MSGINT: return put_attr(w, a->type, 20, reinterpret_cast<const kova_p2p_stun_msgint_attr *>(a)->hmac, 20);
    case K_ERRCODE: {
        auto *e = reinterpret_cast<const kova_p2p_stun_errcode_attr *>(a);
        // Bounds the copy into the stack buffer ev below.
        if (e->reason.len > KOVA_P2P_STUN_MAX_TEXT) return KOVA_P2P_EINVAL;
        uint8_t ev[4 + KOVA_P2P_STUN_MAX_TEXT];
        ev[0] = ev[1] = 0;
        // The code is split into hundreds and remainder: 438 becomes 4 and 38.
        ev[2] = (uint8_t)((e->err_code / 100) & 7);
        ev[3] = (uint8_t)(e->err_code % 100);
        if (e->reason.len) memcpy(ev + 4, e->reason.ptr, e->reason.len);
        return put_attr(w, a->type, (uint16_t)(4 + e->reason.len), ev, 4 + e->reason.len);
    }
    case K_UNKNOWN: {
        auto *u = reinterpret_cast<const kova_p2p_stun_unknown_attr *>(a);
        uint8_t tv[2 * KOVA_P2P_STUN_MAX_ATTR];
        // A count above the limit is cut down so that the list fits tv.
        uint32_t n = u->count > KOVA_P2P_STUN_MAX_ATTR ? KOVA_P2P_STUN_MAX_ATTR : u->count;
        for (uint32_t i = 0; i < n; ++i) store_be16(tv + 2 * i, u->types[i]);
        return put_attr(w, a->type, (uint16_t)(2 * n), tv, 2 * n);
    }
    case K_BINARY: {
        auto *b = reinterpret_cast<const kova_p2p_stun_binary_attr *>(a);
        if (b->length > 0xFFFF - 3) return KOVA_P2P_EINVAL;
        return put_attr(w, a->type, (uint16_t)b->length, b->data, b->length);
    }
    case K_EMPTY: return put_attr(w, a->type, 0, nullptr, 0);
    // Reached by a record that has neither a descriptor nor the binary mark.
    default: return KOVA_P2P_EFAIL;
    }
}

/* Where MESSAGE-INTEGRITY and FINGERPRINT may stand: MESSAGE-INTEGRITY last
 * or before a final FINGERPRINT, FINGERPRINT last. */
int check_trailer_order(const kova_p2p_stun_msg *msg, uint32_t first) {
    // first is where the encoder stopped writing ordinary attributes, at the first trailer or at
    // the end; with no trailer the loop does not run.
    for (uint32_t i = first; i < msg->attr_count; ++i) {
        uint16_t t = msg->attr[i]->type;
        bool last = i + 1 == msg->attr_count;
        if (t == KOVA_P2P_STUN_ATTR_FINGERPRINT) {
            if (!last) return KOVA_P2P_ESTUNFINGERPOS;
        } else if (t == KOVA_P2P_STUN_ATTR_MESSAGE_INTEGRITY) {
            // MESSAGE-INTEGRITY can stand just at first, so a second one fails here. If
            // FINGERPRINT came before it, the check above has already failed because FINGERPRINT
            // was not last.
            if (i != first) return KOVA_P2P_ESTUNMSGINTPOS;
        } else {
            // An ordinary attribute behind a trailer would be left out of the HMAC or break the
            // fingerprint's place at the end.
            return KOVA_P2P_EINVAL;
        }
    }
    return 0;
}

/* ---- decoding ---- */

struct DecodeError {
    // Stays 0 while decoding goes well; kova_p2p_stun_msg_decode tests this field and not the
    // return value of decode_attrs.
    int code;
    uint32_t answer; /* STUN status to answer a request with, 0 none */
    // Text for the ERROR-CODE attribute; when empty, the standard text for the status is used.
    char reason[80];
    // Has a meaning when answer is 420: the type to report in UNKNOWN-ATTRIBUTES.
    uint16_t unknown_type;
};

int decode_sockaddr(kova_p2p_stun_sockaddr_attr *a, bool xored, const uint8_t *v, uint16_t len, const uint8_t *tsx_id) {
    // Four bytes must be there before the family and port are read. Each family then demands its
    // exact length, 4 + 4 = 8 or 4 + 16 = 20.
    if (len < 4) return KOVA_P2P_ESTUNINATTRLEN;
    // Port and address go through local copies because xor_address works in place and the packet
    // is read-only.
    uint8_t port[2] = {v[2], v[3]};
    uint8_t addr[16];
    if (v[1] == 1) {
        if (len != 8) return KOVA_P2P_ESTUNINATTRLEN;
        memcpy(addr, v + 4, 4);
        if (xored) xor_address(port, addr, 4, tsx_id);
        a->sockaddr.ipv4.sin_family = AF_INET;
        memcpy(&a->sockaddr.ipv4.sin_port, port, 2);
        memcpy(&a->sockaddr.ipv4.sin_addr, addr, 4);
    } else if (v[1] == 2) {
        if (len != 20) return KOVA_P2P_ESTUNINATTRLEN;
        memcpy(addr, v + 4, 16);
        if (xored) xor_address(port, addr, 16, tsx_id);
        a->sockaddr.ipv6.sin6_family = AF_INET6;
        memcpy(&a->sockaddr.ipv6.sin6_port, port, 2);
        memcpy(&a->sockaddr.ipv6.sin6_addr, addr, 16);
    } else {
        return KOVA_P2P_EINVAF;
    }
    a->xor_flag = xored ? 1 : 0;
    return 0;
}

// Longest value accepted from the wire for a string type. PASSWORD gets the full 16-bit range, so
// its length is in effect unchecked.
uint32_t string_limit(uint16_t type) {
    if (type == KOVA_P2P_STUN_ATTR_USERNAME) return KOVA_P2P_STUN_MAX_USERNAME;
    if (type == KOVA_P2P_STUN_ATTR_PASSWORD) return 0xFFFF;
    return KOVA_P2P_STUN_MAX_TEXT;
}

/* Decodes one value into a new record. */
int decode_value(Kind k, uint16_t type, const uint8_t *v, uint16_t len, const uint8_t *tsx_id,
                 kova_p2p_stun_attr_hdr **out) {
    kova_p2p_stun_attr_hdr *a = new_record(k, type);
    if (!a) return KOVA_P2P_ENOMEM;
    // The wire length without padding. Later readers such as kova_p2p_stun_get_uint64_value check
    // it before they use the value.
    a->length = len;
    int r = 0;
    switch (k) {
    case K_ADDR:
    case K_XADDR:
        r = decode_sockaddr(reinterpret_cast<kova_p2p_stun_sockaddr_attr *>(a), k == K_XADDR, v, len, tsx_id);
        break;
    case K_UINT:
        // EVEN-PORT has a one-byte value (RFC 5766 14.6).
        if (type == KOVA_P2P_STUN_ATTR_EVEN_PORT && len == 1) reinterpret_cast<kova_p2p_stun_uint_attr *>(a)->value = v[0];
        else if (len != 4) r = KOVA_P2P_ESTUNINATTRLEN;
        else reinterpret_cast<kova_p2p_stun_uint_attr *>(a)->value = load_be32(v);
        break;
    case K_UINT64:
        if (len != 8) r = KOVA_P2P_ESTUNINATTRLEN;
        else reinterpret_cast<kova_p2p_stun_uint64_attr *>(a)->value = load_be64(v);
        break;
    case K_STRING:
        if (len > string_limit(type)) r = KOVA_P2P_ESTUNINATTRLEN;
        else if (!str_copy(&reinterpret_cast<kova_p2p_stun_string_attr *>(a)->value, v, len)) r = KOVA_P2P_ENOMEM;
        break;
    case K_MSGINT:
        if (len != 20) r = KOVA_P2P_ESTUNINATTRLEN;
        else memcpy(reinterpret_cast<kova_p2p_stun_msgint_attr *>(a)->hmac, v, 20);
        break;
    case K_ERRCODE: {
        auto *e = reinterpret_cast<kova_p2p_stun_errcode_attr *>(a);
        // The class is the low three bits of its byte, the number below 100
        // (RFC 5389 15.6).
        if (len < 4 || len - 4u > KOVA_P2P_STUN_MAX_TEXT) r = KOVA_P2P_ESTUNINATTRLEN;
        else if (v[3] > 99) r = KOVA_P2P_EINSTUNMSG;
        else {
            // The inverse of the encoder's split: bytes 4 and 38 give 438.
            e->err_code = (uint32_t)(v[2] & 7) * 100 + v[3];
            if (!str_copy(&e->reason, v + 4, len - 4u)) r = KOVA_P2P_ENOMEM;
        }
        break;
    }
    case K_UNKNOWN: {
        auto *u = reinterpret_cast<kova_p2p_stun_unknown_attr *>(a);
        // Each listed type takes two bytes, so an odd length cannot be a whole list.
        if (len % 2) r = KOVA_P2P_ESTUNINATTRLEN;
        else if (len / 2 > KOVA_P2P_STUN_MAX_ATTR) r = KOVA_P2P_ETOOMANY;
        else {
            u->count = (uint16_t)(len / 2);
            for (uint32_t i = 0; i < u->count; ++i) u->types[i] = load_be16(v + 2 * i);
        }
        break;
    }
    case K_BINARY: {
        auto *b = reinterpret_cast<kova_p2p_stun_binary_attr *>(a);
        // Without this mark record_kind would not recognise a record of an unlisted type, and
        // release_record would leave its data buffer behind.
        b->magic = KOVA_P2P_STUN_MAGIC;
        b->length = len;
        b->data = static_cast<uint8_t *>(kova_p2p_zmalloc(len ? len : 1));
        if (!b->data) r = KOVA_P2P_ENOMEM;
        else if (len) memcpy(b->data, v, len);
        break;
    }
    case K_EMPTY:
        if (len != 0) r = KOVA_P2P_ESTUNINATTRLEN;
        break;
    default: r = KOVA_P2P_EFAIL;
    }
    if (r != 0) {
        // Nothing was allocated inside a record that failed.
        kova_p2p_free(a);
        return r;
    }
    *out = a;
    return 0;
}

/* Parses the attributes of one message whose header is read. */
int decode_attrs(const uint8_t *data, uint32_t end, kova_p2p_stun_msg *msg, DecodeError *de) {
    uint32_t pos = KOVA_P2P_STUN_HEADER_LEN;
    bool after_msgint = false;
    // pos moves on after the attribute is known to fit, so end - pos cannot wrap. Less than 4
    // bytes cannot hold a type and length; what remains is judged after the loop.
    while (end - pos >= 4) {
        uint16_t type = load_be16(data + pos);
        uint16_t len = load_be16(data + pos + 2);
        const char *name = kova_p2p_stun_get_attr_name(type);
        // The padding must be inside the message too: a length of 5 needs 4 + 8 = 12 bytes. The
        // sum is done in 32 bits, so a length of 0xFFFF does not overflow.
        if (4 + pad4(len) > end - pos) {
            *de = {KOVA_P2P_ESTUNINATTRLEN, 400, {0}, 0};
            snprintf(de->reason, sizeof de->reason, "Attribute %s has invalid length", name);
            P2P_LOGE(STUN_MSG_SRC, "Error decoding message: %.*s\n", (int)strlen(de->reason), de->reason);
            return de->code;
        }
        const uint8_t *v = data + pos + 4;
        // Advancing before the skip below matters: the continue would otherwise read the same
        // attribute again without end.
        pos += 4 + pad4(len);
        // Only FINGERPRINT may follow MESSAGE-INTEGRITY; anything else there
        // is unauthenticated and ignored (RFC 5389 15.4).
        if (after_msgint && type != KOVA_P2P_STUN_ATTR_FINGERPRINT) continue;
        // Keeps the write to msg->attr in bounds. Attributes skipped after MESSAGE-INTEGRITY do
        // not count towards the limit.
        if (msg->attr_count >= KOVA_P2P_STUN_MAX_ATTR) {
            *de = {KOVA_P2P_ESTUNTOOMANYATTR, 500, {0}, 0};
            return de->code;
        }
        const stun_attr_desc *d = find_attr_desc(type);
        kova_p2p_stun_attr_hdr *a = nullptr;
        int r;
        if (d) {
            r = decode_value(d->kind, type, v, len, msg->tsx_id, &a);
            if (r != 0) {
                char text[80];
                kova_p2p_strerror(r, text, sizeof text);
                P2P_LOGE(STUN_MSG_SRC, "Error parsing KOVA_P2P_STUN attribute %s: %s\n", name, text);
                *de = {r, 400, {0}, 0};
                // The status text sent back names the cause and the attribute, cut to the 79
                // characters that reason can hold beside its terminator.
                std::string why = std::string(text) + " in " + name;
                snprintf(de->reason, sizeof de->reason, "%s", why.substr(0, sizeof de->reason - 1).c_str());
                return r;
            }
        } else if (type < 0x8000) {
            *de = {420, 420, {0}, type};
            // STUN types below 0x8000 must be understood by the receiver, so an unknown one fails
            // the whole message, and its type is kept for the answer.
            return 420;
        } else {
            // Types from 0x8000 up may be ignored by a receiver. The value is kept as raw bytes,
            // so the caller can still find it and the encoder can write it again.
            r = decode_value(K_BINARY, type, v, len, msg->tsx_id, &a);
            if (r != 0) {
                P2P_LOGE(STUN_MSG_SRC, "Error parsing unknown KOVA_P2P_STUN attribute type %d\n", type);
                *de = {r, 500, {0}, 0};
                return r;
            }
        }
        // From here the message owns the record, so when a later attribute fails, destroying the
        // message frees the ones already decoded.
        msg->attr[msg->attr_count++] = a;
        if (type == KOVA_P2P_STUN_ATTR_MESSAGE_INTEGRITY) after_msgint = true;
    }
    // One to three bytes are left over. The answer of 0 means that no error response is made for
    // this.
    if (end - pos > 0) {
        P2P_LOGE(STUN_MSG_SRC, "Error decoding KOVA_P2P_STUN message: unparsed trailing %d bytes\n", (int)(end - pos));
        *de = {KOVA_P2P_EINSTUNMSGLEN, 0, {0}, 0};
        return de->code;
    }
    return 0;
}

/* The answer to a request that failed to decode. */
kova_p2p_stun_msg *make_error_response(const kova_p2p_stun_msg *req, const DecodeError &de) {
    kova_p2p_stun_msg *resp = nullptr;
    // Null lets kova_p2p_stun_msg_create_response fall back to the standard text for the status.
    const char *reason = de.reason[0] ? de.reason : nullptr;
    if (kova_p2p_stun_msg_create_response(req, de.answer, reason, &resp) != 0) return nullptr;
    // A 420 also names the type that was not understood, as a list of one.
    if (de.answer == 420) kova_p2p_stun_msg_add_unknown_attr(resp, 1, &de.unknown_type);
    return resp;
}

/* ---- CRC-32 (ISO-HDLC, reflected) ---- */

struct Crc32Table {
    uint32_t t[256];
    constexpr Crc32Table() : t() {
        // Entry i is the remainder of the single byte i after eight shift steps, which lets
        // kova_p2p_stun_crc32 take a whole byte per lookup.
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
    }
};
// Built at compile time, so it is ready even for code that runs during static initialisation.
constexpr Crc32Table kCrc;

// The rows must stay in ascending order of code, because kova_p2p_stun_get_err_reason does a
// binary search; a row out of place could not be found reliably.
const struct {
    uint32_t code;
    const char *reason;
} kReasons[] = {
    {300, "Try Alternate"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {420, "Unknown Attribute"},
    {437, "Allocation Mismatch"},
    {438, "Stale Nonce"},
    {439, "Active Destination Already Set"},
    {441, "Wrong Credentials"},
    {442, "Unsupported Transport Protocol"},
    {445, "Operation for TCP Only"},
    {446, "Connection Failure"},
    {447, "Connection Timeout"},
    {486, "Allocation Quota Reached"},
    {487, "Role Conflict"},
    {500, "Server Error"},
    {508, "Insufficient Capacity"},
    {600, "Global Failure"},
};

// Indexed by method number, so Allocate is 3; the question marks hold the place of number 5.
const char *const kMethods[] = {"Unknown", "Binding", "SharedSecret", "Allocate", "Refresh",
                                "???",     "Send",    "Data",         "CreatePermission", "ChannelBind"};

/* Adds a record made by fill; frees it when it cannot be added. */
template <typename Rec, typename Fill>
int add_new(kova_p2p_stun_msg *msg, Kind k, uint16_t type, Fill fill) {
    // The common path of the typed add functions. fill gets a new record with its type set and
    // returns false when it runs out of memory. The record enters the message after it is
    // complete, so a failure leaves the message unchanged.
    if (!msg) return KOVA_P2P_EINSTUNMSG;
    if (msg->attr_count >= KOVA_P2P_STUN_MAX_ATTR) return KOVA_P2P_ETOOMANY;
    auto *a = reinterpret_cast<Rec *>(new_record(k, type));
    if (!a) return KOVA_P2P_ENOMEM;
    if (!fill(a)) {
        // The record is not in the message yet, so clearing the message later would not free it.
        release_record(&a->hdr);
        return KOVA_P2P_ENOMEM;
    }
    msg->attr[msg->attr_count++] = &a->hdr;
    return 0;
}

}  // namespace

extern "C" {

// Starts from all ones and inverts the result, so empty input gives 0 and the ASCII digits
// 123456789 give 0xCBF43926. The encoder and kova_p2p_stun_msg_check both use it for FINGERPRINT.
uint32_t kova_p2p_stun_crc32(const uint8_t *data, uint32_t len) {
    uint32_t c = 0xFFFFFFFFu;
    // The low byte of the state, combined with the next data byte, picks the table entry; the
    // other 24 bits shift down.
    for (uint32_t i = 0; i < len; ++i) c = kCrc.t[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// The input must lie in one piece, as it does in the encoder, which sets the length field in its
// own output buffer before it calls this.
void kova_p2p_stun_hmac_sha1(const uint8_t *key, uint32_t key_len, const uint8_t *data, uint32_t len,
                             uint8_t out[20]) {
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), key, key_len, data, len, out);
}

int kova_p2p_stun_msg_init(kova_p2p_stun_msg *msg, uint16_t type, uint32_t magic, uint8_t *tsx_id) {
    if (!msg || type == 0) return KOVA_P2P_EINSTUNMSG;
    // Old contents are wiped without releasing records, so a message that still holds some must be
    // cleared first or they leak.
    memset(msg, 0, sizeof *msg);
    msg->type = type;
    msg->magic = magic;
    static const uint8_t zero[12] = {0};
    // A nonzero id is used as given. For a null or all-zero id a new one is made.
    if (tsx_id && memcmp(tsx_id, zero, 12) != 0) {
        memcpy(msg->tsx_id, tsx_id, 12);
    } else {
        // "AVOK" marks the station's transactions; the rest must be
        // unguessable, or anyone could forge a Binding response.
        memcpy(msg->tsx_id, "AVOK", 4);
        kova_p2p_random_bytes(msg->tsx_id + 4, 8);
        // An all-zero id array is filled with the new id, so the caller can match the response to
        // it later.
        if (tsx_id) memcpy(tsx_id, msg->tsx_id, 12);
    }
    return 0;
}

// On success the caller owns the message and gives it back with kova_p2p_stun_msg_destroy. The two
// conditions that make the init fail are ruled out before it is called, so its result needs no
// check.
int kova_p2p_stun_msg_create(uint16_t type, uint32_t magic, uint8_t *tsx_id, kova_p2p_stun_msg **out) {
    if (!out || type == 0) return KOVA_P2P_EINSTUNMSG;
    auto *m = static_cast<kova_p2p_stun_msg *>(kova_p2p_zmalloc(sizeof(kova_p2p_stun_msg)));
    if (!m) return KOVA_P2P_ENOMEM;
    kova_p2p_stun_msg_init(m, type, magic, tsx_id);
    *out = m;
    return 0;
}

// Releases the records but not the message's own storage, so it also suits a message set up in
// place with kova_p2p_stun_msg_init. The wipe sets the count to 0, which makes a second clear
// harmless.
void kova_p2p_stun_msg_clear(kova_p2p_stun_msg *msg) {
    if (!msg) return;
    for (uint32_t i = 0; i < msg->attr_count && i < KOVA_P2P_STUN_MAX_ATTR; ++i) release_record(msg->attr[i]);
    memset(msg, 0, sizeof *msg);
}

// For messages from the heap, made by create or decode. One that is embedded in another object or
// on the stack must be cleared instead.
void kova_p2p_stun_msg_destroy(kova_p2p_stun_msg *msg) {
    if (!msg) return;
    kova_p2p_stun_msg_clear(msg);
    kova_p2p_free(msg);
}

// The message takes over the record itself, without a copy, when 0 is returned. After an error the
// record still belongs to the caller.
int kova_p2p_stun_msg_add_attr(kova_p2p_stun_msg *msg, kova_p2p_stun_attr_hdr *attr) {
    if (!msg || !attr) return KOVA_P2P_EINSTUNMSG;
    if (msg->attr_count >= KOVA_P2P_STUN_MAX_ATTR) return KOVA_P2P_ETOOMANY;
    msg->attr[msg->attr_count++] = attr;
    return 0;
}

// Adds a deep copy, so the caller keeps the original and the same record can go into several
// messages.
int kova_p2p_stun_msg_add_attr2(kova_p2p_stun_msg *msg, const kova_p2p_stun_attr_hdr *attr) {
    if (!msg || !attr) return KOVA_P2P_EINSTUNMSG;
    if (msg->attr_count >= KOVA_P2P_STUN_MAX_ATTR) return KOVA_P2P_ETOOMANY;
    kova_p2p_stun_attr_hdr *c = clone_record(attr);
    // An attribute that cannot be cloned is a caller's mistake, not input.
    KOVA_P2P_ASSERT(STUN_MSG_SRC, c != nullptr);
    msg->attr[msg->attr_count++] = c;
    return 0;
}

// K_ADDR serves XOR types too, since both kinds have the same record. xor_flag then decides the
// encoding, so it must be nonzero for types such as XOR-MAPPED-ADDRESS.
int kova_p2p_stun_msg_add_sockaddr_attr(kova_p2p_stun_msg *msg, uint16_t type, int xor_flag,
                                        const kova_p2p_sockaddr *addr) {
    if (!addr) return KOVA_P2P_EINVAL;
    return add_new<kova_p2p_stun_sockaddr_attr>(msg, K_ADDR, type, [&](kova_p2p_stun_sockaddr_attr *a) {
        a->xor_flag = xor_flag ? 1 : 0;
        kova_p2p_sockaddr_copy(&a->sockaddr, addr);
        // Four bytes for family and port plus the address: 4 + 16 = 20 for IPv6, 4 + 4 = 8 for
        // IPv4.
        a->hdr.length = a->sockaddr.addr.sa_family == AF_INET6 ? 20 : 8;
        return true;
    });
}

int kova_p2p_stun_msg_add_string_attr(kova_p2p_stun_msg *msg, uint16_t type, const char *value, uint32_t len) {
    // Null with length 0 is allowed and gives an empty string. The value needs no terminator, as
    // len bytes are copied.
    if (!value && len) return KOVA_P2P_EINVAL;
    return add_new<kova_p2p_stun_string_attr>(msg, K_STRING, type, [&](kova_p2p_stun_string_attr *a) {
        a->hdr.length = (uint16_t)len;
        return str_copy(&a->value, value, len);
    });
}

int kova_p2p_stun_msg_add_uint_attr(kova_p2p_stun_msg *msg, uint16_t type, uint32_t value) {
    return add_new<kova_p2p_stun_uint_attr>(msg, K_UINT, type, [&](kova_p2p_stun_uint_attr *a) {
        a->hdr.length = 4;
        a->value = value;
        return true;
    });
}

int kova_p2p_stun_msg_add_uint64_attr(kova_p2p_stun_msg *msg, uint16_t type, uint64_t value) {
    return add_new<kova_p2p_stun_uint64_attr>(msg, K_UINT64, type, [&](kova_p2p_stun_uint64_attr *a) {
        // kova_p2p_stun_get_uint64_value returns 0 unless this length is 8.
        a->hdr.length = 8;
        a->value = value;
        return true;
    });
}

int kova_p2p_stun_msg_add_binary_attr(kova_p2p_stun_msg *msg, uint16_t type, const uint8_t *data, uint32_t len) {
    // The same limit as in the encoder, so a value that is too long is refused when it is added
    // and not when the message is sent.
    if ((!data && len) || len > 0xFFFF - 3) return KOVA_P2P_EINVAL;
    return add_new<kova_p2p_stun_binary_attr>(msg, K_BINARY, type, [&](kova_p2p_stun_binary_attr *a) {
        a->hdr.length = (uint16_t)len;
        // Marks the record so that the encoder, clone_record and release_record know its kind from
        // the record alone.
        a->magic = KOVA_P2P_STUN_MAGIC;
        a->length = len;
        a->data = static_cast<uint8_t *>(kova_p2p_zmalloc(len ? len : 1));
        if (!a->data) return false;
        if (len) memcpy(a->data, data, len);
        return true;
    });
}

int kova_p2p_stun_msg_add_empty_attr(kova_p2p_stun_msg *msg, uint16_t type) {
    return add_new<kova_p2p_stun_empty_attr>(msg, K_EMPTY, type, [](kova_p2p_stun_empty_attr *) { return true; });
}

// Adds a placeholder whose HMAC the encoder fills in, because it depends on the bytes before it.
// Add it after the ordinary attributes; just a FINGERPRINT may follow.
int kova_p2p_stun_msg_add_msgint_attr(kova_p2p_stun_msg *msg) {
    return add_new<kova_p2p_stun_msgint_attr>(msg, K_MSGINT, KOVA_P2P_STUN_ATTR_MESSAGE_INTEGRITY,
                                              [](kova_p2p_stun_msgint_attr *a) {
                                                  a->hdr.length = 20;
                                                  return true;
                                              });
}

int kova_p2p_stun_msg_add_errcode_attr(kova_p2p_stun_msg *msg, uint32_t code, const char *reason) {
    const char *text = reason ? reason : kova_p2p_stun_get_err_reason(code);
    // Cutting the text to the limit here keeps the encoder from rejecting the reason as too long.
    uint32_t len = (uint32_t)strnlen(text, KOVA_P2P_STUN_MAX_TEXT);
    return add_new<kova_p2p_stun_errcode_attr>(msg, K_ERRCODE, KOVA_P2P_STUN_ATTR_ERROR_CODE,
                                               [&](kova_p2p_stun_errcode_attr *a) {
                                                   a->hdr.length = (uint16_t)(4 + len);
                                                   a->err_code = code;
                                                   // The copy is needed: for an unlisted code the text
                                                   // lies in a buffer that the next such lookup on this
                                                   // thread overwrites.
                                                   return str_copy(&a->reason, text, len);
                                               });
}

int kova_p2p_stun_msg_add_unknown_attr(kova_p2p_stun_msg *msg, uint32_t count, const uint16_t *types) {
    // A list of up to 31 types is accepted; null goes with a count of 0 alone.
    if (count > 31 || (!types && count)) return KOVA_P2P_EINVAL;
    return add_new<kova_p2p_stun_unknown_attr>(msg, K_UNKNOWN, KOVA_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES,
                                               [&](kova_p2p_stun_unknown_attr *a) {
                                                   a->hdr.length = (uint16_t)(2 * count);
                                                   a->count = (uint16_t)count;
                                                   for (uint32_t i = 0; i < count; ++i) a->types[i] = types[i];
                                                   return true;
                                               });
}

// Gives the first match at or after index start, or null. The record stays the message's own, so
// it must not be freed and is gone once the message is cleared.
kova_p2p_stun_attr_hdr *kova_p2p_stun_msg_find_attr(const kova_p2p_stun_msg *msg, uint16_t type, uint32_t start) {
    if (!msg) return nullptr;
    for (uint32_t i = start; i < msg->attr_count && i < KOVA_P2P_STUN_MAX_ATTR; ++i)
        if (msg->attr[i]->type == type) return msg->attr[i];
    return nullptr;
}

int kova_p2p_stun_msg_create_response(const kova_p2p_stun_msg *request, uint32_t code, const char *reason,
                                      kova_p2p_stun_msg **out) {
    if (!request || !out) return KOVA_P2P_EINSTUNMSG;
    if (!KOVA_P2P_STUN_IS_REQUEST(request->type)) return KOVA_P2P_EINSTUNMSGTYPE;
    // Keeps the request's method and sets the class: code 0 gives a success response, another code
    // an error response with an ERROR-CODE attribute.
    uint16_t type = KOVA_P2P_STUN_METHOD(request->type) | (code ? KOVA_P2P_STUN_ERROR_CLASS : KOVA_P2P_STUN_SUCCESS_CLASS);
    // The create call may write a new id through its pointer, so it gets a copy and the const
    // request is left alone.
    uint8_t id[12];
    memcpy(id, request->tsx_id, 12);
    kova_p2p_stun_msg *m = nullptr;
    int r = kova_p2p_stun_msg_create(type, request->magic, id, &m);
    if (r != 0) return r;
    // An all-zero request id is kept as it came.
    memcpy(m->tsx_id, request->tsx_id, 12);
    if (code) {
        r = kova_p2p_stun_msg_add_errcode_attr(m, code, reason);
        if (r != 0) {
            kova_p2p_stun_msg_destroy(m);
            return r;
        }
    }
    *out = m;
    return 0;
}

// Works in two passes: ordinary attributes up to the first trailer, then the trailers, which cover
// the bytes before them. *len is the buffer's size on entry and the message's size on success. The
// message is changed too: its length, HMAC and fingerprint value are stored back. After an error
// the buffer may hold part of a message.
int kova_p2p_stun_msg_encode(kova_p2p_stun_msg *msg, uint8_t *data, uint32_t *len, uint32_t options,
                             const uint8_t *key, uint32_t key_len) {
    if (!msg || !data || !len || *len == 0 || options != 0) return KOVA_P2P_EINVAL;
    if (*len < KOVA_P2P_STUN_HEADER_LEN) return KOVA_P2P_ETOOSMALL;
    Writer w{data, *len, KOVA_P2P_STUN_HEADER_LEN};
    store_be16(data, msg->type);
    // A placeholder until the sizes are known.
    store_be16(data + 2, 0);
    store_be32(data + 4, msg->magic);
    memcpy(data + 8, msg->tsx_id, 12);
    uint32_t i = 0;
    for (; i < msg->attr_count; ++i) {
        uint16_t t = msg->attr[i]->type;
        if (t == KOVA_P2P_STUN_ATTR_MESSAGE_INTEGRITY || t == KOVA_P2P_STUN_ATTR_FINGERPRINT) break;
        int r = encode_attr(w, msg, msg->attr[i]);
        if (r != 0) return r;
    }
    // Checked before a trailer is written, so the loop below can take what is not
    // MESSAGE-INTEGRITY to be FINGERPRINT.
    int r = check_trailer_order(msg, i);
    if (r != 0) return r;
    for (; i < msg->attr_count; ++i) {
        kova_p2p_stun_attr_hdr *a = msg->attr[i];
        if (a->type == KOVA_P2P_STUN_ATTR_MESSAGE_INTEGRITY) {
            if (!key || key_len == 0) return KOVA_P2P_ENOKEY;
            if (!w.room(24)) return KOVA_P2P_ETOOSMALL;
            // The HMAC covers the header, whose length must already count MESSAGE-INTEGRITY but
            // not a FINGERPRINT after it. With 100 bytes written the field is 100 - 20 + 24 = 104.
            store_be16(data + 2, (uint16_t)(w.pos - KOVA_P2P_STUN_HEADER_LEN + 24));
            auto *mi = reinterpret_cast<kova_p2p_stun_msgint_attr *>(a);
            kova_p2p_stun_hmac_sha1(key, key_len, data, w.pos, mi->hmac);
            // The result can be ignored, as the room for 4 + 20 bytes was checked above.
            put_attr(w, a->type, 20, mi->hmac, 20);
        } else {
            if (!w.room(8)) return KOVA_P2P_ETOOSMALL;
            // The CRC likewise covers a length field that includes FINGERPRINT: after 124 bytes it
            // is 124 - 20 + 8 = 112.
            store_be16(data + 2, (uint16_t)(w.pos - KOVA_P2P_STUN_HEADER_LEN + 8));
            auto *fp = reinterpret_cast<kova_p2p_stun_uint_attr *>(a);
            // The constant must be the same one that kova_p2p_stun_msg_check applies.
            fp->value = kova_p2p_stun_crc32(data, w.pos) ^ 0x5354554Eu;
            uint8_t v[4];
            store_be32(v, fp->value);
            put_attr(w, a->type, 4, v, 4);
        }
    }
    // Needed for a message without trailers, whose length field is still 0; after a trailer it
    // writes the same value again.
    store_be16(data + 2, (uint16_t)(w.pos - KOVA_P2P_STUN_HEADER_LEN));
    msg->length = (uint16_t)(w.pos - KOVA_P2P_STUN_HEADER_LEN);
    *len = w.pos;
    return 0;
}

// Tests header and fingerprint on the raw bytes without allocating. A result of 0 does not prove
// that a fingerprint was there, since a message without one passes as well.
int kova_p2p_stun_msg_check(const uint8_t *data, uint32_t len, uint32_t options) {
    if (!data) return KOVA_P2P_EINSTUNMSG;
    if (len < KOVA_P2P_STUN_HEADER_LEN) return KOVA_P2P_EINSTUNMSGLEN;
    // Refuses a type of 0x0200 or above before the rest is read.
    if (data[0] > 1) return KOVA_P2P_EINSTUNMSGTYPE;
    uint32_t l = load_be16(data + 2);
    // Bytes behind the message are tolerated unless KOVA_P2P_STUN_OPT_EXACT is given. The body
    // must be a multiple of 4, as padded attributes are.
    if (len < l + KOVA_P2P_STUN_HEADER_LEN || ((options & KOVA_P2P_STUN_OPT_EXACT) && len != l + KOVA_P2P_STUN_HEADER_LEN) ||
        (l & 3))
        return KOVA_P2P_EINSTUNMSGLEN;
    // The fingerprint test is left out for messages without the magic, on request, and when the
    // body is too short for the 8-byte attribute.
    if (load_be32(data + 4) != KOVA_P2P_STUN_MAGIC || (options & KOVA_P2P_STUN_OPT_NO_FINGERPRINT) || l < 8) return 0;
    // FINGERPRINT is last, so its place follows from the length: a body of 40 puts it at 20 + 40 -
    // 8 = 52. The CRC below covers the l + 12 = 52 bytes before it.
    const uint8_t *fp = data + KOVA_P2P_STUN_HEADER_LEN + l - 8;
    if (load_be16(fp) != KOVA_P2P_STUN_ATTR_FINGERPRINT) return 0;
    if (load_be16(fp + 2) != 4) return KOVA_P2P_ESTUNINATTRLEN;
    if (load_be32(fp + 4) != (kova_p2p_stun_crc32(data, l + 12) ^ 0x5354554Eu)) {
        P2P_LOGE(STUN_MSG_SRC, "fingerprint err\n");
        return KOVA_P2P_ESTUNFINGERPRINT;
    }
    return 0;
}

// Turns a packet into a message that the caller must destroy. When a request fails to decode,
// *err_resp may receive a ready answer, which the caller owns as well; it is null if none was
// made.
int kova_p2p_stun_msg_decode(const uint8_t *data, uint32_t len, uint32_t options, kova_p2p_stun_msg **out,
                             uint32_t *parsed_len, kova_p2p_stun_msg **err_resp) {
    if (!data || !out) return KOVA_P2P_EINSTUNMSG;
    if (err_resp) *err_resp = nullptr;
    if (options & KOVA_P2P_STUN_OPT_CHECK) {
        int r = kova_p2p_stun_msg_check(data, len, options);
        if (r != 0) return r;
    }
    // Tested here as well, because the full check above runs on request.
    if (len < KOVA_P2P_STUN_HEADER_LEN) return KOVA_P2P_EINSTUNMSGLEN;
    uint32_t l = load_be16(data + 2);
    if (len < KOVA_P2P_STUN_HEADER_LEN + l) return KOVA_P2P_EINSTUNMSGLEN;
    auto *m = static_cast<kova_p2p_stun_msg *>(kova_p2p_zmalloc(sizeof(kova_p2p_stun_msg)));
    if (!m) return KOVA_P2P_ENOMEM;
    uint16_t type = load_be16(data);
    m->type = type;
    m->magic = load_be32(data + 4);
    memcpy(m->tsx_id, data + 8, 12);
    m->length = (uint16_t)l;
    DecodeError de{0, 0, {0}, 0};
    if (l > 0 && l < 4) {
        P2P_LOGE(STUN_MSG_SRC, "Error decoding KOVA_P2P_STUN message: unparsed trailing %d bytes\n", (int)l);
        de.code = KOVA_P2P_EINSTUNMSGLEN;
    } else {
        // The outcome is read from de, which a failing decode_attrs fills in before it returns.
        decode_attrs(data, KOVA_P2P_STUN_HEADER_LEN + l, m, &de);
    }
    if (de.code != 0) {
        // Made while m still exists, as the answer takes its method, magic and transaction id from
        // it. Responses and indications get no answer.
        if (err_resp && de.answer && KOVA_P2P_STUN_IS_REQUEST(type)) *err_resp = make_error_response(m, de);
        kova_p2p_stun_msg_destroy(m);
        return de.code;
    }
    *out = m;
    // The size of this message alone, so that a caller with a stream can find where the next one
    // starts.
    if (parsed_len) *parsed_len = KOVA_P2P_STUN_HEADER_LEN + l;
    return 0;
}

// A null or wrongly sized attribute gives 0, which cannot be told from a real value of 0.
uint64_t kova_p2p_stun_get_uint64_value(const kova_p2p_stun_attr_hdr *attr) {
    if (!attr || attr->length != 8) return 0;
    return reinterpret_cast<const kova_p2p_stun_uint64_attr *>(attr)->value;
}

const char *kova_p2p_stun_get_attr_name(uint16_t type) {
    const stun_attr_desc *d = nullptr;
    if (type >= 1 && type <= KOVA_P2P_STUN_ATTR_END_MANDATORY_ATTR) d = &mandatory_attr_desc[type - 1];
    else if (type >= 0x8021 && type <= 0x802A) d = &extended_attr_desc[type - 0x8021];
    return d && d->kind != K_NONE ? d->name : "???";
}

const char *kova_p2p_stun_get_method_name(uint16_t type) {
    // The class bits are removed first, so a request and its response give the same name.
    uint16_t m = KOVA_P2P_STUN_METHOD(type);
    return m < sizeof kMethods / sizeof kMethods[0] ? kMethods[m] : "???";
}

const char *kova_p2p_stun_get_class_name(uint16_t type) {
    switch (type & KOVA_P2P_STUN_CLASS_MASK) {
    case KOVA_P2P_STUN_REQUEST_CLASS: return "request";
    case KOVA_P2P_STUN_SUCCESS_CLASS: return "success response";
    case KOVA_P2P_STUN_ERROR_CLASS: return "error response";
    case KOVA_P2P_STUN_INDICATION_CLASS: return "indication";
    default: return "???";
    }
}

const char *kova_p2p_stun_get_err_reason(uint32_t code) {
    // Searches the half-open range lo to hi. For 438 among the 18 rows it visits 442, 420, 439 and
    // then 438.
    size_t lo = 0, hi = sizeof kReasons / sizeof kReasons[0];
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (kReasons[mid].code == code) return kReasons[mid].reason;
        if (kReasons[mid].code < code) lo = mid + 1;
        else hi = mid;
    }
    // One buffer per thread: the text holds until the next unlisted code on the same thread. The
    // longest result, 14 characters plus an 11-character number, fits with its terminator.
    static thread_local char buf[32];
    snprintf(buf, sizeof buf, "Unknown error %d", (int)code);
    return buf;
}

int kova_p2p_stun_attr_dump(const uint8_t *data, uint32_t len, char *out, size_t out_size) {
    // Nine covers the 7-character prefix, the newline and the terminator, and each byte adds two
    // digits: 3 bytes need 15. With this checked first, no snprintf below is cut short, and o
    // stays a true offset.
    if (!out || out_size < 9 + 2 * (size_t)len || (!data && len)) return -1;
    size_t o = (size_t)snprintf(out, out_size, ", data=");
    for (uint32_t i = 0; i < len; ++i) o += (size_t)snprintf(out + o, out_size - o, "%02x", data[i]);
    snprintf(out + o, out_size - o, "\n");
    return 0;
}

}  // extern "C"
