// The AWB engine on synthetic statistics: tables, area membership, output
// gains, the per-frame estimate and its control methods.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "awb.h"
#include "sigma3a_iq.h"

namespace {

// A uniform grid of one colour (R, G, B per block).
std::vector<uint8_t> grid(uint8_t r, uint8_t g, uint8_t b) {
    // The value-initialised vector starts at zero, so bytes past the three per block stay 0. With
    // one colour everywhere, the expected gains follow from G/R and G/B of a single block.
    std::vector<uint8_t> s(AWB_STATS_SIZE);
    for (size_t i = 0; i < AWB_BLOCKS; ++i) s[3 * i] = r, s[3 * i + 1] = g, s[3 * i + 2] = b;
    return s;
}

// Owns one engine instance for the length of a test. The same link words and output go to creation
// and to every frame, so a test steers the engine by writing link between runs and reads out
// afterwards.
struct Engine {
    uint32_t link[AWB_LINK_WORDS] = {1, 0, 0, 0, 0};
    AwbOutput out{};
    AwbInstance *p = nullptr;
    uint32_t frame = 0;
    // Three gains of 1024 (1x) make the engine start from its 5000 K row; other values are taken
    // as the start. A null iq runs it without an IQ store.
    explicit Engine(uint16_t r = 1024, uint16_t g = 1024, uint16_t b = 1024, const void *iq = nullptr) {
        AwbCreateParam cp{r, g, b, 0, link};
        p = AWB_CreateInstance(iq, &cp, &out);
    }
    ~Engine() { AWB_DestroyInstance(p); }
    AwbOpsTable &ops() { return *AWB_GetOpsTable(p); }
    // Feeds one frame and expects it to be accepted. The frame number advances by 3 a run, and the
    // default bv is 5 BV at 16384 units each. A failed ASSERT leaves only this function, so the
    // calling test still goes on.
    void run(const std::vector<uint8_t> &stats, int32_t bv = 5 * 16384) {
        AwbFrameInput in{};
        in.u32Size = 72;
        in.u32Frame = (frame += 3);
        in.s32BV = bv;
        in.u32SpeedWord = 10;
        in.u16GridW = AWB_GRID_W, in.u16GridH = AWB_GRID_H;
        in.u16StepHiX = 4, in.u16StepHiY = 2, in.u16StepLoX = 10, in.u16StepLoY = 8;
        in.pu8Stats = stats.data();
        in.pu32Link = link;
        ASSERT_EQ(0, AWB_ProcessFrame(p, &in, &out));
    }
    // Reads the R gain through the ops table instead of from out. The getter fills three values,
    // so G and B need somewhere to go although they are dropped.
    uint32_t cur_r() {
        uint16_t r, g, b;
        ops().pAWB_GetApplyGain(p, &r, &g, &b);
        return r;
    }
};

TEST(AwbTables, ReciprocalsZonesAndRows) {
    // The table holds 25600 / n, cut to an integer: 25600 / 3 gives 8533 and 25600 / 255 gives
    // 100. Entry 0 repeats entry 1, so a G of 0 has a finite reciprocal.
    EXPECT_EQ(25600u, DivGTbl[0]);
    EXPECT_EQ(25600u, DivGTbl[1]);
    EXPECT_EQ(12800u, DivGTbl[2]);
    EXPECT_EQ(8533u, DivGTbl[3]);
    EXPECT_EQ(100u, DivGTbl[255]);
    // The zone edges are checked from both sides: x 14 is still zone 0 and 15 is zone 1; 112 is
    // zone 7 and 113 is zone 8, which also holds 127.
    EXPECT_EQ(0, MapX_Tbl[14]);
    EXPECT_EQ(1, MapX_Tbl[15]);
    EXPECT_EQ(7, MapX_Tbl[112]);
    EXPECT_EQ(8, MapX_Tbl[113]);
    EXPECT_EQ(8, MapX_Tbl[127]);
    EXPECT_EQ(8, MapY_Tbl[89]);
    // Each illuminant of the CT curve lies in its own area; 8,000-2,300 K
    // in the used areas 2-7.
    for (int a = 0; a < AWB_LIGHT_AREAS; ++a) {
        // Turns a gain into the ratio a grey block shows under that light, in hundredths: 1277 and
        // 2242 give x 80 and y 45.
        const int32_t x = 102400 / AwbCtCurve[a].u16RGain, y = 102400 / AwbCtCurve[a].u16BGain;
        // Checking every pair, not just a == b, also shows that no curve point falls into a second
        // area, so a light is never claimed twice.
        for (int b = 0; b < AWB_LIGHT_AREAS; ++b)
            EXPECT_EQ(a == b, AWB_InArea(&AwbLightAreaTotal[b], x, y) != 0) << "row " << a << " area " << b;
    }
    // The high-precision table: light areas on even entries, means between.
    EXPECT_EQ(0, std::memcmp(&AwbLightAreaHighPreTotal[6], &AwbLightAreaTotal[3], sizeof(AwbArea)));
    // Area n sits at entry 2n, so entry 7 lies between areas 3 and 4 and holds their integer mean.
    EXPECT_EQ((AwbLightAreaTotal[3].s32Pt[0] + AwbLightAreaTotal[4].s32Pt[0]) / 2, AwbLightAreaHighPreTotal[7].s32Pt[0]);
}

TEST(AwbTables, AreaMembershipIsInclusive) {
    // Corners are x, y pairs going round from top left: (30,104), (30,94), (42,94), (42,104). Top
    // means the larger y.
    const AwbArea rect{{30, 104, 30, 94, 42, 94, 42, 104}};
    const AwbArea slant{{30, 104, 20, 94, 52, 94, 42, 104}};  // edges lean outwards downwards
    struct Row {
        const AwbArea *a;
        int32_t x, y;
        int in;
    } rows[] = {
        {&rect, 30, 104, 1}, {&rect, 42, 94, 1}, {&rect, 36, 99, 1}, {&rect, 30, 99, 1}, {&rect, 42, 99, 1},
        {&rect, 29, 99, 0},  {&rect, 43, 99, 0}, {&rect, 36, 105, 0}, {&rect, 36, 93, 0},
        {&slant, 20, 94, 1}, {&slant, 19, 94, 0}, {&slant, 25, 99, 1}, {&slant, 24, 99, 0}, {&slant, 52, 94, 1},
        {&slant, 47, 99, 1}, {&slant, 48, 99, 0},
    };
    // For the slanted area at y 99, halfway down, the left edge has moved from 30 towards 20 and
    // stands at 25, and the right one from 42 towards 52 and stands at 47. So 25 and 47 are
    // inside, 24 and 48 outside.
    for (const Row &r : rows) EXPECT_EQ(r.in, AWB_InArea(r.a, r.x, r.y)) << r.x << "," << r.y;
}

// Corners of an IQ file anywhere in the 32-bit range: the edges are taken
// without overflow.
TEST(AwbTables, AreaMembershipWithExtremeCorners) {
    // Covers the whole 32-bit plane. Its sides are 2^32 - 1 long, which does not fit int32_t, and
    // the product of two such lengths does not fit a signed 64-bit value either.
    const AwbArea wide{{INT32_MIN, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MAX}};
    const AwbArea slant{{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX}};
    EXPECT_EQ(1, AWB_InArea(&wide, 0, 0));
    EXPECT_EQ(1, AWB_InArea(&wide, INT32_MAX, INT32_MIN));
    // The edges cross: at y 0 the left one is at x 0, the right one at -1.
    EXPECT_EQ(0, AWB_InArea(&slant, 0, 0));
    // With crossed edges no x can satisfy both: 0 is right of the right edge, and -1 is left of
    // the left one.
    EXPECT_EQ(0, AWB_InArea(&slant, -1, 0));
}

TEST(AwbTables, OutputGainsAndLightValue) {
    struct Row {
        uint32_t r, b;
        uint16_t R, G, B;
    } rows[] = {
        {900, 1500, 1024, 1163, 1703}, {773, 3261, 1024, 1354, 4311}, {1500, 900, 1703, 1163, 1024},
        {1277, 2242, 1277, 1024, 2242}, {900, 900, 1024, 1024, 1024}, {9000, 9000, 8191, 1024, 8191},
    };
    // 1024 is 1x, and no output may be below it. If one gain is lower, G goes up instead and the
    // other gain is scaled along: for 900 / 1500, G becomes 1163 and B 1500 x 1163 / 1024 = 1703.
    // Gains already at 1x or more pass unchanged up to the cap of 8191.
    for (const Row &r : rows) {
        uint16_t R, G, B;
        AWB_ApplyGainsPure(r.r, r.b, &R, &G, &B);
        EXPECT_EQ(r.R, R) << r.r << "," << r.b;
        EXPECT_EQ(r.G, G) << r.r << "," << r.b;
        EXPECT_EQ(r.B, B) << r.r << "," << r.b;
    }
    EXPECT_EQ(50u, AWB_LvX10(0));
    // Ten times the BV runs from -51.5 (-843776 / 16384) to 150.5 (2465792 / 16384). One unit past
    // either end the result is held at 200 or 0. Inside, BV 0 gives 50 and each BV adds 10.
    EXPECT_EQ(200u, AWB_LvX10(2465792 / 10 + 1));
    EXPECT_EQ(0u, AWB_LvX10(-843776 / 10 - 1));
    EXPECT_EQ(60u, AWB_LvX10(16384));
    EXPECT_EQ(41u, AWB_LvX10(-16384));  // -9.5 rounds towards zero
}

TEST(AwbEngine, StartsFromThe5000KRowOrTheCreationGains) {
    Engine def;
    // No frame has run yet: creation itself fills the output, gains and matrix alike.
    EXPECT_EQ(1277, def.out.u16R);
    EXPECT_EQ(2242, def.out.u16B);
    EXPECT_EQ(1024, def.out.au16Matrix[0]);
    Engine own(1500, 1024, 1800);
    EXPECT_EQ(1500, own.out.u16R);
    EXPECT_EQ(1800, own.out.u16B);
}

TEST(AwbEngine, FirstRunJumpsToTheLightThenFollowsAtItsSpeed) {
    Engine e;
    // 3000 K grey: R/G 1.325, B/G 0.314.
    e.run(grid(191, 144, 45));
    // A light with R below 1x is put out as R 1024 with G raised, which hides the R gain. It is
    // then recovered as 1024 x 1024 / G: 1048576 / 1354 is 774, close to the expected 773.
    EXPECT_NEAR(773, e.cur_r() == 1024 ? 1048576 / e.out.u16Gr : e.cur_r(), 8);
    EXPECT_EQ(1024, e.out.u16R);
    // The tolerance matches the one for R: 8 counts around 773 shift 1048576 / R by about 14.
    EXPECT_NEAR(1354, e.out.u16Gr, 14);
    EXPECT_EQ(3000, e.out.u16Ct);
    // Past the jump window a change of light is followed by speed% a run.
    for (int i = 0; i < 12; ++i) e.run(grid(191, 144, 45));
    std::vector<uint16_t> rs;
    for (int i = 0; i < 20; ++i) {
        e.run(grid(96, 144, 79));  // 6500 K
        rs.push_back(e.out.u16R);
    }
    // The new light needs more R than the old one, so each run may only raise it or leave it: a
    // step back would mean overshoot or oscillation.
    for (size_t i = 1; i < rs.size(); ++i) EXPECT_GE(rs[i], rs[i - 1]);
    // A grey of 96 / 144 needs R 1024 x 144 / 96 = 1536; after twenty runs the gain must be within
    // 40 of 1530.
    EXPECT_NEAR(1530, rs.back(), 40);
}

TEST(AwbEngine, SpeedHundredJumps) {
    Engine e;
    // Uses up the jump window first. Otherwise the single run after the change of light could
    // arrive by that window and prove nothing about speed 100.
    for (int i = 0; i < 12; ++i) e.run(grid(191, 144, 45));
    ASSERT_EQ(0, e.ops().pAWB_SetSpeed(e.p, 100));
    e.run(grid(96, 144, 79));
    EXPECT_NEAR(1530, e.out.u16R, 20);
}

TEST(AwbEngine, ClippedDarkAndPureColourBlocksKeepTheGains) {
    // Every block at the upper or the lower bound, or saturated green:
    // nothing in a light area, the gains stay.
    for (auto g : {grid(224, 144, 60), grid(96, 144, 4), grid(20, 200, 20)}) {
        // A new engine for each grid, so the gains compared below are the start values 1277 / 2242
        // and not what an earlier grid left behind.
        Engine e;
        e.run(g);
        EXPECT_EQ(1277, e.out.u16R);
        EXPECT_EQ(2242, e.out.u16B);
    }
    // Half the blocks clipped: the estimate is that of the other half.
    Engine half, whole;
    std::vector<uint8_t> s = grid(191, 144, 45);
    // 230 is above the upper bound of 224. The blocks are neutral, so if they counted they would
    // pull the estimate away from 3000 K, and the exact comparison below would fail.
    for (size_t i = 0; i < AWB_BLOCKS / 2; ++i) s[3 * i] = 230, s[3 * i + 1] = 230, s[3 * i + 2] = 230;
    half.run(s);
    whole.run(grid(191, 144, 45));
    EXPECT_EQ(whole.out.u16R, half.out.u16R);
    EXPECT_EQ(whole.out.u16Gr, half.out.u16Gr);
    EXPECT_EQ(whole.out.u16B, half.out.u16B);
}

TEST(AwbEngine, RunWordZeroAndLockFreeze) {
    Engine e;
    // The engine is handed a pointer to this array with each frame, so writing the word here is
    // enough to stop the estimate. The frame call itself must still return 0.
    e.link[AWB_LINK_RUN] = 0;
    e.run(grid(191, 144, 45));
    EXPECT_EQ(1277, e.out.u16R);
    e.link[AWB_LINK_RUN] = 1;
    ASSERT_EQ(0, e.ops().pAWB_SetLock(e.p, 1));
    e.run(grid(191, 144, 45));
    EXPECT_EQ(1277, e.out.u16R);
    ASSERT_EQ(0, e.ops().pAWB_SetLock(e.p, 0));
    // The run right after unlocking is not checked; the gains are expected to have reached the
    // 3000 K light by the one after it.
    e.run(grid(191, 144, 45));  // resume
    e.run(grid(191, 144, 45));
    EXPECT_EQ(1024, e.out.u16R);
}

TEST(AwbEngine, HugeZoneWeightsDoNotOverflowTheSums) {
    Engine e;
    uint32_t w[AWB_ZONES];
    // Equal weights, however large, cancel out of a weighted mean, so the result must be that of
    // the first run with default weights. A 32-bit sum would wrap at the second block.
    for (uint32_t &v : w) v = 0xFFFFFFFFu;
    ASSERT_EQ(0, e.ops().pAWB_SetZoneWeight(e.p, w));
    e.run(grid(191, 144, 45));
    EXPECT_EQ(1024, e.out.u16R);
    EXPECT_NEAR(1354, e.out.u16Gr, 14);
}

TEST(AwbMethods, SettersAcceptAndRefuse) {
    Engine e;
    AwbOpsTable &o = e.ops();
    // The setters are called while the table is being initialised, in row order on one engine.
    // Later rows and the reads below therefore see what the accepted calls before them left.
    struct Row {
        const char *what;
        int32_t got, want;
    } rows[] = {
        {"speed 0", o.pAWB_SetSpeed(e.p, 0), -1},
        {"speed 101", o.pAWB_SetSpeed(e.p, 101), -1},
        {"speed 100", o.pAWB_SetSpeed(e.p, 100), 0},
        {"mode 11", o.pAWB_SetControlMode(e.p, 11), -1},
        {"mode 10", o.pAWB_SetControlMode(e.p, 10), 0},
        {"alg 4", o.pAWB_SetAlgType(e.p, 4), -1},
        {"alg 3", o.pAWB_SetAlgType(e.p, 3), 0},
        {"ct limits reversed", o.pAWB_SetCtLimit(e.p, 1000, 2000, 3000, 500), -1},
        {"ct limits limited", o.pAWB_SetCtLimit(e.p, 9000, 100, 9000, 100), 0},
        {"lv step 18", o.pAWB_SetLvColorTempWeight(e.p, 18, nullptr), -1},
        {"prefer B lv 18", o.pAWB_GetPreferBRatio(e.p, 18, nullptr), -1},
        {"ct weight below 1000 K", o.pAWB_SetCtWeight(e.p, 900, 3, 50), -1},
        {"ct weight 3000 K", o.pAWB_SetCtWeight(e.p, 3000, 3, 50), 0},
        {"user enable 2", o.pAWB_SetUserAreaEnable(e.p, 2), -1},
        {"output gain 8192", o.pAWB_SetOutputGain(e.p, 8192, 1024, 1024, 1024), -1},
    };
    for (const Row &r : rows) EXPECT_EQ(r.want, r.got) << r.what;
    uint16_t w = 0;
    EXPECT_EQ(-1, o.pAWB_GetCtWeight(e.p, 999, 0, &w));
    // Reads back the 50 that the "ct weight 3000 K" row stored for the same temperature and index.
    EXPECT_EQ(0, o.pAWB_GetCtWeight(e.p, 3000, 3, &w));
    EXPECT_EQ(50, w);
    uint16_t lim[4];
    o.pAWB_GetCtLimit(e.p, lim);
    // The limits come as upper, then lower: 9000 was cut to 8191 and 100 raised to 256. The
    // reversed set, with its upper 1000 below its lower 2000, was refused instead of being
    // swapped.
    EXPECT_EQ(8191, lim[0]);
    EXPECT_EQ(256, lim[1]);
}

TEST(AwbMethods, UserAndLightAreas) {
    Engine e;
    AwbOpsTable &o = e.ops();
    AwbUserAreaRec u{};
    u.u32Enable = 1;
    u.astArea[0] = {1024, 1024, 0, 4, 0, 100};
    u.astArea[1] = {1024, 1024, 0, 33, 0, 100};  // above the size limit
    u.astArea[2] = {100, 1024, 0, 4, 0, 100};    // gain below 256
    // The call succeeds although two of the areas are unusable: those are switched off one by one
    // through u8Off, and the good one stays on.
    ASSERT_EQ(0, o.pAWB_SetUserArea(e.p, &u));
    AwbUserAreaRec back{};
    o.pAWB_GetUserArea(e.p, &back);
    EXPECT_EQ(0, back.astArea[0].u8Off);
    EXPECT_EQ(1, back.astArea[1].u8Off);
    EXPECT_EQ(1, back.astArea[2].u8Off);
    AwbLightAreaRec la;
    ASSERT_EQ(0, o.pAWB_GetLightArea(e.p, &la));
    EXPECT_EQ(2, la.u16First);
    EXPECT_EQ(7, la.u16Last);
    // Each bad record starts again from the one just read, so it breaks a single rule and the
    // refusal can only come from that rule. Here the first used area, 8, lies past the last, 7.
    AwbLightAreaRec bad = la;
    bad.u16First = 8;
    EXPECT_EQ(-1, o.pAWB_SetLightArea(e.p, &bad));
    bad = la;
    bad.au16Rect[4][2] = 0;
    EXPECT_EQ(-1, o.pAWB_SetLightArea(e.p, &bad));
    bad = la;
    bad.au16Rect[5][0] = 10;  // out of order
    EXPECT_EQ(-1, o.pAWB_SetLightArea(e.p, &bad));
    AwbLightAreaRec moved = la;
    // A shift of 2 keeps the order between neighbouring areas, so the record is accepted and must
    // read back byte for byte.
    moved.au16Rect[3][0] += 2;
    ASSERT_EQ(0, o.pAWB_SetLightArea(e.p, &moved));
    AwbLightAreaRec got;
    o.pAWB_GetLightArea(e.p, &got);
    EXPECT_EQ(0, std::memcmp(&moved, &got, sizeof got));
}

TEST(AwbMethods, UnitCalibrationRefusesWhatHasNoRatio) {
    Engine e;
    AwbOpsTable &o = e.ops();
    struct Row {
        const char *what;
        uint32_t type;
        // Four R, B gain pairs, two to each half. In the last two rows the first half begins with
        // 1277, 2242, the gains of the 5000 K start.
        uint16_t v[8];
        int32_t want;
    } rows[] = {
        {"zero gain", 1, {0, 2000, 1000, 2500, 1300, 2000, 1000, 2500}, -1},
        {"unordered type 2", 2, {1000, 2000, 1300, 2500, 1300, 2000, 1000, 2500}, -1},
        {"golden points of one ratio", 2, {1301, 2000, 1300, 2001, 1301, 2000, 1300, 2001}, -1},
        {"one golden point", 2, {1300, 2000, 1300, 2000, 1300, 2000, 1300, 2000}, 0},
        {"offset type 1", 1, {1277, 2242, 773, 3261, 1300, 2200, 780, 3200}, 0},
        {"scaled type 2", 2, {1277, 2242, 773, 3261, 1300, 2200, 780, 3200}, 0},
    };
    // All records go to the same engine in turn. Two points that differ but share a ratio are
    // refused, as 1301 / 2000 and 1300 / 2001 are both about 0.65; two identical points count as
    // one and are accepted.
    for (const Row &r : rows) {
        AwbUnitCali c{};
        c.u32Type = r.type;
        std::memcpy(c.au16Val, r.v, sizeof r.v);
        EXPECT_EQ(r.want, o.pAWB_ApplyUnitCalibration(e.p, &c)) << r.what;
    }
    AwbLightAreaRec cali, light;
    o.pAWB_GetCaliLightArea(e.p, &cali);
    o.pAWB_GetLightArea(e.p, &light);
    // After the last accepted calibration the calibrated areas and the areas in use must be the
    // same bytes.
    EXPECT_EQ(0, std::memcmp(&cali, &light, sizeof cali));
}

// An IQ store with the default profile's AWB items, then one changed.
struct Iq {
    DbgItemsStore *store = nullptr;
    Iq() {
        DbgItems_CreateStore(&store);
        DbgItems_SetItem(store, 215, AwbSpecialArea);
        DbgItems_SetItem(store, 216, AwbLightAreaTotal);
        uint16_t ct[AWB_LIGHT_AREAS];
        // The item wants bare temperatures, while the curve rows also carry gains, so the column
        // is copied out.
        for (int a = 0; a < AWB_LIGHT_AREAS; ++a) ct[a] = AwbCtCurve[a].u16Ct;
        DbgItems_SetItem(store, 217, ct);
        DbgItems_SetItem(store, 218, AwbLvWeight);
        DbgItems_SetItem(store, 220, AwbPreferenceRGain);
        DbgItems_SetItem(store, 221, AwbPreferenceBGain);
        DbgItems_SetItem(store, 222, AwbLightGain);
        const uint8_t first = 2, last = 7;
        DbgItems_SetItem(store, 224, &first);
        DbgItems_SetItem(store, 225, &last);
        // Values for items 226 to 232 in that order, one 16-bit number each.
        const uint16_t v[] = {224, 4, 20, 20, 40, 64, 32};
        for (uint32_t i = 0; i < 7; ++i) DbgItems_SetItem(store, 226 + i, &v[i]);
    }
    ~Iq() { DbgItems_DestroyStore(&store); }
};

// Light-area corners at the ends of the 32-bit range: the engine builds
// its finer areas and walks frames without overflow.
TEST(AwbIq, CornersAtTheEndsOfTheRangeRunWithoutOverflow) {
    // Declared before the engine, so it is destroyed after it and the store outlives its user.
    Iq iq;
    AwbArea areas[AWB_LIGHT_AREAS];
    // Every third number is the minimum and the rest the maximum. As eight is no multiple of
    // three, the pattern shifts from one area to the next and mixes the extremes in different
    // corners.
    for (uint32_t a = 0; a < AWB_LIGHT_AREAS; ++a)
        for (int j = 0; j < 8; ++j) areas[a].s32Pt[j] = (a * 8 + j) % 3 ? INT32_MAX : INT32_MIN;
    DbgItems_SetItem(iq.store, 216, areas);
    Engine e(1024, 1024, 1024, iq.store);
    ASSERT_NE(nullptr, e.p);
    std::vector<uint8_t> stats(AWB_STATS_SIZE);
    // Bytes run from 40 to 189, inside the bounds 4 and 224, so neither bound drops a block.
    for (size_t i = 0; i < stats.size(); ++i) stats[i] = static_cast<uint8_t>(40 + i % 150);
    for (int f = 0; f < 3; ++f) e.run(stats);
    EXPECT_GE(e.out.u16R, 1024);
}

TEST(AwbIq, ZeroAreaKeepsItsRowAndUnboundedIndexesAreRefused) {
    Iq iq;
    AwbArea areas[AWB_LIGHT_AREAS];
    std::memcpy(areas, AwbLightAreaTotal, sizeof areas);
    std::memset(&areas[4], 0, sizeof areas[4]);
    DbgItems_SetItem(iq.store, 216, areas);
    // Only last is out of range, and 3 is accepted as first further down. Still the engine must
    // fall back to 2 and 7: the pair is taken or refused as a whole.
    const uint8_t first = 3, last = 12;
    DbgItems_SetItem(iq.store, 224, &first);
    DbgItems_SetItem(iq.store, 225, &last);
    Engine e(1024, 1024, 1024, iq.store);
    ASSERT_NE(nullptr, e.p);
    // The 5000 K row kept its gains: the start is still 1277 / 2242.
    EXPECT_EQ(1277, e.out.u16R);
    EXPECT_EQ(2242, e.out.u16B);
    AwbLightAreaRec la;
    e.ops().pAWB_GetLightArea(e.p, &la);
    EXPECT_EQ(2, la.u16First);
    EXPECT_EQ(7, la.u16Last);
    // A good used range is taken.
    const uint8_t f2 = 3, l2 = 6;
    // The store is changed while the first engine still exists; the new range is looked for in a
    // second engine created afterwards.
    DbgItems_SetItem(iq.store, 224, &f2);
    DbgItems_SetItem(iq.store, 225, &l2);
    Engine e2(1024, 1024, 1024, iq.store);
    e2.ops().pAWB_GetLightArea(e2.p, &la);
    EXPECT_EQ(3, la.u16First);
    EXPECT_EQ(6, la.u16Last);
}

}  // namespace
