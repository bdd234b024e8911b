// libFuzzer target: datagrams into the DTLS server's ClientHello joiner, one
// joiner across them. The input is cut into datagrams by a length byte in
// front of each (times 8, so that datagrams of a few hundred bytes come).
// Checked: a rewritten datagram fits the buffer and its records add up;
// read again by a fresh joiner it passes as it is (no fragment is left);
// the other results hand nothing over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kova_p2p_dtls_hello.h"

namespace {

bool records_add_up(const uint8_t *p, size_t n) {
    size_t pos = 0;
    while (pos < n) {
        if (n - pos < RTC_DTLS_RECORD_HEADER) return false;
        size_t body = (size_t)p[pos + 11] << 8 | p[pos + 12];
        if (n - pos - RTC_DTLS_RECORD_HEADER < body) return false;
        pos += RTC_DTLS_RECORD_HEADER + body;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static rtc_dtls_hello_t h, fresh;
    rtc_dtls_hello_init(&h);
    static uint8_t out[RTC_DTLS_HELLO_MAX + 4096], again[RTC_DTLS_HELLO_MAX + 4096];
    size_t pos = 0;
    while (pos < size) {
        size_t want = (size_t)data[pos++] * 8 + 1;
        size_t len = want < size - pos ? want : size - pos;
        std::vector<uint8_t> dgram(data + pos, data + pos + len);  // exactly sized, for the address checker
        pos += len;
        // A small buffer now and then, to reach the too-long refusal.
        size_t cap = len % 5 == 0 ? 64 : sizeof out;
        size_t n = 12345;
        int r = rtc_dtls_hello_join(&h, dgram.data(), dgram.size(), out, cap, &n);
        if (r != RTC_DTLS_HELLO_REWRITTEN) {
            if (n != 0) abort();
            continue;
        }
        if (n == 0 || n > cap || !records_add_up(out, n)) abort();
        rtc_dtls_hello_init(&fresh);
        size_t m = 0;
        if (rtc_dtls_hello_join(&fresh, out, n, again, sizeof again, &m) != RTC_DTLS_HELLO_AS_IS) abort();
    }
    return 0;
}
