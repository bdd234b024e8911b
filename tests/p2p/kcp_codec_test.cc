// The KCP segment header codec alone: header vectors both ways, the checks
// a received header passes, and datagram walks over mutated bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ikcp_codec.h"
#include "test_bytes.h"

namespace {

using kova_test::unhex;

// Rows use extreme and asymmetric values so that a swapped byte or field shows: conv 0x010000F3
// must appear as f3 00 00 01, and wnd 0x1234 as 34 12. Encoding and decoding are compared with the
// literal bytes, not just with each other, so a matching error in both directions cannot cancel
// out.
TEST(P2pKcpCodec, HeaderVectorsBothWays) {
    struct Row {
        kcp_segment h;
        const char *wire;
    } rows[] = {
        {{7, 81, 0, 64, 1000, 0, 0, 5}, "07000000" "51" "00" "4000" "e8030000" "00000000" "00000000" "05000000"},
        {{0x010000F3u, 82, 7, 0x1234, 0xA1B2C3D4u, 0x01020304u, 0xFFFFFFFEu, 3},
         "f3000001" "52" "07" "3412" "d4c3b2a1" "04030201" "feffffff" "03000000"},
        {{0xFFFFFFFFu, 84, 255, 0xFFFF, 0, 0xFFFFFFFFu, 1, 0},
         "ffffffff" "54" "ff" "ffff" "00000000" "ffffffff" "01000000" "00000000"},
    };
    for (const Row &r : rows) {
        std::vector<uint8_t> want = unhex(r.wire);
        ASSERT_EQ(want.size(), (size_t)IKCP_OVERHEAD) << r.wire;
        // The spare byte behind the header holds a known value, so a write of one byte too many
        // shows up as a change in it.
        uint8_t out[IKCP_OVERHEAD + 1];
        out[IKCP_OVERHEAD] = 0xA5;
        EXPECT_EQ(kcp_segment_encode(&r.h, out), out + IKCP_OVERHEAD);
        EXPECT_EQ(std::vector<uint8_t>(out, out + IKCP_OVERHEAD), want) << r.wire;
        EXPECT_EQ(out[IKCP_OVERHEAD], 0xA5) << "wrote past the header";
        kcp_segment d = kcp_segment_decode(want.data());
        EXPECT_EQ(0, std::memcmp(&d, &r.h, sizeof d)) << r.wire;
        EXPECT_EQ(kcp_segment_conv(want.data()), r.h.conv);
        EXPECT_EQ(kcp_segment_cmd(want.data()), r.h.cmd);
        EXPECT_EQ(kcp_segment_sn(want.data()), r.h.sn);
    }
}

// Builds a segment carrying len payload bytes whose header claims declared bytes. Equal values
// give a well-formed segment; seg(9, 81, 3, 4) is 27 bytes long but promises 28, which the walk
// has to refuse.
std::vector<uint8_t> seg(uint32_t conv, uint8_t cmd, uint32_t len, uint32_t declared) {
    kcp_segment h{conv, cmd, 0, 32, 1, 2, 3, declared};
    std::vector<uint8_t> v(IKCP_OVERHEAD + len, 0x5A);
    kcp_segment_encode(&h, v.data());
    return v;
}

TEST(P2pKcpCodec, DatagramWalkAndRefusedHeaders) {
    auto cat = [](std::vector<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> v;
        for (auto &p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    // The row with length 0xFFFFFFFF guards against 32-bit wrap: 24 + 0xFFFFFFFF wraps to 23,
    // which would seem to fit the 27 bytes present. A tail of 23 bytes is one short of a header
    // and ends the walk with 0, not with an error.
    struct Row {
        const char *what;
        std::vector<uint8_t> datagram;
        std::vector<uint32_t> taken;  // payload lengths of the segments taken
        int end;                      // the last step's result
    } rows[] = {
        {"empty", {}, {}, 0},
        {"one segment", seg(9, 81, 3, 3), {3}, 0},
        {"three kinds", cat({seg(9, 81, 2, 2), seg(9, 82, 0, 0), seg(9, 83, 0, 0), seg(9, 84, 0, 0)}), {2, 0, 0, 0}, 0},
        {"short tail ignored", cat({seg(9, 82, 0, 0), std::vector<uint8_t>(23, 1)}), {0}, 0},
        {"other conversation", seg(8, 81, 0, 0), {}, KCP_SEGMENT_OTHER_CONV},
        {"payload past the end", seg(9, 81, 3, 4), {}, KCP_SEGMENT_TRUNCATED},
        {"length near 2^32", seg(9, 81, 3, 0xFFFFFFFFu), {}, KCP_SEGMENT_TRUNCATED},
        {"command below", seg(9, 80, 0, 0), {}, KCP_SEGMENT_BAD_CMD},
        {"command above", seg(9, 85, 0, 0), {}, KCP_SEGMENT_BAD_CMD},
        {"good then bad", cat({seg(9, 81, 1, 1), seg(9, 81, 1, 9)}), {1}, KCP_SEGMENT_TRUNCATED},
    };
    for (const Row &r : rows) {
        const uint8_t *p = r.datagram.data();
        size_t left = r.datagram.size();
        kcp_segment h;
        const uint8_t *payload = nullptr;
        std::vector<uint32_t> taken;
        int step;
        // A result of 1 means a segment was taken and p now stands just behind its payload; zero
        // or a negative code ends the walk.
        while ((step = kcp_datagram_next(&p, &left, 9, &h, &payload)) == 1) {
            taken.push_back(h.len);
            EXPECT_EQ(payload + h.len, p) << r.what;
        }
        EXPECT_EQ(taken, r.taken) << r.what;
        EXPECT_EQ(step, r.end) << r.what;
    }
}

// Mutated datagrams: every walk stays inside the bytes it was given (the
// copies are exactly as long as the datagram, so the sanitizer sees any
// read beyond) and accounts for every byte it passes.
TEST(P2pKcpCodec, MutatedDatagramsStayInBounds) {
    std::mt19937 rng(18);
    std::vector<uint8_t> base;
    // The base datagram holds commands 81 to 84 with payloads of 0, 5, 10 and 15 bytes, 126 bytes
    // in all.
    for (int i = 0; i < 4; ++i) {
        auto s = seg(9, (uint8_t)(81 + i), (uint32_t)i * 5, (uint32_t)i * 5);
        base.insert(base.end(), s.begin(), s.end());
    }
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> d = base;
        int flips = 1 + (int)(rng() % 4);
        for (int f = 0; f < flips; ++f) d[rng() % d.size()] = (uint8_t)rng();
        // The new length runs from 0 to the full size, so a cut can fall inside a header, inside a
        // payload or on a boundary.
        d.resize(rng() % (d.size() + 1));
        // Shrinking d keeps its old capacity, so a read past the cut would still land in memory d
        // owns. The fresh copy ends where the datagram ends.
        std::vector<uint8_t> exact(d.begin(), d.end());
        exact.shrink_to_fit();
        const uint8_t *p = exact.data();
        size_t left = exact.size();
        kcp_segment h;
        const uint8_t *payload = nullptr;
        size_t passed = 0;
        int step;
        while ((step = kcp_datagram_next(&p, &left, 9, &h, &payload)) == 1) {
            passed += IKCP_OVERHEAD + h.len;
            // The volatile target keeps the compiler from dropping a read whose value is not used.
            volatile uint8_t last = h.len ? payload[h.len - 1] : 0;  // the payload's last byte is readable
            (void)last;
        }
        // This holds after a refusal too: a refused header must stay counted in left and not be
        // half consumed.
        ASSERT_EQ(passed + left, exact.size());
        ASSERT_LE(step, 0);
    }
}

}  // namespace
