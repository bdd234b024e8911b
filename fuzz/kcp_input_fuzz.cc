// libFuzzer target for KCP input on a fresh control block: datagrams from
// the input reach ikcp_input one after another on a moving clock, with
// updates (which flush ACKs, window probes and resends of what the block
// itself sent) and reads in between.
//
// Byte 0 sets the block up: bit 0 nodelay, bits 1-2 the receive window
// (1, 4, 32 or 128 segments), bits 3-4 how the reader takes data (stream
// reads of byte 1's size, whole messages, or message buffers), bits 5-6
// how many messages the block sends first (so ACKs and UNAs have segments
// to remove), bit 7 whether a smaller MTU is asked for half-way. Then
// records: a 16-bit little-endian length, a clock step in ms, that many
// datagram bytes.
//
// Invariants: the queue counts and waiting byte counts match the lists;
// a read never returns more than was asked; once the block and its queues
// are released, every buffer is back in the pool.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ikcp.h"
#include "kova_p2p_log.h"
#include "kova_p2p_pool.h"

namespace {

constexpr uint32_t kConv = 0x11223344;

uint32_t count(const kova_p2p_link *h, uint64_t *bytes) {
    uint32_t n = 0;
    for (const kova_p2p_link *p = h->next; p != h; p = p->next) {
        ++n;
        if (bytes) *bytes += KOVA_P2P_CONTAINER(p, IKCPSEG, node)->len;
    }
    return n;
}

void check(ikcpcb *k) {
    uint64_t rcv_bytes = 0;
    if (count(&k->rcv_queue, &rcv_bytes) != k->nrcv_que.load()) abort();
    if (rcv_bytes != k->wait_rcv_bytes.load()) abort();
    if (count(&k->rcv_buf, nullptr) != k->nrcv_buf) abort();
    if (count(&k->snd_queue, nullptr) != k->nsnd_que.load()) abort();
    if (count(&k->snd_buf, nullptr) != k->nsnd_buf.load()) abort();
}

void drain(ikcpcb *k, kova_p2p_mbuf_queue *rcvq, int mode, uint32_t piece) {
    std::vector<char> buf;
    for (int i = 0; i < 512; ++i) {
        if (mode == 0) {
            buf.resize(piece);
            int n = ikcp_recv_mbufwithdata(k, buf.data(), piece);
            if (n <= 0) return;
            if ((uint32_t)n > piece) abort();
        } else if (mode == 1) {
            int size = ikcp_peeksize(k);
            if (size < 0) return;
            buf.resize((size_t)size + 1);
            int n = ikcp_recv(k, buf.data(), (int)buf.size());
            if (n != size) abort();
        } else {
            kova_p2p_mbuf *b = ikcp_recv_mbuf(k);
            if (!b) return;
            if (b->len > kova_p2p_mbuf_area_size(rcvq)) abort();
            kova_p2p_mbuf_free(b);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (kova_p2p_log_set_quiet(1), kova_p2p_log_set_level(KOVA_P2P_LOG_FATAL), true);
    (void)quiet;
    if (size < 2) return 0;
    const uint8_t cfg = data[0];
    const uint32_t piece = 1 + data[1];
    data += 2;
    size -= 2;
    static const int kWindows[4] = {1, 4, 32, 128};
    const int rcv_wnd = kWindows[(cfg >> 1) & 3];
    const int mode = ((cfg >> 3) & 3) % 3;

    kova_p2p_block_pool *pool = kova_p2p_block_pool_create(1600, 8);  // small slabs: a fresh pool per input stays cheap
    kova_p2p_mbuf_queue *sndq = kova_p2p_mbuf_queue_create(102400, pool);
    kova_p2p_mbuf_queue *rcvq = kova_p2p_mbuf_queue_create(102400, pool);
    ikcpcb *k = ikcp_create(kConv, nullptr, sndq, rcvq);
    ikcp_setoutput(k, [](const char *, int len, ikcpcb *, void *) { return len; });
    ikcp_wndsize(k, 64, rcv_wnd);
    ikcp_nodelay(k, cfg & 1, 10, 2, 1);
    ikcp_setmtu(k, 1400);

    uint32_t now = 1000;
    // One message in a buffer of its own, then copied ones of two and three segments.
    const int sends = (cfg >> 5) & 3;
    if (sends >= 1) {
        kova_p2p_mbuf *b = kova_p2p_mbuf_alloc(sndq, IKCP_MBUF_HEADROOM + 300 + IKCP_OUTPUT_TAIL, IKCP_MBUF_HEADROOM);
        if (b) {
            memset(b->data, 'a', 300);
            ikcp_send_mbuf(k, b, 300);  // the buffer is the block's from here, also on failure
        }
    }
    static const char kText[4000] = {'b'};
    if (sends >= 2) ikcp_send(k, kText, 2000);
    if (sends >= 3) ikcp_send(k, kText, 4000);
    ikcp_update(k, now);

    size_t records = 0;
    while (size >= 3) {
        size_t len = (size_t)(data[0] | (data[1] << 8));
        uint32_t step = data[2];
        data += 3;
        size -= 3;
        if (len > size) len = size;
        now += step;
        ikcp_input(k, reinterpret_cast<const char *>(data), (long)len, now);
        data += len;
        size -= len;
        check(k);
        if (step & 1) ikcp_update(k, now);
        if (step & 2) drain(k, rcvq, mode, piece);
        check(k);
        if ((cfg & 0x80) && ++records == 4) ikcp_setmtu(k, 600);
    }
    ikcp_update(k, now + 5000);
    drain(k, rcvq, mode, piece);
    check(k);

    ikcp_release(k);
    kova_p2p_mbuf_queue_destroy(sndq);
    kova_p2p_mbuf_queue_destroy(rcvq);
    if (kova_p2p_block_pool_used(pool) != 0) abort();  // a buffer was never given back
    kova_p2p_block_pool_destroy(pool);
    return 0;
}
