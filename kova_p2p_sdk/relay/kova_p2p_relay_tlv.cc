/*
 * Builds and parses binary records made of a root header (16-bit type, 16-bit length, big-endian)
 * followed by children with the same kind of header, each value zero-padded to a multiple of 4. An
 * encoder takes the children gathered by earlier add calls and appends one record at *pos; a
 * decoder fills the same child table from received bytes. Signed records end in an HMAC child,
 * computed with the context and key held in the root_tlv_t. Values, key and context are borrowed
 * pointers, so they must stay valid while the structure uses them.
 */
#include "kova_p2p_relay_tlv.h"

#include <cstdlib>
#include <cstring>

#include "kova_p2p_log.h"
#include "kova_p2p_pool.h"
#include <kova/byte_order.h>

using kova::load_be16;
using kova::store_be16;
using kova::store_be32;

#define TLV_SRC "src/root_tlv"

namespace {

// Zero bytes needed after a value to reach a multiple of 4: length 5 gives 3, and the outer modulo
// turns the 4 that length 8 would give into 0.
uint16_t pad_of(uint32_t length) { return (uint16_t)((4 - length % 4) % 4); }

/* Digest comparison that takes the same time wherever the first difference is. */
int ct_equal(const uint8_t *a, const uint8_t *b, uint32_t n) {
    // volatile makes each step a real read and write, so the loop can't be cut short once a
    // difference is known.
    volatile uint8_t diff = 0;
    for (uint32_t i = 0; i < n; ++i) diff = (uint8_t)(diff | (a[i] ^ b[i]));
    return diff == 0;
}

/* Root length of the children alone. */
uint32_t children_length(const root_tlv_t *tlv) {
    // Counts header, value and padding for each child: one 5-byte value takes 4 + 5 + 3 = 12. The
    // 32-bit sum lets the encoders detect a total too big for the 16-bit length field.
    uint32_t n = 0;
    for (uint16_t i = 0; i < tlv->count; ++i) n += 4u + tlv->children[i].length + tlv->children[i].padding;
    return n;
}

/* Root type and every child, from out[start]; the root length bytes are
 * written by the caller. Padding bytes are written as zero. */
int root_tlv_write(const root_tlv_t *tlv, uint8_t *out, uint32_t out_size, uint32_t start, uint32_t *end) {
    uint32_t need = 4u + children_length(tlv);
    // start is tested first because out_size - start would wrap if start were larger. Nothing is
    // written when this fails.
    if (start > out_size || out_size - start < need) return -1;
    uint8_t *p = out + start;
    store_be16(p, tlv->type);
    p += 4;
    for (uint16_t i = 0; i < tlv->count; ++i) {
        const root_tlv_child &c = tlv->children[i];
        store_be16(p, c.type);
        store_be16(p + 2, c.length);
        p += 4;
        const auto *v = static_cast<const uint8_t *>(c.value);
        // Integer kinds are held in host order and swapped here. memcpy is used because the value
        // pointer may be unaligned. A kind whose length doesn't match its width is copied as raw
        // bytes instead.
        if (c.kind == ROOT_TLV_KIND_U16 && c.length == 2) {
            uint16_t x;
            memcpy(&x, v, 2);
            store_be16(p, x);
        } else if (c.kind == ROOT_TLV_KIND_U32 && c.length == 4) {
            uint32_t x;
            memcpy(&x, v, 4);
            store_be32(p, x);
        } else if (c.length) {
            memcpy(p, v, c.length);
        }
        p += c.length;
        memset(p, 0, c.padding);
        p += c.padding;
    }
    *end = (uint32_t)(p - out);
    return 0;
}

/* Steps shared by both decoders: the root header, then every child up to
 * the end. on_sig, when set, is called for a type-8 child and ends the walk. */
template <typename OnSig>
int decode_children(root_tlv_t *tlv, const uint8_t *buf, uint32_t size, OnSig on_sig) {
    if (!tlv || !buf || size < 4) {
        P2P_LOGE(TLV_SRC, "not enough for root TL (4 bytes)\n");
        return -1;
    }
    tlv->type = load_be16(buf);
    tlv->length = load_be16(buf + 2);
    // The length field leaves out the 4 header bytes, so a 16-byte record must say 12. Trailing
    // bytes and truncated records are both refused.
    if ((uint32_t)tlv->length + 4u != size) {
        P2P_LOGE(TLV_SRC, "root length %u does not match record size %u\n", tlv->length, size);
        return -1;
    }
    uint32_t off = 4;
    while (off < size) {
        if (size - off < 4) {
            P2P_LOGE(TLV_SRC, "child header past the end at %u\n", off);
            return -1;
        }
        uint16_t type = load_be16(buf + off);
        uint16_t len = load_be16(buf + off + 2);
        // The callback sees every child header before its bounds are checked or it is stored: 1
        // continues the walk, anything else ends it and becomes the result. A child that ends the
        // walk never enters the table.
        int r = on_sig(type, len, off);
        if (r != 1) return r;
        uint16_t pad = pad_of(len);
        // The header check above keeps this subtraction from wrapping. With size 16 and off 4, a
        // 5-byte value needs 5 + 3 = 8, exactly what is left, and off then becomes 16.
        if ((uint32_t)len + pad > size - off - 4) {
            P2P_LOGE(TLV_SRC, "child %u of %u bytes runs past the record\n", type, len);
            return -1;
        }
        if (tlv->count >= ROOT_TLV_MAX_CHILDREN) {
            P2P_LOGE(TLV_SRC, "more than %d children\n", ROOT_TLV_MAX_CHILDREN);
            return -1;
        }
        root_tlv_child &c = tlv->children[tlv->count++];
        c.type = type;
        c.length = len;
        // Points into buf rather than copying, so the buffer must outlive any use of the children.
        c.value = buf + off + 4;
        c.kind = ROOT_TLV_KIND_BYTES;
        c.padding = pad;
        off += 4u + len + pad;
    }
    return 2; /* walked to the end without a signature */
}

}  // namespace

extern "C" {

// count is not set here: starting with no children relies on the allocation being zeroed.
root_tlv_t *root_tlv_create(uint16_t type, mbedtls_md_context_t *md_ctx, const mbedtls_md_info_t *md_info,
                            const uint8_t *key, uint32_t key_len) {
    auto *t = static_cast<root_tlv_t *>(kova_p2p_zmalloc(sizeof(root_tlv_t)));
    if (!t) {
        P2P_LOGE(TLV_SRC, "zmalloc root_tlv_t failed\n");
        return nullptr;
    }
    t->type = type;
    t->md_ctx = md_ctx;
    t->md_info = md_info;
    t->key = key;
    t->key_len = key_len;
    return t;
}

// Releases the structure alone; key, digest context and child values stay with their owners.
void root_tlv_free(root_tlv_t *tlv) { kova_p2p_free(tlv); }

// Stores the pointer, not the bytes, so the value must remain unchanged until encoding. A null
// value is accepted only with length 0.
int root_tlv_add_child(root_tlv_t *tlv, uint16_t type, uint16_t length, const void *value, uint32_t kind) {
    if (!tlv || tlv->count >= ROOT_TLV_MAX_CHILDREN || (length && !value)) return -1;
    root_tlv_child &c = tlv->children[tlv->count++];
    c.type = type;
    c.length = length;
    c.value = value;
    c.kind = kind;
    c.padding = pad_of(length);
    return 0;
}

// Restarts the HMAC with the key on each call, so one context serves record after record. The
// context must already be set up for HMAC, and out must hold a full digest.
int root_tlv_sign(root_tlv_t *tlv, const uint8_t *data, uint32_t len, uint8_t *out) {
    if (!tlv || !tlv->md_ctx || !tlv->key) return -1;
    int r = mbedtls_md_hmac_starts(tlv->md_ctx, tlv->key, tlv->key_len);
    if (r != 0) {
        P2P_LOGE(TLV_SRC, "sign hmac start failed: %d\n", r);
        return -1;
    }
    r = mbedtls_md_hmac_update(tlv->md_ctx, data, len);
    if (r != 0) {
        P2P_LOGE(TLV_SRC, "sign hmac update failed: %d\n", r);
        return -1;
    }
    r = mbedtls_md_hmac_finish(tlv->md_ctx, out);
    if (r != 0) {
        P2P_LOGE(TLV_SRC, "sign hmac finish failed: %d\n", r);
        return -1;
    }
    return 0;
}

int root_tlv_encode(root_tlv_t *tlv, uint8_t *out, uint32_t out_size, uint32_t *pos) {
    if (!tlv || !out || !pos) return -1;
    uint32_t total = children_length(tlv);
    if (total > 0xFFFF) return -1;
    uint32_t start = *pos, end = 0;
    if (root_tlv_write(tlv, out, out_size, start, &end) != 0) return -1;
    tlv->length = (uint16_t)total;
    store_be16(out + start + 2, total);
    *pos = end;
    return 0;
}

// On failure *pos stays as it was, though out may already contain the root and children.
int root_tlv_encode_signed(root_tlv_t *tlv, uint8_t *out, uint32_t out_size, uint32_t *pos) {
    if (!tlv || !out || !pos) return -1;
    uint32_t total = children_length(tlv) + 4u + ROOT_TLV_DIGEST_SIZE;
    if (total > 0xFFFF) return -1;
    uint32_t start = *pos, end = 0;
    if (root_tlv_write(tlv, out, out_size, start, &end) != 0) return -1;
    if (out_size - end < 4u + ROOT_TLV_DIGEST_SIZE) return -1;
    store_be16(out + end, ROOT_TLV_SIG_TYPE);
    store_be16(out + end + 2, ROOT_TLV_DIGEST_SIZE);
    tlv->length = (uint16_t)total;
    // The length must be final, signature child included, before signing, because the HMAC covers
    // the root header. The signed range runs from the root type through the signature child's own
    // header and stops just before the digest.
    store_be16(out + start + 2, total);
    end += 4;
    if (root_tlv_sign(tlv, out + start, end - start, out + end) != 0) {
        P2P_LOGE(TLV_SRC, "calculate sig failed\n");
        return -1;
    }
    *pos = end + ROOT_TLV_DIGEST_SIZE;
    return 0;
}

// Writes a 4-byte record with no children and no signature, a form that root_tlv_decode_verified
// accepts.
int root_tlv_encode_empty(uint16_t type, uint8_t *out, uint32_t out_size, uint32_t *pos) {
    if (!out || !pos || *pos > out_size || out_size - *pos < 4) return -1;
    store_be16(out + *pos, type);
    store_be16(out + *pos + 2, 0);
    *pos += 4;
    return 0;
}

// The caller must supply at least 4 readable bytes, as no size is passed. Either output may be
// null; the whole record is length + 4 bytes.
int root_tlv_parse_header(const uint8_t *buf, uint16_t *type, uint16_t *length) {
    if (!buf) return -1;
    if (type) *type = load_be16(buf);
    if (length) *length = load_be16(buf + 2);
    return 0;
}

// Children are stored before the signature is reached, so after a -1 the table may hold unverified
// data and must not be used. On success the signature itself is not among the children.
int root_tlv_decode_verified(root_tlv_t *tlv, const uint8_t *buf, uint32_t size) {
    auto on_sig = [&](uint16_t type, uint16_t len, uint32_t off) -> int {
        if (type != ROOT_TLV_SIG_TYPE) return 1;
        // The signature is the last child and holds exactly one digest.
        if (len != ROOT_TLV_DIGEST_SIZE || size - off - 4 != ROOT_TLV_DIGEST_SIZE) {
            P2P_LOGE(TLV_SRC, "signature child of %u bytes at %u of %u\n", len, off, size);
            P2P_LOGE(TLV_SRC, "verify sig failed\n");
            return -1;
        }
        uint8_t mac[ROOT_TLV_DIGEST_SIZE];
        // off + 4 covers the same bytes the encoder signed, up to the start of the digest.
        if (root_tlv_sign(tlv, buf, off + 4, mac) != 0) {
            P2P_LOGE(TLV_SRC, "calculate sig failed\n");
            P2P_LOGE(TLV_SRC, "verify sig failed\n");
            return -1;
        }
        if (!ct_equal(mac, buf + off + 4, ROOT_TLV_DIGEST_SIZE)) {
            P2P_LOGE(TLV_SRC, "sig not match\n");
            P2P_LOGE(TLV_SRC, "verify sig failed\n");
            return -1;
        }
        return 0;
    };
    if (tlv) tlv->count = 0;
    int r = decode_children(tlv, buf, size, on_sig);
    if (r == 2) {
        if (size == 4) return 0; /* a bare root header: a heartbeat */
        P2P_LOGE(TLV_SRC, "record without signature\n");
        P2P_LOGE(TLV_SRC, "verify sig failed\n");
        return -1;
    }
    return r;
}

// Checks structure only: a signature child is stored like any other and not verified.
int root_tlv_decode(root_tlv_t *tlv, const uint8_t *buf, uint32_t size) {
    int r = decode_children(tlv, buf, size, [](uint16_t, uint16_t, uint32_t) { return 1; });
    return r == 2 ? 0 : r;
}

const root_tlv_child *root_tlv_find_child(const root_tlv_t *tlv, uint16_t type) {
    if (!tlv) return nullptr;
    // Searches backwards, so the last of several children with the same type wins.
    for (int i = (int)tlv->count - 1; i >= 0; --i)
        if (tlv->children[i].type == type) return &tlv->children[i];
    return nullptr;
}

}  // extern "C"
