/* A DTLS client's first flight joined for the server side: a ClientHello
 * that came in handshake fragments (RFC 6347 4.2.3), in one datagram or in
 * several, is rewritten as one record holding the whole message, which is
 * what mbedTLS 2.28 as a DTLS server reads (it refuses a fragmented
 * ClientHello). Fragments that do not add up (a length or message number
 * other than the held one's, a fragment past the message's end, overlapping
 * bytes that differ, a record that does not hold whole fragments) are
 * refused: the datagram is handed over as it came, and the handshake
 * refuses it. Records of any other kind pass untouched. A pure codec: bytes
 * in, bytes out, no I/O. Internal header. */
#ifndef KOVA_P2P_DTLS_HELLO_H
#define KOVA_P2P_DTLS_HELLO_H

#include <stddef.h>
#include <stdint.h>

/* The longest ClientHello joined (a DTLS 1.2 hello is a few hundred bytes;
 * a post-quantum key share takes it past a thousand). */
#define RTC_DTLS_HELLO_MAX 8192
#define RTC_DTLS_RECORD_HEADER 13
#define RTC_DTLS_HANDSHAKE_HEADER 12

typedef struct rtc_dtls_hello_t {
    int active; /* fragments of one ClientHello are held */
    uint16_t message_seq;
    uint32_t length; /* of the whole message body */
    uint32_t have;   /* bytes of it received */
    /* Content type, version, epoch and sequence number of the record that
     * brought the first fragment: the joined record's header. */
    uint8_t record[RTC_DTLS_RECORD_HEADER - 2];
    uint8_t body[RTC_DTLS_HELLO_MAX];
    uint8_t seen[RTC_DTLS_HELLO_MAX / 8];
} rtc_dtls_hello_t;

enum {
    RTC_DTLS_HELLO_REFUSED = -1, /* fragments that do not add up: hand the datagram over as it came */
    RTC_DTLS_HELLO_AS_IS = 0,    /* no ClientHello fragment: hand the datagram over as it came */
    RTC_DTLS_HELLO_REWRITTEN = 1, /* hand over out instead: the whole ClientHello in one record */
    RTC_DTLS_HELLO_HELD = 2,      /* fragments held until the rest comes: nothing to hand over */
};

void rtc_dtls_hello_init(rtc_dtls_hello_t *h);
/* Takes one datagram. For RTC_DTLS_HELLO_REWRITTEN, out (size bytes) gets
 * the datagram's other records in their places with the joined record where
 * its first fragment stood (the fragments' records dropped); *out_len its
 * length. A datagram whose rewriting would not fit size is refused. */
int rtc_dtls_hello_join(rtc_dtls_hello_t *h, const uint8_t *in, size_t len, uint8_t *out, size_t size,
                        size_t *out_len);

#endif
