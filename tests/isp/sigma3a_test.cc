// The algorithm control interface and the built-in 3A adaptor, on engines
// made in the test.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drvalgo_if.h"
#include "sigma3a.h"

namespace {

// Exercises the numbered set and get calls of the AE and AWB engines, then the adaptor that puts
// those engines behind init, run, ctrl and release. The DrvAlgoIf tests go through this fixture,
// which creates both engines, passes them on with an id, a declared size and a buffer, and
// destroys them when the test ends. The adaptor tests fill an interface for a channel instead, and
// need init before a run has an engine to work with. Adaptor state belongs to the channel, so each
// of those tests uses channel numbers of its own.
struct Engines {
    AeSensorLimits lim{};
    AeOutput ae_out{};
    AwbOutput awb_out{};
    uint32_t link[AWB_LINK_WORDS] = {1, 0, 0, 0, 0};
    AeInstance *ae = nullptr;
    AwbInstance *awb = nullptr;
    Engines() {
        lim.u16MinShutter = 100, lim.u16MinSensorGain = 1024, lim.u32MaxShutter = 40000;
        lim.u32MaxSensorGain = 16384, lim.u32ShutterStep = 29630, lim.u32MaxIspGain = 4096;
        lim.u16MinShutterShort = 100, lim.u16MinSensorGainShort = 1024, lim.u32MaxShutterShort = 40000;
        lim.u32MaxSensorGainShort = 16384, lim.u32ShutterStepShort = 29630, lim.u32FNx10 = 20, lim.u32FrameRate = 25;
        // The limits have to be complete before this call. They and the output structs are
        // members, so they stay alive until the destructor body has destroyed both engines.
        ae = AE_CreateInstance(nullptr, &lim, nullptr, &ae_out);
        AwbCreateParam cp{1024, 1024, 1024, 0, link};
        awb = AWB_CreateInstance(nullptr, &cp, &awb_out);
    }
    ~Engines() {
        AE_DestroyInstance(ae);
        AWB_DestroyInstance(awb);
    }
    uint32_t set(uint32_t id, uint32_t size, void *d) { return DrvAlgo_IF_Set(id, ae, awb, 0, 0, size, d); }
    uint32_t get(uint32_t id, uint32_t size, void *d) { return DrvAlgo_IF_Get(id, ae, awb, 0, 0, size, d); }
};

// Ids without a fixed size still need a concrete one. 72 is the size that goes with a version 3
// calibration record, see UnitCalibrationVersions.
uint32_t size_of(const DrvAlgoIfIdInfo &r) { return r.u32Size == DRVALGO_SIZE_ANY ? 72 : r.u32Size; }

// Both directions are tried for each fixed-size id whatever its direction flags say, so a wrong
// size has to be reported ahead of an unsupported direction.
TEST(DrvAlgoIf, DeclaredSizeOffByOneIsRefusedForEveryId) {
    Engines e;
    for (const DrvAlgoIfIdInfo &r : kDrvAlgoIfIds) {
        if (r.u32Size == DRVALGO_SIZE_ANY) continue;
        // One byte more than the id's size, so the larger declared size still lies inside the
        // buffer.
        std::vector<uint8_t> buf(r.u32Size + 1, 0);
        for (uint32_t sz : {r.u32Size - 1, r.u32Size + 1}) {
            EXPECT_EQ(DRVALGO_RES_SIZE_MISMATCH, e.set(r.u32Id, sz, buf.data())) << std::hex << r.u32Id;
            EXPECT_EQ(DRVALGO_RES_SIZE_MISMATCH, e.get(r.u32Id, sz, buf.data())) << std::hex << r.u32Id;
        }
    }
}

TEST(DrvAlgoIf, AbsentEngineUnknownIdsAndDirections) {
    Engines e;
    for (const DrvAlgoIfIdInfo &r : kDrvAlgoIfIds) {
        std::vector<uint8_t> buf(size_of(r), 0);
        // Makes the first byte a valid version for the calibration id, whose size here is 72.
        // Otherwise the version could be refused before the missing engine is noticed.
        buf[0] = 3;
        // Only the engine that the id belongs to is taken away: 0 stands for AE and 1 for AWB. The
        // other one is still passed, and it must not be used in its place.
        AeInstance *ae = r.u32Engine == 0 ? nullptr : e.ae;
        AwbInstance *awb = r.u32Engine == 1 ? nullptr : e.awb;
        // A supported direction is called with the engine missing, an unsupported one with both
        // engines present. That way each expected code has a single cause.
        if (r.u32Dirs & DRVALGO_DIR_SET)
            EXPECT_EQ(DRVALGO_RES_NO_ENGINE, DrvAlgo_IF_Set(r.u32Id, ae, awb, 0, 0, size_of(r), buf.data())) << std::hex << r.u32Id;
        else
            EXPECT_EQ(DRVALGO_RES_NOT_SUPPORTED, e.set(r.u32Id, size_of(r), buf.data())) << std::hex << r.u32Id;
        if (r.u32Dirs & DRVALGO_DIR_GET)
            EXPECT_EQ(DRVALGO_RES_NO_ENGINE, DrvAlgo_IF_Get(r.u32Id, ae, awb, 0, 0, size_of(r), buf.data())) << std::hex << r.u32Id;
        else
            EXPECT_EQ(DRVALGO_RES_NOT_SUPPORTED, e.get(r.u32Id, size_of(r), buf.data())) << std::hex << r.u32Id;
    }
    uint32_t w = 0;
    EXPECT_EQ(DRVALGO_RES_NOT_SUPPORTED, e.set(0x1418, 4, &w));
    EXPECT_EQ(DRVALGO_RES_NOT_SUPPORTED, e.get(0x1806, 4, &w));
    // The record for this id is 8 bytes. Declaring 12 over a 4-byte variable is harmless only
    // because the size is refused before the data is touched.
    EXPECT_EQ(DRVALGO_RES_SIZE_MISMATCH, e.set(0x1403, 12, &w));
    // Both engines exist here, yet this id answers that it has none, and it does so before looking
    // at the null buffer.
    EXPECT_EQ(DRVALGO_RES_NO_ENGINE, e.get(0x2C04, 23044, nullptr));
    // With the engine present and the size right, the null pointer is what gets reported, for a
    // get as well as for a set.
    EXPECT_EQ(DRVALGO_RES_NULL_DATA, e.get(0x1804, 44, nullptr));
    EXPECT_EQ(DRVALGO_RES_NULL_DATA, e.set(0x240F, 72, nullptr));
}

TEST(DrvAlgoIf, MultiLightSourceSettingsAreNormalised) {
    Engines e;
    // Input on the left, expected read-back on the right. The ratio is held to 1..10 (0 gives 1,
    // 50 gives 10), the scale is cut at 100 (150 gives 100) and the coefficients at 8191 (9000
    // gives 8191). The last row is already in range and must come back unchanged.
    struct Row {
        uint8_t ratio, scale;
        uint16_t coef;
        uint8_t want_ratio, want_scale;
        uint16_t want_coef;
    } rows[] = {{0, 50, 1024, 1, 50, 1024}, {50, 150, 9000, 10, 100, 8191}, {5, 100, 8191, 5, 100, 8191}};
    for (const Row &r : rows) {
        AwbMultiLsAttr a{};
        // The switch is reduced to 0 or 1, so 7 has to read back as 1.
        a.u32PeakOn = 7;
        a.u8PeakRatio = r.ratio;
        a.u8Scale = r.scale;
        // One element of each array gets the same value, so the limit is checked on both arrays.
        a.au16Pos[0] = a.au16Neg[8] = r.coef;
        ASSERT_EQ(0u, e.set(0x1804, 44, &a));
        AwbMultiLsAttr b{};
        ASSERT_EQ(0u, e.get(0x1804, 44, &b));
        EXPECT_EQ(1u, b.u32PeakOn);
        EXPECT_EQ(r.want_ratio, b.u8PeakRatio);
        EXPECT_EQ(r.want_scale, b.u8Scale);
        EXPECT_EQ(r.want_coef, b.au16Pos[0]);
        EXPECT_EQ(r.want_coef, b.au16Neg[8]);
    }
}

TEST(DrvAlgoIf, UnitCalibrationVersions) {
    Engines e;
    const uint16_t vals[8] = {1277, 2242, 773, 3261, 1300, 2200, 780, 3200};
    auto blob = [&](uint8_t version, size_t size, size_t at) {
        // At least 80 bytes are allocated even when the declared size is 0, 63 or 71. The 16 bytes
        // of values copied to offset 56 end at 72 and so always fit.
        std::vector<uint8_t> b(std::max<size_t>(size, 80), 0);
        b[0] = version;
        const uint32_t type = 2;
        // The type sits at byte 28 in both layouts; only the place of the values depends on the
        // version.
        std::memcpy(b.data() + 28, &type, 4);
        std::memcpy(b.data() + at, vals, sizeof vals);
        return b;
    };
    // The accepted size is where the values end: 56 + 16 = 72 for version 3 and 48 + 16 = 64 for
    // version 4. One byte less is a size mismatch, while version 5 is refused for its version.
    struct Row {
        uint8_t version;
        uint32_t size;
        size_t at;
        uint32_t want;
    } rows[] = {
        {3, 72, 56, 0}, {4, 64, 48, 0}, {5, 72, 56, DRVALGO_RES_CALI_VERSION}, {3, 71, 56, DRVALGO_RES_SIZE_MISMATCH},
        {4, 63, 48, DRVALGO_RES_SIZE_MISMATCH}, {3, 0, 56, DRVALGO_RES_SIZE_MISMATCH},
    };
    for (const Row &r : rows) {
        auto b = blob(r.version, r.size, r.at);
        EXPECT_EQ(r.want, e.set(0x240F, r.size, b.data())) << int(r.version) << "/" << r.size;
    }
    // Unordered type-2 data: the method's refusal.
    const uint16_t bad[8] = {773, 2242, 1277, 3261, 1300, 2200, 780, 3200};
    auto b = blob(3, 72, 56);
    // Swaps the first and third values of the accepted set, 1277 and 773, and leaves the header
    // valid, so the refusal can only come from the values.
    std::memcpy(b.data() + 56, bad, sizeof bad);
    // This is -1 seen as unsigned, passed on from the engine's method, unlike the DRVALGO_RES
    // codes that the interface itself returns.
    EXPECT_EQ(0xFFFFFFFFu, e.set(0x240F, 72, b.data()));
    AwbCaliAreaRecord cali;
    EXPECT_EQ(0u, e.get(0x2C06, 80, &cali));
}

// Every id served both ways: what a get returns, a set takes back, and
// the next get returns the same bytes.
TEST(DrvAlgoIf, GoldenSetGetRoundTripPerId) {
    Engines e;
    // User areas start unset (switched off, which a get reports): set valid ones.
    AwbUserAreaRec u{};
    u.u32Enable = 1;
    // Each area starts 100 further on than the one before: area 0 at 1000, area 1 at 1100.
    for (uint32_t i = 0; i < AWB_USER_AREAS; ++i) u.astArea[i] = {static_cast<uint16_t>(1000 + 100 * i), 2000, 0, 8, 0, 50};
    ASSERT_EQ(0u, e.set(0x1803, sizeof u, &u));
    for (const DrvAlgoIfIdInfo &r : kDrvAlgoIfIds) {
        if (r.u32Dirs != DRVALGO_DIR_BOTH) continue;
        // Both buffers start zeroed, so bytes that a get leaves unwritten compare equal instead of
        // holding random content.
        std::vector<uint8_t> a(r.u32Size, 0), b(r.u32Size, 0);
        ASSERT_EQ(0u, e.get(r.u32Id, r.u32Size, a.data())) << std::hex << r.u32Id;
        EXPECT_EQ(0u, e.set(r.u32Id, r.u32Size, a.data())) << std::hex << r.u32Id;
        ASSERT_EQ(0u, e.get(r.u32Id, r.u32Size, b.data())) << std::hex << r.u32Id;
        // The comparison covers the whole record, so a set that altered any value the get had
        // reported would show up here.
        EXPECT_EQ(a, b) << std::hex << r.u32Id;
    }
    // Changed values come back as set.
    AwbAttrRecord at;
    // Reads the full record first, because a set takes all of it; the fields not changed below are
    // written back with their current values.
    ASSERT_EQ(0u, e.get(0x1802, sizeof at, &at));
    at.u8Speed = 55;
    at.u32AlgType = 2;
    at.au16WpWeight[3] = 0;      // becomes 1
    at.au16WpWeight[4] = 1000;   // becomes 400
    at.au32ZoneWeight[40] = 3;
    at.au16LvWeight[5][6] = 77;
    ASSERT_EQ(0u, e.set(0x1802, sizeof at, &at));
    AwbAttrRecord back;
    ASSERT_EQ(0u, e.get(0x1802, sizeof back, &back));
    EXPECT_EQ(55, back.u8Speed);
    EXPECT_EQ(2u, back.u32AlgType);
    EXPECT_EQ(1, back.au16WpWeight[3]);
    EXPECT_EQ(400, back.au16WpWeight[4]);
    EXPECT_EQ(3u, back.au32ZoneWeight[40]);
    EXPECT_EQ(77, back.au16LvWeight[5][6]);
    // Reversed CT limits: 7, with the rest applied.
    back.au16CtLimit[0] = 300;
    back.au16CtLimit[1] = 4000;
    back.u8Speed = 66;
    // An error code here does not mean that nothing happened. The reversed pair (300 below 4000)
    // is dropped while the other fields, such as the new speed, take effect.
    EXPECT_EQ(DRVALGO_RES_CT_LIMIT, e.set(0x1802, sizeof back, &back));
    ASSERT_EQ(0u, e.get(0x1802, sizeof at, &at));
    EXPECT_EQ(66, at.u8Speed);
    // Neither 300 nor a swapped 4000 is stored: the limit reads 8191.
    EXPECT_EQ(8191, at.au16CtLimit[0]);
    // EV compensation and the exposure record.
    AeEvCompRecord ev{1, 1};
    EXPECT_EQ(0u, e.set(0x1403, 8, &ev));
    AeEvCompRecord evb{};
    EXPECT_EQ(0u, e.get(0x1403, 8, &evb));
    EXPECT_EQ(1, evb.s32Value);
    AeExpoRecord ex{18, 0, 2048, 1024, 20000};
    EXPECT_EQ(0u, e.set(0x1405, 16, &ex));
    AeExpoRecord exb{};
    EXPECT_EQ(0u, e.get(0x1405, 16, &exb));
    // Compares the record as a whole, so the field given as 0 must also come back as 0.
    EXPECT_EQ(0, std::memcmp(&ex, &exb, sizeof ex));
    // Point counts above 16 reach the setters, which refuse them.
    AeExpTblRecord t{};
    ASSERT_EQ(0u, e.get(0x140A, 260, &t));
    // 65537 is 0x10001. Cut to 16 bits it would become 1 and look like a valid count, so the check
    // has to see the full 32-bit value.
    t.u32NumPoints = 65537;
    EXPECT_EQ(0xFFFFFFFFu, e.set(0x140A, 260, &t));
    AeIntpLut lut{};
    // The first count above the limit of 16.
    lut.u16NumPoints = 17;
    EXPECT_EQ(0xFFFFFFFFu, e.set(0x1407, 132, &lut));
}

// ---- The adaptor --------------------------------------------------------------

Cus3AAeInitParam init_param() {
    Cus3AAeInitParam p{};
    uint32_t *w = p.au32Word;
    // These are the same numbers that the Engines fixture uses as limits, here placed by word
    // index. Words not named stay 0 from the initialiser.
    w[0] = 108, w[10] = 29630, w[11] = 100, w[12] = 40000, w[14] = 1024, w[15] = 16384, w[17] = 4096, w[18] = 20;
    w[19] = 25, w[20] = 29630, w[21] = 100, w[22] = 40000, w[23] = 1024, w[24] = 16384;
    return p;
}

TEST(Sigma3A, AwbChangesOnlyOnEveryThirdFrame) {
    Cus3AAlgoInterface itf;
    // Fill supplies the function pointers and pdata, the channel state that has to be passed to
    // every later call.
    ASSERT_EQ(0, Sigma3A_FillAwbInterface(3, &itf));
    ASSERT_EQ(0, itf.init(itf.pdata, nullptr));
    std::vector<uint8_t> stats(AWB_STATS_SIZE);
    // Every block gets the same three bytes, so the result has no reason to move from frame to
    // frame.
    for (size_t i = 0; i < AWB_BLOCKS; ++i) stats[3 * i] = 191, stats[3 * i + 1] = 144, stats[3 * i + 2] = 45;
    Cus3AAwbInfo info{};
    info.u32Size = 41;
    info.pu8AwbStats = stats.data();
    Cus3AAwbResult last{};
    for (uint32_t n = 0; n < 10; ++n) {
        Cus3AAwbResult r{};
        itf.run(itf.pdata, &info, &r);
        // Word 1 flags a change. Over ten runs it is 1 for n = 0, 3, 6 and 9 and 0 in between.
        EXPECT_EQ(n % 3 == 0 ? 1u : 0u, r.au32Word[1]) << n;
        EXPECT_EQ(24u, r.au32Word[0]);
        // The first run has nothing to compare with. After that the values must be repeated even
        // on frames that flag no change, so a caller can read them every time.
        if (n > 0) {
            EXPECT_EQ(last.au32Word[2], r.au32Word[2]);
            EXPECT_EQ(last.au32Word[5], r.au32Word[5]);
        }
        last = r;
    }
    EXPECT_EQ(1024u, last.au32Word[2]);
    EXPECT_EQ(3000u, last.au32Word[5]);
    itf.release(itf.pdata);
}

TEST(Sigma3A, AeTakesF18WhenTheDriverGivesNone) {
    Cus3AAlgoInterface itf;
    ASSERT_EQ(0, Sigma3A_FillAeInterface(4, &itf));
    Cus3AAeInitParam p = init_param();
    ASSERT_EQ(0, itf.init(itf.pdata, &p));
    auto *s = static_cast<Sigma3AChState *>(itf.pdata);
    ASSERT_NE(nullptr, s->pAe);
    std::vector<uint8_t> stats(32 * 32 * 4, 120);
    std::vector<uint16_t> hist(128, 0);
    // All counts sit in a single bin, and both histogram pointers below share this one buffer.
    hist[60] = 1000;
    Cus3AAeInfo info{};
    info.u32Size = 65;
    info.pu8Hist0 = info.pu8Hist1 = reinterpret_cast<const uint8_t *>(hist.data());
    info.pu8AeStats = stats.data();
    const uint32_t grid = 32, sh = 10000, g = 1024, fps = 25;
    // The frame fields are written with memcpy because they lie at raw byte offsets, and one of
    // them, 57, is not aligned for a 32-bit store. The 32 by 32 grid matches the size of the
    // statistics buffer.
    std::memcpy(info.au8FrameInfo + 12, &grid, 4);
    std::memcpy(info.au8FrameInfo + 16, &grid, 4);
    std::memcpy(info.au8FrameInfo + 24, &sh, 4);
    std::memcpy(info.au8FrameInfo + 28, &g, 4);
    std::memcpy(info.au8FrameInfo + 32, &g, 4);
    std::memcpy(info.au8FrameInfo + 57, &fps, 4);  // F-number at 53 stays 0
    Cus3AAeResult r{};
    itf.run(itf.pdata, &info, &r);
    EXPECT_EQ(56u, r.au32Word[0]);
    uint16_t fn = 0;
    uint32_t a, b, c;
    AE_GetOpsTable(s->pAe)->pAE_GetCurExpo(s->pAe, &fn, &a, &b, &c);
    // init_param passes 20 in word 18, so 18 can only be the value that the run falls back to when
    // the frame gives 0.
    EXPECT_EQ(18, fn);
    itf.release(itf.pdata);
}

TEST(Sigma3A, DebugWordsWithoutEnginesAndNoEngineResults) {
    for (bool is_ae : {true, false}) {
        Cus3AAlgoInterface itf;
        // Only Fill is called and init is left out, so the channel has its state but no engine.
        ASSERT_EQ(0, is_ae ? Sigma3A_FillAeInterface(5, &itf) : Sigma3A_FillAwbInterface(5, &itf));
        const uint32_t id = is_ae ? SIGMA3A_API_AE_DEBUG : SIGMA3A_API_AWB_DEBUG;
        uint32_t word = 0x55, back = 0;
        // The header is filled with non-zero numbers, so finding 0 in s32Ret afterwards shows that
        // ctrl wrote its result there.
        Cus3ACtrlParam set{CUS3A_CTRL_SET, {20, 4, id, 5, 9}, &word};
        Cus3ACtrlParam get{CUS3A_CTRL_GET, {20, 4, id, 5, 9}, &back};
        EXPECT_EQ(0, itf.ctrl(itf.pdata, id, &set));
        EXPECT_EQ(0, set.stHeader.s32Ret);
        EXPECT_EQ(0, itf.ctrl(itf.pdata, id, &get));
        // The debug word is kept in the channel state, not in an engine, so it can be set and read
        // back before init.
        EXPECT_EQ(0x55u, back);
        // Without an engine any other id is refused by the ctrl.
        uint32_t v = 0;
        Cus3ACtrlParam other{CUS3A_CTRL_GET, {20, 4, is_ae ? 0x1404u : 0x1801u, 5, 0}, &v};
        EXPECT_EQ(-1, itf.ctrl(itf.pdata, other.stHeader.u32CtrlID, &other));
        // A null state or a null parameter is refused even for the debug id, which needs no
        // engine.
        EXPECT_EQ(-1, itf.ctrl(nullptr, id, &get));
        EXPECT_EQ(-1, itf.ctrl(itf.pdata, id, nullptr));
    }
    // An AE without engine reports its stored exposure with change 0.
    Cus3AAlgoInterface ae;
    Sigma3A_FillAeInterface(6, &ae);
    Cus3AAeInitParam p = init_param();
    ae.init(ae.pdata, &p);
    // Release drops the engine but pdata stays usable, so the run below is still allowed. It gets
    // an empty info with null statistics pointers.
    ae.release(ae.pdata);
    Cus3AAeInfo info{};
    Cus3AAeResult r{};
    ae.run(ae.pdata, &info, &r);
    EXPECT_EQ(0u, r.au32Word[1]);
    EXPECT_NE(0u, r.au32Word[2]);
}

TEST(Sigma3A, ReleaseAndReattachRecreateTheEngines) {
    for (int i = 0; i < 20; ++i) {
        Cus3AAlgoInterface ae, awb;
        Sigma3A_FillAeInterface(7, &ae);
        Sigma3A_FillAwbInterface(7, &awb);
        Cus3AAeInitParam p = init_param();
        ASSERT_EQ(0, ae.init(ae.pdata, &p));
        ASSERT_EQ(0, awb.init(awb.pdata, nullptr));
        // A second init replaces the engine rather than leaking it.
        ASSERT_EQ(0, awb.init(awb.pdata, nullptr));
        // AE and AWB of the same channel share one state, so both engine pointers can be read
        // through the AE interface's pdata.
        auto *s = static_cast<Sigma3AChState *>(ae.pdata);
        EXPECT_NE(nullptr, s->pAe);
        EXPECT_NE(nullptr, s->pAwb);
        ae.release(ae.pdata);
        awb.release(awb.pdata);
        // Release must clear the pointers, since the next round calls init on the same channel
        // again.
        EXPECT_EQ(nullptr, s->pAe);
        EXPECT_EQ(nullptr, s->pAwb);
    }
    EXPECT_EQ(-1, Sigma3A_FillAeInterface(16, nullptr));
}

}  // namespace
