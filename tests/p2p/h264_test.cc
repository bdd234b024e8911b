// H.264 RTP packetizer: STAP-A and FU-A payloads, NAL unit search and pool
// exhaustion.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kova_p2p_frame_list.h"
#include "kova_p2p_h264.h"
#include "kova_p2p_log.h"
#include "p2p_log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Warnings and errors only: the per-frame trace lines would drown the output.
[[maybe_unused]] const int kLogLevel = (kova_p2p_log_set_level(KOVA_P2P_LOG_WARN), 0);

void append(Bytes &b, std::initializer_list<uint8_t> v) { b.insert(b.end(), v); }
// The step of 7 makes the low seven bits repeat only after 128 bytes. Fragments are 1,190 bytes
// long, which is no multiple of 128, so swapped or shifted fragments show up when the payload is
// compared.
void fill(Bytes &b, size_t n, uint8_t seed) {
    for (size_t i = 0; i < n; ++i) b.push_back((uint8_t)(seed + i * 7 + 1) | 0x80);  // never 00 00 01
}

std::vector<rtc_packet *> packets_of(kova_p2p_link *l) {
    std::vector<rtc_packet *> v;
    for (kova_p2p_link *p = l->next; p != l; p = p->next) v.push_back(KOVA_P2P_CONTAINER(p, rtc_packet, link));
    return v;
}

// Takes the first link anew each turn and unlinks it before the free, because the link is stored
// inside the packet that goes back to the pool.
void free_all(kova_p2p_link *l) {
    while (!kova_p2p_link_empty(l)) {
        kova_p2p_link *n = l->next;
        kova_p2p_link_del(n);
        kova_p2p_memory_pool_free(KOVA_P2P_CONTAINER(n, rtc_packet, link));
    }
}

using LogCapture = kova_test::P2pLogCapture;

// Each test gets its own pool of 64 packets and must have them all back at the end. TearDown frees
// what is still on the list before it counts, so packets left there are fine, but packets lost
// elsewhere fail the test.
struct H264 : testing::Test {
    kova_p2p_memory_pool *pool = kova_p2p_memory_pool_create(64, 1500);
    kova_p2p_link list;
    void SetUp() override { kova_p2p_link_init(&list); }
    void TearDown() override {
        free_all(&list);
        EXPECT_EQ(kova_p2p_memory_pool_free_count(pool), 64u);
        kova_p2p_memory_pool_destroy(pool);
    }
};

TEST_F(H264, SpsPpsIdrAccessUnit) {
    Bytes au;
    append(au, {0, 0, 0, 1, 0x67});
    fill(au, 20, 1);
    append(au, {0, 0, 0, 1, 0x68});
    fill(au, 4, 2);
    append(au, {0, 0, 0, 1, 0x65});
    Bytes idr;
    fill(idr, 5000, 3);
    au.insert(au.end(), idr.begin(), idr.end());
    // One packet each for SPS and PPS, and five fragments for the IDR slice.
    ASSERT_EQ(kova_p2p_h264_packetize(pool, au.data(), (uint32_t)au.size(), &list), 7);
    auto v = packets_of(&list);
    ASSERT_EQ(v.size(), 7u);
    // 0x78 is the STAP-A type 24 with the NRI bits of 0x67. The two size bytes hold 0x15 = 21, the
    // header plus 20 bytes, so the payload is 1 + 2 + 21 = 24 and with the 12-byte RTP header 36.
    const uint8_t sps_head[] = {0x78, 0x00, 0x15, 0x67};
    EXPECT_EQ(Bytes(v[0]->payload, v[0]->payload + 4), Bytes(sps_head, sps_head + 4));
    EXPECT_EQ(v[0]->payload_len, 24u);
    EXPECT_EQ(v[0]->total_len, 36u);
    EXPECT_EQ(Bytes(v[0]->payload + 4, v[0]->payload + 24), Bytes(au.begin() + 5, au.begin() + 25));
    const uint8_t pps_head[] = {0x78, 0x00, 0x05, 0x68};
    EXPECT_EQ(Bytes(v[1]->payload, v[1]->payload + 4), Bytes(pps_head, pps_head + 4));
    // 5,000 IDR bytes: four fragments of 1,190 and one of 240.
    const uint8_t fu[5] = {0x85, 0x05, 0x05, 0x05, 0x45};
    Bytes rebuilt;
    for (int i = 0; i < 5; ++i) {
        rtc_packet *p = v[2 + i];
        // 0x7C is the FU-A type 28 with the NRI bits of 0x65. The second byte carries the NAL type
        // 5, plus 0x80 on the first fragment and 0x40 on the last.
        EXPECT_EQ(p->payload[0], 0x7C) << i;
        EXPECT_EQ(p->payload[1], fu[i]) << i;
        EXPECT_EQ(p->payload_len, i < 4 ? 1192u : 242u) << i;
        EXPECT_EQ(p->total_len, p->payload_len + 12) << i;
        EXPECT_EQ(p->hdr_len, 12u);
        EXPECT_EQ(p->retransmit, 3u);
        EXPECT_EQ(p->marker, 0u);
        EXPECT_EQ(p->capacity, 1500u);
        EXPECT_LE(p->payload_len, 1194u);
        // Leaves out the two FU bytes. The original header 0x65 is not repeated in the fragments,
        // so the rest adds up to exactly the bytes that followed it.
        rebuilt.insert(rebuilt.end(), p->payload + 2, p->payload + p->payload_len);
    }
    EXPECT_EQ(rebuilt, idr);
}

TEST_F(H264, PayloadSizeBoundaryAndSearchFailures) {
    struct Row {
        const char *name;
        Bytes data;
        int result;
        std::vector<uint32_t> payload_lens;
        const char *log;
    };
    // n counts the bytes after the NAL header. With 1190, a STAP-A takes 3 + 1 + 1190 = 1194 bytes
    // and still fits. One byte more forces fragments of 1190 and 1, which are 1192 and 3 bytes
    // with their FU headers.
    auto nal = [](size_t n) {
        Bytes b{0, 0, 1, 0x41};
        fill(b, n, 9);
        return b;
    };
    Bytes junk_then_nal{0x11, 0x22};
    Bytes n5 = nal(5);
    junk_then_nal.insert(junk_then_nal.end(), n5.begin(), n5.end());
    // A good unit followed by a start code with no header after it. The call fails, but the 7-byte
    // packet of the first unit is already on the list.
    Bytes trailing = nal(3);
    append(trailing, {0, 0, 1});
    Bytes start_only{0, 0, 1, 0x09};
    Row rows[] = {
        {"1190 bytes", nal(1190), 1, {1194}, nullptr},
        {"1191 bytes", nal(1191), 2, {1192, 3}, nullptr},
        {"no start code", Bytes{1, 2, 3, 4, 5, 6}, -1, {}, "find next nal unit failed: can find nal start\n"},
        {"two bytes", Bytes{0, 0}, -1, {}, "find next nal unit failed: can find nal start\n"},
        {"trailing start code", trailing, -1, {7}, "find next nal unit failed: can find nal header\n"},
        {"empty", Bytes{}, 0, {}, nullptr},
        {"bytes before the first start code", junk_then_nal, 1, {9}, nullptr},
        {"header only", start_only, 1, {4}, nullptr},
    };
    for (auto &r : rows) {
        // A new capture for each row, so a message from an earlier row cannot satisfy this one.
        LogCapture cap;
        int n = kova_p2p_h264_packetize(pool, r.data.data(), (uint32_t)r.data.size(), &list);
        EXPECT_EQ(n, r.result) << r.name;
        std::vector<uint32_t> lens;
        for (rtc_packet *p : packets_of(&list)) lens.push_back(p->payload_len);
        EXPECT_EQ(lens, r.payload_lens) << r.name;
        if (r.log) {
            EXPECT_NE(cap.text().find(r.log), std::string::npos) << r.name << ": " << cap.text();
        }
        // Needed after failures too, since packets made before the error stay on the list and
        // would be counted in the next row.
        free_all(&list);
    }
}

TEST_F(H264, FourByteStartCodeZeroBelongsToTheNextUnit) {
    Bytes au{0, 0, 1, 0x67, 0xAA, 0xBB, 0, 0, 0, 1, 0x68, 0xCC, 0, 0, 1, 0x06, 0x00};
    const uint8_t *pl = nullptr, *end = nullptr;
    uint8_t h = 0;
    ASSERT_EQ(kova_p2p_h264_find_next_nal(au.data(), au.data() + au.size(), &pl, &end, &h), 0);
    EXPECT_EQ(h, 0x67);
    EXPECT_EQ(pl - au.data(), 4);
    // The start code at offsets 6 to 9 has four bytes. The unit ends at 6, not 7, so its leading
    // zero is not taken for payload.
    EXPECT_EQ(end - au.data(), 6);
    ASSERT_EQ(kova_p2p_h264_find_next_nal(end, au.data() + au.size(), &pl, &end, &h), 0);
    EXPECT_EQ(h, 0x68);
    EXPECT_EQ(end - pl, 1);  // a 3-byte start code takes no byte of the unit before it
    ASSERT_EQ(kova_p2p_h264_find_next_nal(end, au.data() + au.size(), &pl, &end, &h), 0);
    EXPECT_EQ(h, 0x06);
    EXPECT_EQ(end, au.data() + au.size());  // the last unit keeps its trailing zero
}

TEST(H264Pool, ExhaustionMidFrameGivesEveryNodeBack) {
    kova_p2p_memory_pool *pool = kova_p2p_memory_pool_create(3, 1500);
    Bytes au{0, 0, 0, 1, 0x65};
    fill(au, 5000, 4);
    kova_p2p_link list;
    kova_p2p_link_init(&list);
    // The slice needs five packets and the pool has three, so the fourth allocation fails.
    EXPECT_EQ(kova_p2p_h264_packetize(pool, au.data(), (uint32_t)au.size(), &list), -1);
    EXPECT_EQ(packets_of(&list).size(), 3u);  // what was made stays for the caller
    free_all(&list);
    kova_p2p_rtc_frame_t f{};
    f.data = au.data();
    f.length = (uint32_t)au.size();
    f.type = 2;
    // Unlike the packetizer called directly, this call returns no partial result and frees the
    // packets it made itself.
    EXPECT_EQ(kova_p2p_rtc_packetize_frame(pool, &f), nullptr);
    EXPECT_EQ(kova_p2p_memory_pool_free_count(pool), 3u);
    kova_p2p_memory_pool_destroy(pool);
}

// The unit needs 3 + 301 bytes of payload and 12 of RTP header, 316 in all, which a 200-byte node
// cannot hold. The frame is refused although nodes are free.
TEST(H264Pool, NodesTooSmallForThePacketAreRefused) {
    kova_p2p_memory_pool *pool = kova_p2p_memory_pool_create(4, 200);
    Bytes au{0, 0, 1, 0x41};
    fill(au, 300, 5);
    kova_p2p_rtc_frame_t f{};
    f.data = au.data();
    f.length = (uint32_t)au.size();
    f.type = 1;
    EXPECT_EQ(kova_p2p_rtc_packetize_frame(pool, &f), nullptr);
    EXPECT_EQ(kova_p2p_memory_pool_free_count(pool), 4u);
    kova_p2p_memory_pool_destroy(pool);
}

}  // namespace
