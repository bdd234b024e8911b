// The provisioning decoders and the frame classifier, fed by the phone-side
// encoders of wifi_cfg_air.h: whole decodes with noise, the guide and lock
// rules, and hostile input.
#include "airkiss_bc.h"
#include "blen_bc.h"
#include "crc_calc.h"
#include "ez_mc.h"
#include "wf_nw_cfg.h"
#include "wf_sniffer_intf.h"
#include "wifi_air.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace wifi_air;

// Feeds made-up Wi-Fi traffic to three provisioning decoders and checks which channel they lock
// on, what they report and what they refuse. The phone-side encoders give lists of values or
// address bytes; the fixture's helpers turn these into frame lengths or multicast addresses and
// call the parsers one frame at a time. The decoders answer through on_lock and on_fin, which
// append to the globals g_locks and g_fins that the tests read. SetUp empties both and starts the
// decoders anew, and tests with several cases call it again by hand. The classifier and CRC tests
// stand apart from the fixture; the classifier records into g_seen instead.
struct Lock {
    uint8_t kind;
    bool has_sa, has_bssid;
    uint8_t channel;
};
std::vector<Lock> g_locks;
std::vector<std::pair<int, WifiCfgResult>> g_fins;

// Keeps only whether the two addresses were given, not the pointers, so nothing refers to the
// decoder's memory after the callback returns. Driver records lock without addresses, and the
// tests tell them apart by these flags.
void on_lock(uint8_t kind, const uint8_t *sa, const uint8_t *bssid, uint8_t channel) {
    g_locks.push_back({kind, sa != nullptr, bssid != nullptr, channel});
}
// Copies the whole result, so a test can look at it after the parser has returned. The size of
// g_fins is the number of reports since the last SetUp, which is how the tests catch a result
// reported twice.
void on_fin(int type, const WifiCfgResult *r) { g_fins.emplace_back(type, *r); }

const Mac kPhone = mac(0x01);
const Mac kAp = mac(0xA0);

class Decoders : public testing::Test {
protected:
    // Also called in the middle of tests with no TearDown before it, so each init must bring an
    // already running decoder back to its starting state. All three decoders share the same
    // callbacks, and the kind or type argument tells them apart.
    void SetUp() override {
        g_locks.clear();
        g_fins.clear();
        ASSERT_EQ(ak_bc_init(on_lock, on_fin, nullptr, 0), 0);
        ASSERT_EQ(blen_bc_init(on_lock, on_fin, nullptr, 0), 0);
        ASSERT_EQ(ez_mc_init(on_lock, on_fin), 0);
    }
    void TearDown() override {
        ak_bc_uninit();
        blen_bc_uninit();
        ez_mc_uninit();
    }
    // Returns the parser's own code, which the tests compare: -1 for a frame that is not used,
    // OPRT_WF_NW_CFG_PROGRESS while a guide is being captured, 0 once two guides agree.
    static int ak(uint16_t len, uint8_t dir = 0, uint8_t ch = 6) {
        return ak_bc_parse(kPhone.data(), kAp.data(), len, ch, dir);
    }
    static int blen(uint16_t len, uint8_t dir = 0, uint8_t ch = 6) {
        return __blen_bc_hd_parse(kPhone.data(), kAp.data(), len, ch, dir);
    }
    // The information travels in the last three bytes of the destination address, so the frame
    // length stays at a meaningless 100.
    static int ez(const Ez3 &e, uint8_t ch = 6, const Mac &bssid = kAp) {
        const Mac da = mcast(e.d3, e.d4, e.d5);
        return __ez_mc_data_parse(da.data(), kPhone.data(), bssid.data(), 100, ch);
    }
    // A value v is sent as a frame of length base + v. The base stands for the overhead the
    // decoder must learn from the guide: with base 40 the guide 1, 2, 3, 4 arrives as 41, 42, 43,
    // 44.
    static void ak_values(const std::vector<uint16_t> &v, uint16_t base, uint8_t dir = 0) {
        for (uint16_t x : v) ak(static_cast<uint16_t>(base + x), dir);
    }
    static void blen_values(const std::vector<uint16_t> &v, uint16_t base, uint8_t dir = 0) {
        for (uint16_t x : v) blen(static_cast<uint16_t>(base + x), dir);
    }
};

// Compares by the reported lengths instead of stopping at a NUL, so a wrong length fails even when
// the text before it is right.
void expect_result(const WifiCfgResult &r, const std::string &ssid, const std::string &pass, const std::string &token) {
    EXPECT_EQ(std::string(r.ssid, r.s_len), ssid);
    EXPECT_EQ(r.ssid[r.s_len], '\0');
    EXPECT_EQ(std::string(r.passwd, r.p_len), pass);
    EXPECT_EQ(std::string(r.token, r.t_len), token);
}

// The digits 1 to 9 are the customary check input for CRCs. Fixed expected values matter here: if
// the decoder and the phone side shared the same mistake, every round trip below would still pass.
TEST(WifiCfgCrc, Crc8CheckValue) {
    const uint8_t nine[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc8_calc(nine, 9), 0xA1);
    EXPECT_EQ(crc8(std::string("123456789")), 0xA1) << "the phone-side CRC-8 is the same CRC";
    EXPECT_EQ(crc32(bytes("123456789")), 0xCBF43926u);
}

// ---- Classifier ------------------------------------------------------------------

struct Seen {
    int beacons = 0, mimo = 0, bc = 0, mc = 0;
    // dir starts at 9 so that a direction nobody reported does not look like a valid 0.
    uint8_t channel = 0, dir = 9;
    uint16_t seq = 0;
    std::string ssid;
    Mac sa, bssid;
    WfMimoRecord rec{};
} g_seen;

// The lambdas capture nothing and so can only record into the global g_seen, which a test must
// reset before each frame. A multicast callback gets neither direction nor sequence number, so
// those stay at their initial values.
WfSnifferCbs seen_cbs() {
    WfSnifferCbs c{};
    c.bc = [](const uint8_t *, const uint8_t *sa, const uint8_t *bssid, uint16_t, uint8_t dir, uint16_t seq) {
        ++g_seen.bc;
        g_seen.dir = dir;
        g_seen.seq = seq;
        g_seen.sa.assign(sa, sa + 6);
        g_seen.bssid.assign(bssid, bssid + 6);
    };
    c.mc = [](const uint8_t *, const uint8_t *sa, const uint8_t *bssid, uint16_t) {
        ++g_seen.mc;
        g_seen.sa.assign(sa, sa + 6);
        g_seen.bssid.assign(bssid, bssid + 6);
    };
    c.mimo = [](const WfMimoRecord *r) {
        ++g_seen.mimo;
        g_seen.rec = *r;
    };
    c.beacon = [](const char *ssid, uint8_t len, const uint8_t *bssid, uint8_t ch) {
        ++g_seen.beacons;
        g_seen.ssid.assign(ssid, len);
        g_seen.channel = ch;
        g_seen.bssid.assign(bssid, bssid + 6);
    };
    return c;
}

TEST(WifiSnifferClassify, Table) {
    // A beacon has a 24-byte header and 12 bytes of fixed fields, so its elements start at 36 and
    // the SSID text at 38. Cut to 40 bytes, only two letters of Home are left; cut to 36, there is
    // no element at all.
    const std::string good = beacon(kAp, "Home", 11);
    // Only ds 1 (to the access point) and ds 2 (from it) count as phone traffic. The cuts sit
    // right at the limits: 23 bytes is one short of a data header, and a 40-character SSID exceeds
    // the 32 that the standard allows.
    struct Case {
        const char *name;
        std::string frame;
        WF_FRAME_KIND_E kind;
    } cases[] = {
        {"beacon", good, WF_FRAME_BEACON},
        {"beacon, rates before SSID", beacon(kAp, "Home", 11, 1, 0), WF_FRAME_IGNORED},
        {"beacon, DS element id wrong", beacon(kAp, "Home", 11, 0, 1, 5), WF_FRAME_IGNORED},
        {"beacon cut inside the SSID", good.substr(0, 40), WF_FRAME_IGNORED},
        {"beacon cut before the DS value", good.substr(0, good.size() - 1), WF_FRAME_IGNORED},
        {"beacon of 36 bytes", good.substr(0, 36), WF_FRAME_IGNORED},
        {"beacon, SSID of 40", beacon(kAp, std::string(40, 'x'), 11), WF_FRAME_IGNORED},
        {"ds 0 broadcast", data_frame(0, broadcast(), kPhone, kAp, 5, 60), WF_FRAME_IGNORED},
        {"ds 1 broadcast", data_frame(1, broadcast(), kPhone, kAp, 5, 60), WF_FRAME_BROADCAST},
        {"ds 2 broadcast", data_frame(2, broadcast(), kPhone, kAp, 5, 60), WF_FRAME_BROADCAST},
        {"ds 3 broadcast (bridge)", data_frame(3, broadcast(), kPhone, kAp, 5, 60), WF_FRAME_IGNORED},
        {"multicast", data_frame(1, mcast(0x78, 'O', 'K'), kPhone, kAp, 5, 60), WF_FRAME_MULTICAST},
        {"unicast", data_frame(1, mac(0x77), kPhone, kAp, 5, 60), WF_FRAME_IGNORED},
        {"QoS data broadcast", data_frame(2, broadcast(), kPhone, kAp, 5, 60, 0x88), WF_FRAME_BROADCAST},
        {"driver record", mimo_record(-40, 7, 321, 6), WF_FRAME_MIMO},
        {"driver record cut", mimo_record(-40, 7, 321, 6).substr(0, 12), WF_FRAME_IGNORED},
        {"10-byte data frame", data_frame(1, broadcast(), kPhone, kAp, 5, 60).substr(0, 10), WF_FRAME_IGNORED},
        {"23-byte data frame", data_frame(1, broadcast(), kPhone, kAp, 5, 60).substr(0, 23), WF_FRAME_IGNORED},
        {"control frame", std::string("\xD4\x00", 2) + std::string(20, '\0'), WF_FRAME_IGNORED},
        {"one byte", std::string("\x80", 1), WF_FRAME_IGNORED},
    };
    const WfSnifferCbs cbs = seen_cbs();
    for (const Case &c : cases) {
        g_seen = Seen{};
        // A copy of exactly the frame's size, so ASan sees any read past it.
        std::vector<uint8_t> f(c.frame.begin(), c.frame.end());
        EXPECT_EQ(wf_sniffer_classify(f.data(), static_cast<uint32_t>(f.size()), &cbs), c.kind) << c.name;
        // An accepted frame must reach exactly one callback and an ignored one none, so a right
        // return value with a wrong or doubled callback still fails.
        EXPECT_EQ(g_seen.beacons + g_seen.mimo + g_seen.bc + g_seen.mc, c.kind == WF_FRAME_IGNORED ? 0 : 1) << c.name;
    }
    g_seen = Seen{};
    std::vector<uint8_t> b(good.begin(), good.end());
    wf_sniffer_classify(b.data(), static_cast<uint32_t>(b.size()), &cbs);
    EXPECT_EQ(g_seen.ssid, "Home");
    EXPECT_EQ(g_seen.channel, 11);
    EXPECT_EQ(g_seen.bssid, kAp);
    // The two directions put the sender and the BSSID in different address fields of the header,
    // yet the callback must name the same pair for both. Sequence number 4095 fills all 12 bits,
    // so a wrong shift or mask shows.
    for (int ds : {1, 2}) {
        g_seen = Seen{};
        const std::string d = data_frame(ds, broadcast(), kPhone, kAp, 4095, 70);
        std::vector<uint8_t> v(d.begin(), d.end());
        wf_sniffer_classify(v.data(), static_cast<uint32_t>(v.size()), &cbs);
        EXPECT_EQ(g_seen.sa, kPhone) << ds;
        EXPECT_EQ(g_seen.bssid, kAp) << ds;
        EXPECT_EQ(g_seen.dir, ds == 1 ? WF_DIR_TO_AP : WF_DIR_FROM_AP);
        EXPECT_EQ(g_seen.seq, 4095);
    }
    g_seen = Seen{};
    // The type has four different bytes and the length 321 does not fit in one byte, so a wrong
    // byte order or a truncated field cannot pass unnoticed. The negative signal checks the sign.
    const std::string m = mimo_record(-40, 0x01020304, 321, 6);
    std::vector<uint8_t> mv(m.begin(), m.end());
    // 13 bytes is enough for a record; the table above expects the same kind of record cut to 12
    // to be ignored.
    wf_sniffer_classify(mv.data(), 13, &cbs);
    EXPECT_EQ(g_seen.rec.rssi, -40);
    EXPECT_EQ(g_seen.rec.type, 0x01020304u);
    EXPECT_EQ(g_seen.rec.len, 321);
    EXPECT_EQ(g_seen.rec.channel, 6);
}

// ---- AirKiss -----------------------------------------------------------------------

// One round of the phone: guides, magic, prefix, then the groups in the
// given order.
std::vector<uint16_t> ak_round(const AirKissPhone &p, const std::vector<size_t> &order, int guides = 2) {
    std::vector<uint16_t> v;
    // Two guides are needed to start: the first locks, the second with the same base opens the
    // data stage. Later rounds to a decoder already in that stage pass 0.
    for (int g = 0; g < guides; ++g)
        for (uint16_t x : AirKissPhone::guide()) v.push_back(x);
    for (int k = 0; k < 2; ++k) {
        for (uint16_t x : p.magic()) v.push_back(x);
        for (uint16_t x : p.prefix()) v.push_back(x);
    }
    for (size_t i : order)
        for (uint16_t x : p.group(i)) v.push_back(x);
    return v;
}

TEST_F(Decoders, AirKissDecodesThroughNoiseOnce) {
    // The bytes sent are pass phrase, one separator and SSID, in groups of 4. The totals 16, 7,
    // 66, 41 and 10 give last groups of 4, 3, 2, 1 and 2 bytes, and two cases reach the longest
    // pass phrase (64) and SSID (32).
    struct Case {
        std::string ssid, pass;
    } cases[] = {{"HomeNet", "secret12"}, {"Cafe 5", ""}, {"x", std::string(64, 'p')},
                 {std::string(32, 's'), "12345678"},
                 {"Home12", "abc"}};  // total 3 + 1 + 6 = 10: the last group holds 2 bytes
    // The fixed seed makes a failure repeatable. The generator lives outside the loop, so each
    // case gets its own noise and order.
    std::mt19937 rng(7);
    for (const Case &c : cases) {
        SetUp();
        AirKissPhone p{c.ssid, c.pass, 0xC3};
        const uint16_t base = 60;
        std::vector<size_t> order(p.groups());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Round 1: group 1 (or 0) lost; round 2: all, shuffled, some twice.
        std::vector<size_t> r1 = order;
        r1.erase(r1.begin() + (r1.size() > 1 ? 1 : 0));
        std::vector<size_t> r2 = order;
        std::shuffle(r2.begin(), r2.end(), rng);
        r2.push_back(r2.front());
        // Random lengths from other traffic before the guide.
        for (int i = 0; i < 50; ++i) ak(static_cast<uint16_t>(rng() % 1500));
        ak_values(ak_round(p, r1), base);
        EXPECT_TRUE(g_fins.empty()) << c.ssid << ": a group is missing after round 1";
        ak_values(ak_round(p, r2, 0), base);
        // This round comes after the decoder already has everything, so the single report expected
        // below proves both that the decode completed and that it is not repeated.
        ak_values(ak_round(p, order, 0), base);
        ASSERT_EQ(g_fins.size(), 1u) << c.ssid;
        EXPECT_EQ(g_fins[0].first, WF_NW_CFG_AIRKISS);
        expect_result(g_fins[0].second, c.ssid, c.pass, "");
        EXPECT_EQ(ak_bc_get_random(), 0xC3);
        ASSERT_FALSE(g_locks.empty());
        EXPECT_EQ(g_locks[0].kind, WF_NW_CFG_AIRKISS);
        EXPECT_TRUE(g_locks[0].has_sa && g_locks[0].has_bssid);
    }
}

TEST_F(Decoders, AirKissGuideBases) {
    EXPECT_EQ(ak_bc_get_random(), -1);
    // 201 to 204 rise like a guide, but the base they imply, 200, is too large to be believed, so
    // each one returns -1 and no lock follows.
    for (int i = 0; i < 3; ++i)
        for (uint16_t x : {201, 202, 203, 204}) EXPECT_EQ(ak(x), -1) << "base 200 is not counted";
    EXPECT_TRUE(g_locks.empty());
    int r = 0;
    // 101 to 104 give base 100. The lock comes on this first guide, before the base is confirmed
    // by a second one.
    for (uint16_t x : {101, 102, 103, 104}) r = ak(x);
    EXPECT_EQ(r, OPRT_WF_NW_CFG_PROGRESS);
    ASSERT_EQ(g_locks.size(), 1u) << "the first counted base locks";
    EXPECT_EQ(g_locks[0].channel, 6);
    for (uint16_t x : {103, 104, 101, 102}) r = ak(x);  // a rotation of the guide
    EXPECT_EQ(r, 0) << "two equal bases: data stage";
    EXPECT_EQ(g_locks.size(), 1u);
    // Two different bases start the capture again.
    for (uint16_t x : {51, 52, 53, 54, 71, 72, 73, 74}) r = ak(x, 1);
    EXPECT_EQ(r, OPRT_WF_NW_CFG_PROGRESS);
    // The 70 of the unequal pair 50, 70 is not kept as a first half: this guide at 70 still
    // returns progress, and only the next one brings 0.
    for (uint16_t x : {71, 72, 73, 74}) r = ak(x, 1);
    EXPECT_EQ(r, OPRT_WF_NW_CFG_PROGRESS) << "capture starts over";
    for (uint16_t x : {71, 72, 73, 74}) r = ak(x, 1);
    EXPECT_EQ(r, 0);
    // Channels 0 and 15 lie just outside the 2.4 GHz range of 1 to 14.
    EXPECT_EQ(ak(100, 0, 0), OPRT_INVALID_PARM);
    EXPECT_EQ(ak(100, 0, 15), OPRT_INVALID_PARM);
}

TEST_F(Decoders, AirKissRefusesBadPrefixAndLengths) {
    const uint16_t base = 40;
    ak_values({1, 2, 3, 4, 1, 2, 3, 4}, base);
    // 65 is one more than the longest pass phrase decoded above. 65 + 1 + 7 = 73 bytes make 19
    // groups, so indices 0 to 18 below are the complete set and only the length stands in the way.
    AirKissPhone p{"HomeNet", std::string(65, 'q'), 1};
    // The prefix carries 65: refused, so the decode never completes.
    for (int round = 0; round < 3; ++round) ak_values(ak_round(p, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                                                   15, 16, 17, 18}, 0), base);
    EXPECT_TRUE(g_fins.empty());
    // A prefix longer than the total (pass phrase 9 of a total of 5) is
    // refused once the groups are in, and the decode starts over.
    AirKissPhone small{"abcd", "", 2};  // total 5
    // Only this phone's prefix is used, mixed with the other's magic and groups. Its length of 9
    // is valid in itself, so the contradiction with the total of 5 must be found by comparing the
    // two.
    AirKissPhone liar{"abcd", "123456789", 2};
    SetUp();
    ak_values({1, 2, 3, 4, 1, 2, 3, 4}, base);
    std::vector<uint16_t> v;
    for (int k = 0; k < 2; ++k)
        for (uint16_t x : small.magic()) v.push_back(x);
    for (uint16_t x : liar.prefix()) v.push_back(x);
    for (size_t i = 0; i < small.groups(); ++i)
        for (uint16_t x : small.group(i)) v.push_back(x);
    ak_values(v, base);
    EXPECT_TRUE(g_fins.empty());
    // Then the honest phone succeeds.
    ak_values(ak_round(small, {0, 1}, 0), base);
    // No guide was sent again before this round, so success means the refusal dropped the
    // collected data but kept the learned base and the data stage.
    ASSERT_EQ(g_fins.size(), 1u);
    expect_result(g_fins[0].second, "abcd", "", "");
}

TEST_F(Decoders, AirKissHostileGroupIndices) {
    const uint16_t base = 40;
    ak_values({1, 2, 3, 4, 1, 2, 3, 4}, base);
    // Groups with indices 100 and 120, before and after the magic: refused.
    auto hostile = [&](uint8_t index) {
        // The CRC is computed over the index and the data, so the group is well formed and only
        // its index is wrong; otherwise the CRC check would reject it and the index check would go
        // untested. Index 100 (0x64) is sent as 0xE4, the letter a as 0x161.
        std::vector<uint8_t> c{index, 'a', 'b', 'c', 'd'};
        ak_values({static_cast<uint16_t>(0x80 | (crc8(c) & 0x7F)), static_cast<uint16_t>(0x80 | index), 0x161, 0x162,
                   0x163, 0x164},
                  base);
    };
    hostile(100);
    hostile(120);
    // 2 + 1 + 3 = 6 bytes need two groups, with indices 0 and 1, so the hostile index p.groups()
    // below is 2.
    AirKissPhone p{"Net", "pw", 9};
    for (int k = 0; k < 2; ++k) ak_values(p.magic(), base);
    hostile(100);
    hostile(120);
    hostile(static_cast<uint8_t>(p.groups()));  // one past the last group
    EXPECT_TRUE(g_fins.empty());
    ak_values(p.prefix(), base);
    for (size_t i = 0; i < p.groups(); ++i) ak_values(p.group(i), base);
    ASSERT_EQ(g_fins.size(), 1u);
    expect_result(g_fins[0].second, "Net", "pw", "");
}

// These are at namespace scope because a lambda's default arguments cannot use local variables.
constexpr uint32_t kRecType = 3;
constexpr int8_t kRecRssi = -50;

// Driver records carry a signal strength and a type but no addresses, so the decoder must follow
// the phone by those two. After the lock it accepts only the type it locked on, with a signal
// close to the guide's average.
TEST_F(Decoders, AirKissDriverRecords) {
    const uint32_t type = kRecType;
    const int8_t rssi = kRecRssi;
    // Being constexpr, base can be read inside the lambda without a capture.
    constexpr uint16_t base = 30;
    auto rec = [](uint16_t v, int8_t s = kRecRssi, uint32_t t = kRecType, uint8_t ch = 6) {
        return __mimo_ak_bc_hd_parse(s, t, 0, static_cast<uint16_t>(base + v), ch);
    };
    // Many record types: the table is bounded, nothing breaks.
    for (uint32_t t = 100; t < 400; ++t) rec(1, rssi, t);
    // A guide spread over two channels is no guide.
    rec(1), rec(2), rec(3, rssi, type, 7), rec(4);
    EXPECT_TRUE(g_locks.empty());
    for (int g = 0; g < 2; ++g)
        for (uint16_t x : {1, 2, 3, 4}) rec(x, static_cast<int8_t>(rssi + ((x & 1) ? 4 : -4)));  // average -50
    ASSERT_EQ(g_locks.size(), 1u);
    EXPECT_FALSE(g_locks[0].has_sa);
    EXPECT_FALSE(g_locks[0].has_bssid);
    AirKissPhone p{"MimoNet", "mimo-pass", 0x42};
    std::vector<size_t> order(p.groups());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The lock averaged -50. The phone now comes in at -40 and is still followed, while -34 and
    // -66, both 16 away, are refused. 0x1FF looks like a data value (0x100 plus a byte), so
    // accepting one would spoil the group being received.
    for (uint16_t x : ak_round(p, order, 0)) {
        rec(x, rssi + 10);
        // Others' records: a far signal or another type; used, they would
        // break every group.
        EXPECT_EQ(rec(0x1FF, rssi + 16), -1);
        EXPECT_EQ(rec(0x1FF, rssi - 16), -1);
        EXPECT_EQ(rec(0x1FF, rssi, type + 1), -1);
    }
    ASSERT_EQ(g_fins.size(), 1u);
    expect_result(g_fins[0].second, "MimoNet", "mimo-pass", "");
    EXPECT_EQ(ak_bc_get_random(), 0x42);
}

// ---- Broadcast-length coding --------------------------------------------------------

std::vector<uint16_t> blen_round(const BlenPhone &p, const std::vector<size_t> &order, int guides = 2,
                                 bool crc_field = true) {
    std::vector<uint16_t> v;
    for (int g = 0; g < guides; ++g)
        for (uint16_t x : BlenPhone::guide()) v.push_back(x);
    // With crc_field false the round carries the plain magic field instead, so the decoder has to
    // finish without a CRC over the whole data.
    for (int k = 0; k < 2; ++k)
        for (uint16_t x : crc_field ? p.crc_field() : p.magic()) v.push_back(x);
    for (size_t i : order)
        for (uint16_t x : p.group(i)) v.push_back(x);
    return v;
}

std::vector<size_t> all_groups(size_t n) {
    std::vector<size_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

// Runs in direction 1, while the AirKiss counterpart uses 0. Round 1 lacks the last group, round 2
// brings every group shuffled and one of them twice, and a full round after the report must change
// nothing.
TEST_F(Decoders, BlenDecodesThroughNoiseOnce) {
    // The data is pass phrase length, pass phrase, token length, token and SSID. The longest case
    // is 1 + 64 + 1 + 16 + 32 = 114 bytes, which takes 29 groups with 2 bytes in the last.
    struct Case {
        std::string ssid, pass, token;
        bool crc_field;
    } cases[] = {{"HomeNet", "secret12", "AbCdEf0123456789", true},
                 {"Cafe", "", "tok", true},
                 {std::string(32, 's'), std::string(64, 'p'), std::string(16, 't'), true},
                 {"NoCrcNet", "pw", "t1", false}};
    std::mt19937 rng(11);
    for (const Case &c : cases) {
        SetUp();
        BlenPhone p{c.ssid, c.pass, c.token};
        std::vector<size_t> order = all_groups(p.groups());
        std::vector<size_t> r1 = order;
        r1.pop_back();
        std::vector<size_t> r2 = order;
        std::shuffle(r2.begin(), r2.end(), rng);
        // Puts a copy of the last group in front, so that group is heard twice within the round.
        r2.insert(r2.begin(), r2.back());
        for (int i = 0; i < 50; ++i) blen(static_cast<uint16_t>(rng() % 1500), 1);
        blen_values(blen_round(p, r1, 2, c.crc_field), 80, 1);
        EXPECT_TRUE(g_fins.empty()) << c.ssid;
        blen_values(blen_round(p, r2, 0, c.crc_field), 80, 1);
        ASSERT_EQ(g_fins.size(), 1u) << c.ssid;
        EXPECT_EQ(g_fins[0].first, WF_NW_CFG_BLEN);
        expect_result(g_fins[0].second, c.ssid, c.pass, c.token);
        blen_values(blen_round(p, order, 0, c.crc_field), 80, 1);
        EXPECT_EQ(g_fins.size(), 1u) << "reported once";
        ASSERT_FALSE(g_locks.empty());
        EXPECT_EQ(g_locks[0].kind, WF_NW_CFG_BLEN);
    }
}

TEST_F(Decoders, BlenGuideAndGroupCount) {
    int r = 0;
    // The guide 1, 3, 6, 10 on base 50. The steps 2, 3, 4 are all different, so the rotation 56,
    // 60, 51, 53 sent next still leads to the same base.
    for (uint16_t x : {51, 53, 56, 60}) r = blen(x);
    EXPECT_EQ(r, OPRT_WF_NW_CFG_PROGRESS);
    ASSERT_EQ(g_locks.size(), 1u);
    for (uint16_t x : {56, 60, 51, 53}) r = blen(x);
    EXPECT_EQ(r, 0) << "base 50 twice";
    // A total of 10 needs exactly 3 groups of 4.
    const BlenPhone p{"abcdef", "ab", ""};  // 1 + 2 + 1 + 6 = 10
    ASSERT_EQ(p.data().size(), 10u);
    ASSERT_EQ(p.groups(), 3u);
    blen_values(p.crc_field(), 50);
    blen_values(p.crc_field(), 50);
    blen_values(p.group(0), 50);
    blen_values(p.group(1), 50);
    EXPECT_TRUE(g_fins.empty());
    blen_values(p.group(2), 50);
    ASSERT_EQ(g_fins.size(), 1u);
    expect_result(g_fins[0].second, "abcdef", "ab", "");
}

// The CRC field can itself be damaged in the air, so the decoder weighs the copies it hears: two
// equal ones are agreed, a single one stands alone, and three different ones cancel out.
TEST_F(Decoders, BlenCrcAgreement) {
    BlenPhone p{"Agree", "pw12", "tk"};
    const uint8_t good = crc8(p.data());
    // Flipping bits guarantees a value different from the right CRC, whatever that is.
    const uint8_t bad = static_cast<uint8_t>(good ^ 0x5A);
    // In the last case none of the three values is the right CRC, yet the decode finishes: once
    // they are forgotten, the groups are accepted without one.
    struct Case {
        const char *name;
        std::vector<int> crcs;
        bool finishes;
    } cases[] = {
        {"A, B, B agree on B (B right)", {bad, good, good}, true},
        {"A, B, B agree on B (B wrong)", {good, bad, bad}, false},
        {"A, A", {good, good}, true},
        {"one CRC, right", {good}, true},
        {"one CRC, wrong", {bad}, false},
        {"three different are forgotten", {bad, static_cast<uint8_t>(bad ^ 1), static_cast<uint8_t>(bad ^ 2)}, true},
    };
    for (const Case &c : cases) {
        SetUp();
        blen_values({1, 3, 6, 10, 1, 3, 6, 10}, 70);
        for (int crc : c.crcs) blen_values(p.crc_field(crc), 70);
        for (size_t i = 0; i < p.groups(); ++i) blen_values(p.group(i), 70);
        EXPECT_EQ(g_fins.size(), c.finishes ? 1u : 0u) << c.name;
    }
    // The wrong agreed CRC forgets the groups; the right CRC fields then win.
    SetUp();
    blen_values({1, 3, 6, 10, 1, 3, 6, 10}, 70);
    blen_values(p.crc_field(bad), 70);
    blen_values(p.crc_field(bad), 70);
    for (size_t i = 0; i < p.groups(); ++i) blen_values(p.group(i), 70);
    EXPECT_TRUE(g_fins.empty());
    // No new guide is needed: base and data stage outlive the refused CRC, and only the groups
    // must be sent again.
    blen_values(p.crc_field(), 70);
    blen_values(p.crc_field(), 70);
    for (size_t i = 0; i < p.groups(); ++i) blen_values(p.group(i), 70);
    ASSERT_EQ(g_fins.size(), 1u);
    expect_result(g_fins[0].second, "Agree", "pw12", "tk");
}

TEST_F(Decoders, BlenRefusesBadLengthsAndHostileInput) {
    blen_values({1, 3, 6, 10, 1, 3, 6, 10}, 70);
    // Total 255 would need 64 groups: refused, nothing is kept.
    blen_values(BlenPhone::magic_of(255), 70);
    // The longest data decoded above, 114 bytes, ends at index 28, so all four indices lie beyond
    // it. 63 is the last index a total of 255 would have had.
    for (uint8_t idx : {100, 120, 63, 40}) {
        std::vector<uint8_t> d(255, 'x');
        blen_values(BlenPhone::group_of(d, idx), 70);
    }
    EXPECT_TRUE(g_fins.empty());
    // A token of 17: the groups are collected again.
    BlenPhone liar{"Net", "pw", std::string(17, 'T')};
    // 1 + 2 + 1 + 17 + 3 = 24 bytes is an acceptable total and all six groups arrive intact, so
    // the token length can only be refused when the finished data is taken apart.
    blen_values(liar.magic(), 70);
    blen_values(BlenPhone::group_of(liar.data(), 120), 70);
    for (size_t i = 0; i < liar.groups(); ++i) blen_values(liar.group(i), 70);
    EXPECT_TRUE(g_fins.empty());
    // Pass phrase + token longer than the total: refused.
    std::vector<uint8_t> d{60, 'a', 'b', 'c', 'd', 'e', 'f', 'g'};
    SetUp();
    blen_values({1, 3, 6, 10, 1, 3, 6, 10}, 70);
    blen_values(BlenPhone::magic_of(8), 70);
    blen_values(BlenPhone::group_of(d, 0), 70);
    blen_values(BlenPhone::group_of(d, 1), 70);
    EXPECT_TRUE(g_fins.empty());
    // Neither guide nor magic is repeated, so the total of 8 is still known. Length 2, pw, token
    // length 0 leave 8 - 4 = 4 bytes for the SSID, Net!.
    d = {2, 'p', 'w', 0, 'N', 'e', 't', '!'};
    blen_values(BlenPhone::group_of(d, 0), 70);
    blen_values(BlenPhone::group_of(d, 1), 70);
    ASSERT_EQ(g_fins.size(), 1u);
    expect_result(g_fins[0].second, "Net!", "pw", "");
}

TEST_F(Decoders, BlenDriverRecordsWithinSignalSpan) {
    auto rec = [](uint16_t v, int8_t s, uint32_t t = 9) {
        return __mimo_blen_bc_hd_parse(s, t, 0, static_cast<uint16_t>(20 + v), 3);
    };
    for (int g = 0; g < 2; ++g)
        for (uint16_t x : {1, 3, 6, 10}) rec(x, -60);
    ASSERT_EQ(g_locks.size(), 1u);
    EXPECT_EQ(g_locks[0].kind, WF_NW_CFG_BLEN);
    BlenPhone p{"MimoBlen", "pass", "tok"};
    // Locked at -60, the decoder still takes -45, which is 15 away, but not -44. The two values
    // pin the limit exactly.
    for (uint16_t x : blen_round(p, all_groups(p.groups()), 0)) {
        rec(x, -45);
        EXPECT_EQ(rec(0x1FF, -44), -1) << "16 above the lock's signal";
    }
    ASSERT_EQ(g_fins.size(), 1u);
    expect_result(g_fins[0].second, "MimoBlen", "pass", "tok");
}

// ---- EZ multicast -------------------------------------------------------------------

std::vector<Ez3> ez_round(const EzPhone &p, const std::vector<int> &parts = {0, 1, 2}) {
    // Headers come first because they produce the lock; the order of their parts can be chosen,
    // since the decoder must accept any.
    std::vector<Ez3> v;
    for (int part : parts)
        for (const Ez3 &e : p.header(part)) v.push_back(e);
    for (auto f : {p.ssid_field(), p.pass_field(), p.token_field()}) v.insert(v.end(), f.begin(), f.end());
    return v;
}

TEST_F(Decoders, EzDecodesThroughNoiseOnce) {
    struct Case {
        std::string ssid, pass, token;
    } cases[] = {{"HomeNet", "secret12", "AbCdEf0123456789"},
                 {"Open", "", "t"},
                 {std::string(32, 'S'), std::string(48, 'P'), std::string(16, 'T')},
                 {"Odd", "x", "tok"}};
    std::mt19937 rng(5);
    for (const Case &c : cases) {
        SetUp();
        EzPhone p{c.ssid, c.pass, c.token};
        std::vector<Ez3> frames = ez_round(p, {2, 0, 1});
        // The first three frames are the header parts. They stay in front while the rest is
        // shuffled, so the lock is certain before data arrives.
        std::vector<Ez3> data(frames.begin() + 3, frames.end());
        std::shuffle(data.begin(), data.end(), rng);
        // Noise: other multicast groups, duplicates.
        for (int i = 0; i < 30; ++i) ez({static_cast<uint8_t>(rng() & 0x7F), static_cast<uint8_t>(rng()), 0});
        for (int i = 0; i < 3; ++i) ez(frames[i]);
        ASSERT_EQ(g_locks.size(), 1u);
        EXPECT_EQ(g_locks[0].kind, WF_NW_CFG_EZ);
        for (size_t i = 0; i < data.size(); ++i) {
            if (i == 2) continue;  // lost in round 1
            ez(data[i]);
            if (i % 3 == 0) ez(data[i]);
        }
        EXPECT_TRUE(g_fins.empty()) << c.ssid;
        // Resends everything, including the one frame held back. After the report the same frames
        // come once more and must stay silent.
        for (const Ez3 &e : data) ez(e);
        ASSERT_EQ(g_fins.size(), 1u) << c.ssid;
        EXPECT_EQ(g_fins[0].first, WF_NW_CFG_EZ);
        expect_result(g_fins[0].second, c.ssid, c.pass, c.token);
        for (const Ez3 &e : data) ez(e);
        EXPECT_EQ(g_fins.size(), 1u);
    }
}

TEST_F(Decoders, EzHeaderRules) {
    EzPhone p{"a", "", "b"};
    // Swapped D4/D5 are not the marker.
    for (int part : {0, 1, 2}) {
        Ez3 h = p.header(part)[0];
        std::swap(h.d4, h.d5);
        EXPECT_EQ(ez(h), OPRT_WF_NW_CFG_PROGRESS);
    }
    EXPECT_TRUE(g_locks.empty() || g_fins.empty());
    // Each part alone returns progress and the third returns 0, whatever the order.
    EXPECT_EQ(ez(p.header(2)[0]), OPRT_WF_NW_CFG_PROGRESS);
    EXPECT_EQ(ez(p.header(0)[0]), OPRT_WF_NW_CFG_PROGRESS);
    EXPECT_EQ(ez(p.header(1)[0]), 0) << "parts 2, 0, 1 complete the header";
    // Bits 5 and 6 of the first byte choose the field: 0x40 SSID, 0x20 token, 0 password. 0x7F and
    // 0x78 have both bits set, which names none of them.
    EXPECT_EQ(ez({0x7F, 1, 2}), -1) << "field bits 0x60 are no field";
    EXPECT_EQ(ez({0x78, 'O', 'K'}), -1);
    const Mac da = mcast(0x40, 1, 2);
    EXPECT_EQ(__ez_mc_data_parse(da.data(), kPhone.data(), kAp.data(), 100, 15), OPRT_INVALID_PARM);
    // The null destination needs this direct call, because the ez helper always passes a real
    // address.
    EXPECT_EQ(__ez_mc_data_parse(nullptr, kPhone.data(), kAp.data(), 100, 6), OPRT_INVALID_PARM);
}

TEST_F(Decoders, EzRefusesFieldsBeyondTheirBuffers) {
    EzPhone p{"Net", "", "tk"};
    for (const Ez3 &e : ez_round(p)) ez(e);
    ASSERT_EQ(g_fins.size(), 1u) << "a password field of length 4 (payload 0) is an empty password";
    expect_result(g_fins[0].second, "Net", "", "tk");
    SetUp();
    for (int part : {0, 1, 2}) ez(p.header(part)[0]);
    // The low five bits of the first byte are a sub-index. 0 announces the payload length, 1 and 2
    // are left for the CRC-32, and from 3 on each frame carries two bytes: 3 holds bytes 0 and 1,
    // so 19 would hold 32 and 33, past a 32-byte SSID. A payload of 252 plus the 4 CRC bytes is
    // 256, which becomes 0 in one byte.
    struct Case {
        const char *name;
        Ez3 e;
    } refused[] = {
        {"SSID payload 252 (wraps as 252 + 4)", {0x40, 252, 0}},
        {"SSID payload 255", {0x40, 255, 0}},
        {"SSID payload 33", {0x40, 33, 0}},
        {"token payload 17", {0x20, 17, 0}},
        {"password payload 20 (not whole blocks)", {0x00, 20, 0}},
        {"password payload 64 (more than 31 sub-indices)", {0x00, 64, 0}},
        {"token sub-index 31", {0x20 | 31, 1, 2}},
        {"SSID sub-index 19 (bytes 32, 33)", {0x40 | 19, 1, 2}},
    };
    for (const Case &c : refused) EXPECT_EQ(ez(c.e), -1) << c.name;
    // The honest phone follows with no SetUp in between, so success shows that the refused frames
    // left nothing behind in the decoder.
    for (const Ez3 &e : ez_round(p)) ez(e);
    ASSERT_EQ(g_fins.size(), 1u);
    expect_result(g_fins[0].second, "Net", "", "tk");
}

TEST_F(Decoders, EzCrcMismatchWaitsForRepeats) {
    EzPhone p{"Crc", "secret", "t"};
    for (int part : {0, 1, 2}) ez(p.header(part)[0]);
    std::vector<Ez3> ssid = p.ssid_field();
    std::vector<Ez3> wrong = ssid;
    // Flips one bit in a data frame of the SSID, leaving its announced CRC-32 as it was.
    wrong[3].d5 ^= 1;
    for (auto f : {wrong, p.pass_field(), p.token_field()})
        for (const Ez3 &e : f) EXPECT_NE(ez(e), 0);
    EXPECT_TRUE(g_fins.empty()) << "an SSID whose CRC-32 does not match";
    // One corrected frame is enough: the decoder keeps the pieces it has, lets a repeat overwrite
    // the damaged one and checks again.
    ez(ssid[3]);
    ASSERT_EQ(g_fins.size(), 1u);
    expect_result(g_fins[0].second, "Crc", "secret", "t");
}

TEST_F(Decoders, EzLocksOnTheBusiestChannel) {
    EzPhone p{"a", "", "b"};
    // Heard on channel 5 once, on channel 6 three times (neighbours).
    ez(p.header(0)[0], 5, mac(0xB0));
    // Each frame has a different BSSID, so no run of four from one access point forms and nothing
    // locks yet; the frames only count for channel 6.
    for (int i = 0; i < 3; ++i) ez({0x41, 0, 0}, 6, mac(static_cast<uint8_t>(0xB1 + i)));
    EXPECT_TRUE(g_locks.empty());
    // Four pattern frames in a row from one BSSID lock.
    for (int i = 0; i < 4; ++i) ez({0x42, 0, 0}, 5, mac(0xB9));
    ASSERT_EQ(g_locks.size(), 1u);
    EXPECT_EQ(g_locks[0].channel, 5) << "5 now has 5 frames, 6 has 3";
    SetUp();
    ez(p.header(0)[0], 5);
    // Four different BSSIDs again avoid a lock by run. The counts end at one frame on 5, four on 9
    // and two on 3, so when the last header part arrives on 3 the lock still goes to 9.
    for (int i = 0; i < 4; ++i) ez({0x41, 0, 0}, 9, mac(static_cast<uint8_t>(0xC0 + i)));
    ez(p.header(1)[0], 3);
    ez(p.header(2)[0], 3);
    ASSERT_EQ(g_locks.size(), 1u);
    EXPECT_EQ(g_locks[0].channel, 9) << "the busiest channel, not the one of the last header";
}

// ---- Mutation runs: random damage to whole phone streams --------------------------

void check_bounded(const WifiCfgResult &r) {
    EXPECT_LE(r.s_len, WF_CFG_SSID_MAX);
    EXPECT_LE(r.p_len, WF_CFG_PASSWD_MAX);
    EXPECT_LE(r.t_len, WF_CFG_TOKEN_MAX);
    EXPECT_EQ(std::strlen(r.ssid), r.s_len);
    // Damage can leave a zero byte inside the pass phrase, so its text may end before p_len, but a
    // terminator must come no later. The SSID above is held to the stricter rule of containing no
    // zero byte.
    EXPECT_LE(std::strlen(r.passwd), r.p_len);
}

// Makes one to eight edits, each replacing, removing, duplicating or swapping an item, much like
// loss, repetition and reordering on the air. The random_item function lets the same code damage
// both length values and EZ frames.
template <typename T>
void mutate(std::vector<T> &v, std::mt19937 &rng, T (*random_item)(std::mt19937 &)) {
    const int n = 1 + static_cast<int>(rng() % 8);
    // Removals can empty the list, and the modulo by its size would then divide by zero, so the
    // loop checks before each edit.
    for (int k = 0; k < n && !v.empty(); ++k) {
        const size_t at = rng() % v.size();
        switch (rng() % 4) {
            case 0: v[at] = random_item(rng); break;
            case 1: v.erase(v.begin() + at); break;
            case 2: v.insert(v.begin() + at, v[rng() % v.size()]); break;
            default: std::swap(v[at], v[rng() % v.size()]); break;
        }
    }
}

// Reaches up to 0x21F, a little past the highest data value 0x1FF, so values outside the coding
// turn up too.
uint16_t random_value(std::mt19937 &rng) { return static_cast<uint16_t>(rng() % 0x220); }
Ez3 random_ez(std::mt19937 &rng) {
    return {static_cast<uint8_t>(rng() & 0x7F), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
}

// A damaged stream may or may not decode, so success is not asked for. What must hold is that no
// decoder reports twice and that every reported result stays within its limits.
TEST_F(Decoders, MutationRuns) {
    std::mt19937 rng(1234);
    AirKissPhone ak_p{"MutateNet", "mutate-pass", 0x11};
    BlenPhone bl_p{"MutateNet", "mutate-pass", "tok123"};
    EzPhone ez_p{"MutateNet", "mutate-pass", "tok123"};
    for (int run = 0; run < 300; ++run) {
        SetUp();
        std::vector<uint16_t> a = ak_round(ak_p, all_groups(ak_p.groups()));
        std::vector<uint16_t> b = blen_round(bl_p, all_groups(bl_p.groups()));
        std::vector<Ez3> e = ez_round(ez_p);
        mutate(a, rng, random_value);
        mutate(b, rng, random_value);
        mutate(e, rng, random_ez);
        // The repeat goes out in the other direction for the two length codings, on bases 40 and
        // 90; EZ frames have no direction and are simply sent again.
        for (int rep = 0; rep < 2; ++rep) {
            ak_values(a, 40, rep);
            blen_values(b, 90, rep);
            for (const Ez3 &x : e) ez(x);
        }
        // One report at most from each of the three decoders, even though every stream is played
        // twice.
        ASSERT_LE(g_fins.size(), 3u);
        for (const auto &f : g_fins) check_bounded(f.second);
    }
}

}  // namespace
