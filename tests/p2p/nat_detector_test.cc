// NAT type detector: the decision tables, coturn on two loopback addresses
// (no NAT), servers that do not resolve or do not answer (fake clock).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "coturn.h"
#include "fake_timers.h"
#include "uv_harness.h"
#include "kova_nat_detector.h"

namespace {

kova_p2p_sockaddr addr(const char *ip, uint16_t port) {
    kova_p2p_sockaddr a;
    kova_p2p_sockaddr_parse(&a, ip, port);
    return a;
}

// A status is 1 for answered, 0 for pending and -1 for failed. The addresses differ only in their
// port, which is enough to count as another mapping. The last row shows the precedence: a failure
// gives -1 even while another probe is still pending.
TEST(NatDetector, MappingTable) {
    auto a = addr("198.18.0.1", 1000), b = addr("198.18.0.1", 2000), c = addr("198.18.0.1", 3000);
    struct Row {
        const char *name;
        int status[3];
        kova_p2p_sockaddr mapped[3];
        int want;
    } rows[] = {
        {"same everywhere", {1, 1, 1}, {a, a, a}, 1},
        {"server 2 differs, port + 1 same", {1, 1, 1}, {a, b, a}, 2},
        {"all differ", {1, 1, 1}, {a, b, c}, 3},
        {"one pending", {1, 0, 1}, {a, a, a}, 0},
        {"one failed", {1, -1, 0}, {a, a, a}, -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.want, kova_p2p_nat_mapping_type(r.status, r.mapped));
    }
}

// When s2 has answered, s3 only has to be finished, whichever way. When s2 has failed, s3 decides
// between 2 and 3. While either is pending the type is 0.
TEST(NatDetector, FilteringAndResultTable) {
    struct Row {
        int s2, s3, want;
    } rows[] = {
        {1, 1, 1}, {-1, 1, 2}, {-1, -1, 3},
        {1, -1, 1},  // change address and port answered: endpoint independent
        {1, 0, 0}, {0, 1, 0}, {0, 0, 0}, {-1, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.s2) + "/" + std::to_string(r.s3));
        EXPECT_EQ(r.want, kova_p2p_nat_filtering_type(r.s2, r.s3));
    }
    // These values fit (mapping - 1) * 3 + filtering: 2 and 2 give 3 + 2 = 5. A type of 0 or 4 is
    // outside 1 to 3 and gives -1.
    EXPECT_EQ(1, kova_p2p_nat_result(1, 1));
    EXPECT_EQ(3, kova_p2p_nat_result(1, 3));
    EXPECT_EQ(5, kova_p2p_nat_result(2, 2));
    EXPECT_EQ(9, kova_p2p_nat_result(3, 3));
    EXPECT_EQ(-1, kova_p2p_nat_result(0, 1));
    EXPECT_EQ(-1, kova_p2p_nat_result(1, 4));
}

class NatHarness : public kova_test::UvHarness {
public:
    // The detector runs on the loop of the base class, so it is destroyed here, before the base
    // destructor runs.
    ~NatHarness() { kova_p2p_nat_detector_destroy(det); }
    int create(const char *s1, int p1, const char *s2, int p2, kova_test::FakeTimers *ft = nullptr) {
        kova_p2p_nat_detector_config c{};
        c.loop = loop();
        snprintf(c.server1, sizeof c.server1, "%s", s1);
        snprintf(c.server2, sizeof c.server2, "%s", s2);
        c.port1 = (uint32_t)p1;
        c.port2 = (uint32_t)p2;
        kova_p2p_sockaddr_parse(&c.bind, "0.0.0.0", 0);
        // A lambda without captures can serve as a plain callback, so the harness is reached
        // through the user data. That is set only after create returns, so no result may be
        // reported from inside create.
        c.on_result = [](kova_p2p_nat_detector *d, int fam, int result) {
            auto *h = static_cast<NatHarness *>(kova_p2p_nat_detector_get_user_data(d));
            h->results.push_back(result);
            h->family = fam;
        };
        use_timers(c, ft);
        int r = kova_p2p_nat_detector_create(&c, &det);
        if (det) kova_p2p_nat_detector_set_user_data(det, this);
        return r;
    }
    // Fake-clock ticks with the loop run between them (name resolution and
    // datagrams arrive through it).
    void ticks(kova_test::FakeTimers &ft, int n) {
        // Stops at the first result, so n is an upper limit. Each tick is 200 ms of fake time, and
        // the predicate that stays false makes run_until use up its short real wait.
        for (int i = 0; i < n && results.empty(); ++i) {
            ft.advance(200);
            run_until([] { return false; }, 2);
        }
    }

    kova_p2p_nat_detector *det = nullptr;
    std::vector<int> results;
    int family = 0;
};

// The filtering probes ask for an answer from another address, so the server needs two. Loopback
// translates nothing: mapping 1 and filtering 1 give result 1. Comparing the whole vector also
// checks that just one result was reported.
TEST(NatDetector, CoturnOnTwoAddressesIsNoNat) {
    kova_test::Coturn coturn;
    ASSERT_TRUE(coturn.start({"--listening-ip=127.0.0.2"})) << coturn.log();
    NatHarness h;
    ASSERT_EQ(0, h.create("127.0.0.1", coturn.port(), "127.0.0.2", coturn.port()));
    ASSERT_TRUE(h.run_until([&] { return !h.results.empty(); }, 15000)) << coturn.log();
    EXPECT_EQ(std::vector<int>{1}, h.results);
    EXPECT_EQ(AF_INET, h.family);
}

TEST(NatDetector, ServerOfAnotherFamilyGivesMinusTwo) {
    kova_test::FakeTimers ft;
    NatHarness h;
    // Creating the detector succeeds although the second server is IPv6 and the first IPv4; the
    // mismatch arrives later through on_result as -2.
    ASSERT_EQ(0, h.create("127.0.0.1", 3478, "::1", 3478, &ft));
    ft.run_due();
    h.ticks(ft, 25);  // 5 s
    EXPECT_EQ(std::vector<int>{-2}, h.results);
}

TEST(NatDetector, SilentServersGiveMinusThree) {
    int p1 = kova_test::free_udp_tcp_port(), p2 = kova_test::free_udp_tcp_port();
    // Both sockets are bound but never read. With the ports taken, the kernel does not answer with
    // "port unreachable", so the detector meets silence and has to run into its timeout.
    int fd1 = socket(AF_INET, SOCK_DGRAM, 0), fd2 = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(p1));
    bind(fd1, reinterpret_cast<sockaddr *>(&a), sizeof a);
    a.sin_port = htons(uint16_t(p2));
    bind(fd2, reinterpret_cast<sockaddr *>(&a), sizeof a);
    kova_test::FakeTimers ft;
    NatHarness h;
    ASSERT_EQ(0, h.create("127.0.0.1", p1, "127.0.0.1", p2, &ft));
    ft.run_due();
    // 25 ticks are 5 s and 51 ticks are 10.2 s, one tick past the end of the stage.
    h.ticks(ft, 25 + 51);  // name resolution, then the 10 s stage
    EXPECT_EQ(std::vector<int>{-3}, h.results);
    close(fd1);
    close(fd2);
}

}  // namespace
