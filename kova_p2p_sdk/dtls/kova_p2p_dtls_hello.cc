/* Joining a fragmented DTLS ClientHello into one record. */
#include "kova_p2p_dtls_hello.h"

#include <cstring>

namespace {

const uint8_t kHandshake = 22;
const uint8_t kClientHello = 1;

uint32_t be16(const uint8_t *p) { return (uint32_t)p[0] << 8 | p[1]; }
uint32_t be24(const uint8_t *p) { return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]; }

void put24(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 16);
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)v;
}

/* A record of the datagram: header at p, body of len bytes after it. */
struct Record {
    const uint8_t *p;
    size_t len;
};

/* The next record at *pos; false at the end or when the record layer does
 * not add up (a header or body past the datagram's end). */
bool next_record(const uint8_t *in, size_t len, size_t *pos, Record *r, bool *bad) {
    if (*pos >= len) return false;
    if (len - *pos < RTC_DTLS_RECORD_HEADER) {
        *bad = true;
        return false;
    }
    const uint8_t *p = in + *pos;
    size_t body = be16(p + 11);
    if (len - *pos - RTC_DTLS_RECORD_HEADER < body) {
        *bad = true;
        return false;
    }
    r->p = p;
    r->len = body;
    *pos += RTC_DTLS_RECORD_HEADER + body;
    return true;
}

/* An unencrypted handshake record (epoch 0) whose first message is a
 * ClientHello: the only records this codec looks into. */
bool hello_record(const Record &r) {
    return r.p[0] == kHandshake && r.p[3] == 0 && r.p[4] == 0 && r.len >= 1 &&
           r.p[RTC_DTLS_RECORD_HEADER] == kClientHello;
}

/* Whether a ClientHello record holds anything but one whole message: a
 * fragment, or more than one fragment. */
bool fragmented(const Record &r) {
    const uint8_t *b = r.p + RTC_DTLS_RECORD_HEADER;
    if (r.len < RTC_DTLS_HANDSHAKE_HEADER) return true;
    uint32_t length = be24(b + 1), offset = be24(b + 6), frag = be24(b + 9);
    return offset != 0 || frag != length || r.len != RTC_DTLS_HANDSHAKE_HEADER + (size_t)frag;
}

bool is_seen(const rtc_dtls_hello_t *h, uint32_t i) { return h->seen[i / 8] & (1u << (i % 8)); }

/* One fragment into the held message; false when it does not add up. */
bool take_fragment(rtc_dtls_hello_t *h, const uint8_t *record, const uint8_t *f) {
    uint32_t length = be24(f + 1), seq = be16(f + 4), offset = be24(f + 6), frag = be24(f + 9);
    if (f[0] != kClientHello || length > RTC_DTLS_HELLO_MAX || offset > length || frag > length - offset) return false;
    if (!h->active) {
        h->active = 1;
        h->message_seq = (uint16_t)seq;
        h->length = length;
        h->have = 0;
        memcpy(h->record, record, sizeof h->record);
        memset(h->seen, 0, sizeof h->seen);
    } else if (seq != h->message_seq || length != h->length) {
        return false;
    }
    const uint8_t *data = f + RTC_DTLS_HANDSHAKE_HEADER;
    for (uint32_t i = 0; i < frag; ++i) {
        uint32_t at = offset + i;
        if (is_seen(h, at)) {
            if (h->body[at] != data[i]) return false;  // a repeat must say the same
            continue;
        }
        h->body[at] = data[i];
        h->seen[at / 8] |= (uint8_t)(1u << (at % 8));
        h->have++;
    }
    return true;
}

/* Every fragment of a ClientHello record; false when they do not add up
 * (a fragment past the record's end, another message among them). */
bool take_record(rtc_dtls_hello_t *h, const Record &r) {
    const uint8_t *b = r.p + RTC_DTLS_RECORD_HEADER;
    size_t left = r.len;
    while (left > 0) {
        if (left < RTC_DTLS_HANDSHAKE_HEADER) return false;
        size_t frag = be24(b + 9);
        if (left - RTC_DTLS_HANDSHAKE_HEADER < frag) return false;
        if (!take_fragment(h, r.p, b)) return false;
        b += RTC_DTLS_HANDSHAKE_HEADER + frag;
        left -= RTC_DTLS_HANDSHAKE_HEADER + frag;
    }
    return true;
}

/* Appends n bytes to out; false when they do not fit. */
bool put(uint8_t *out, size_t size, size_t *at, const uint8_t *p, size_t n) {
    if (size - *at < n) return false;
    memcpy(out + *at, p, n);
    *at += n;
    return true;
}

/* The held message as one record: the header of the record that brought
 * its first fragment, one handshake header with offset 0 and the whole
 * length, the body. */
bool put_joined(const rtc_dtls_hello_t *h, uint8_t *out, size_t size, size_t *at) {
    size_t total = RTC_DTLS_RECORD_HEADER + RTC_DTLS_HANDSHAKE_HEADER + h->length;
    if (size - *at < total) return false;
    uint8_t *p = out + *at;
    memcpy(p, h->record, sizeof h->record);
    p[11] = (uint8_t)((RTC_DTLS_HANDSHAKE_HEADER + h->length) >> 8);
    p[12] = (uint8_t)(RTC_DTLS_HANDSHAKE_HEADER + h->length);
    uint8_t *m = p + RTC_DTLS_RECORD_HEADER;
    m[0] = kClientHello;
    put24(m + 1, h->length);
    m[4] = (uint8_t)(h->message_seq >> 8);
    m[5] = (uint8_t)h->message_seq;
    put24(m + 6, 0);
    put24(m + 9, h->length);
    memcpy(m + RTC_DTLS_HANDSHAKE_HEADER, h->body, h->length);
    *at += total;
    return true;
}

}  // namespace

void rtc_dtls_hello_init(rtc_dtls_hello_t *h) {
    h->active = 0;
    h->message_seq = 0;
    h->length = h->have = 0;
}

int rtc_dtls_hello_join(rtc_dtls_hello_t *h, const uint8_t *in, size_t len, uint8_t *out, size_t size,
                        size_t *out_len) {
    *out_len = 0;
    if (!h || !in || !out) return RTC_DTLS_HELLO_AS_IS;
    // What was held is dropped with a datagram that does not add up.
    auto refuse = [h]() {
        rtc_dtls_hello_init(h);
        return RTC_DTLS_HELLO_REFUSED;
    };
    // First the datagram's records: untouched unless a ClientHello in it
    // comes in fragments.
    size_t pos = 0;
    bool bad = false, any = false;
    Record r;
    while (next_record(in, len, &pos, &r, &bad))
        if (hello_record(r) && fragmented(r)) any = true;
    if (!any) return RTC_DTLS_HELLO_AS_IS;
    if (bad) return refuse();
    // Then every fragment into the held message, the other records to out,
    // and the whole message where this datagram's first fragment stood.
    // The records after it are copied once the message is in place.
    size_t at = 0;
    bool first = true;
    pos = 0;
    while (next_record(in, len, &pos, &r, &bad)) {
        bool frag = hello_record(r) && fragmented(r);
        if (frag) {
            if (!take_record(h, r)) return refuse();
            first = false;
        } else if (first && !put(out, size, &at, r.p, RTC_DTLS_RECORD_HEADER + r.len)) {
            return refuse();
        }
    }
    bool whole = h->active && h->have == h->length;
    if (whole && !put_joined(h, out, size, &at)) return refuse();
    bool after = false;
    pos = 0;
    while (next_record(in, len, &pos, &r, &bad)) {
        bool frag = hello_record(r) && fragmented(r);
        after = after || frag;
        if (after && !frag && !put(out, size, &at, r.p, RTC_DTLS_RECORD_HEADER + r.len)) return refuse();
    }
    if (whole) rtc_dtls_hello_init(h);
    if (at == 0) return RTC_DTLS_HELLO_HELD;
    *out_len = at;
    return RTC_DTLS_HELLO_REWRITTEN;
}
