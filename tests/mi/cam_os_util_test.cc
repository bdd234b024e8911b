// The OS wrapper's utilities against tables and independent references:
// sleep rounding, time differences, 64-bit division, id maps, the list
// sort (against std::stable_sort) and the hex dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "board/board.h"
#include "cam_os_wrapper.h"

namespace {

// A clock whose sleeps only record what was asked.
std::mutex g_sleep_mu;
// The sleep hook below captures nothing, so what it records has to live at namespace scope.
std::vector<uint64_t> g_sleeps;

TEST(CamOsUtil, SleepRoundsUpToTenMilliseconds) {
    board_clock_ops ops{};
    ops.sleep_ns = [](void *, uint64_t ns) {
        std::lock_guard<std::mutex> lk(g_sleep_mu);
        g_sleeps.push_back(ns);
    };
    board_set_clock(&ops);
    // Requests go up to the next multiple of 10 ms, so 11 becomes 20 while 10 stays 10. A request
    // of 0 still reaches the hook once, with 0 ns.
    const struct {
        uint32_t ms;
        uint64_t slept_ms;
    } rows[] = {{0, 0}, {1, 10}, {9, 10}, {10, 10}, {11, 20}, {95, 100}, {1000, 1000}};
    for (const auto &r : rows) {
        g_sleeps.clear();
        CamOsMsSleep(r.ms);
        ASSERT_EQ(1u, g_sleeps.size());
        EXPECT_EQ(r.slept_ms * 1000000u, g_sleeps[0]) << r.ms;
    }
    board_set_clock(nullptr);
}

TEST(CamOsUtil, TimeDifferences) {
    // The difference is b minus a. Row one runs from 1.9 s to 3.1 s: 1200 ms, yet 2 in seconds,
    // because that unit subtracts the second fields alone (3 - 1). Row three is -1998 ns, which
    // truncates toward zero to -1 us. The last row shows seconds above the signed 32-bit range and
    // a nanosecond result that still fits int64_t.
    const struct {
        CamOsTimespec a, b;
        int64_t sec, ms, us, ns;
    } rows[] = {
        {{1, 900000000}, {3, 100000000}, 2, 1200, 1200000, 1200000000},
        {{3, 100000000}, {1, 900000000}, -2, -1200, -1200000, -1200000000},
        {{5, 1999}, {5, 1}, 0, 0, -1, -1998},
        {{0, 0}, {4000000000u, 0}, 4000000000, 4000000000000, 4000000000000000, 4000000000000000000},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(r.sec, CamOsTimeDiff(&r.a, &r.b, CAM_OS_TIME_DIFF_SEC));
        EXPECT_EQ(r.ms, CamOsTimeDiff(&r.a, &r.b, CAM_OS_TIME_DIFF_MS));
        EXPECT_EQ(r.us, CamOsTimeDiff(&r.a, &r.b, CAM_OS_TIME_DIFF_US));
        EXPECT_EQ(r.ns, CamOsTimeDiff(&r.a, &r.b, CAM_OS_TIME_DIFF_NS));
    }
    CamOsTimespec t{};
    EXPECT_EQ(0, CamOsTimeDiff(nullptr, &t, CAM_OS_TIME_DIFF_MS));
    EXPECT_EQ(0, CamOsTimeDiff(&t, &t, static_cast<CamOsTimeDiffUnit>(7)));
}

TEST(CamOsUtil, ClocksFollowTheBoard) {
    board_clock_ops ops{};
    ops.monotonic_ns = [](void *) -> uint64_t { return 12ull * 1000000000ull + 345; };
    ops.wall_ns = [](void *) -> uint64_t { return 1700000000ull * 1000000000ull + 123456789ull; };
    board_set_clock(&ops);
    CamOsTimespec t{};
    CamOsGetMonotonicTime(&t);
    EXPECT_EQ(12u, t.nSec);
    EXPECT_EQ(345u, t.nNanoSec);
    CamOsGetTimeOfDay(&t);
    EXPECT_EQ(1700000000u, t.nSec);
    EXPECT_EQ(123456000u, t.nNanoSec);  // microseconds x 1000
    CamOsGetTimeOfDay(nullptr);
    // The fake monotonic clock answers the same time for ever, so it comes off before the delays,
    // which need a clock that moves.
    board_set_clock(nullptr);
    // Busy delays on the real clock: at least what was asked.
    EXPECT_GE(CamOsUsDelay(200), 200u);
    EXPECT_GE(CamOsMsDelay(2), 2u);
}

TEST(CamOsUtil, Division) {
    // Quotients truncate toward zero and the remainder takes the sign of the dividend: -7 / 2 is
    // -3, rest -1. Dividing by 0 gives quotient 0 and the dividend as rest. INT64_MIN / -1 has no
    // int64_t result and is answered the same way, so n = q * d + r holds in every row.
    const struct {
        int64_t n, d, q, r;
    } s_rows[] = {
        {-7, 2, -3, -1}, {7, -2, -3, 1}, {7, 2, 3, 1}, {INT64_MAX, 1, INT64_MAX, 0},
        {INT64_MIN, 2, INT64_MIN / 2, 0}, {5, 0, 0, 5}, {INT64_MIN, -1, 0, INT64_MIN},
    };
    testing::internal::CaptureStderr();
    for (const auto &r : s_rows) {
        // Preset to a value no row expects, so a remainder left unwritten shows up, also where the
        // division is refused.
        int64_t rem = 123;
        EXPECT_EQ(r.q, CamOsMathDivS64(r.n, r.d, &rem)) << r.n << "/" << r.d;
        EXPECT_EQ(r.r, rem);
    }
    const struct {
        uint64_t n, d, q, r;
    } u_rows[] = {{7, 2, 3, 1}, {UINT64_MAX, 10, UINT64_MAX / 10, 5}, {9, 0, 0, 9}};
    for (const auto &r : u_rows) {
        uint64_t rem = 123;
        EXPECT_EQ(r.q, CamOsMathDivU64(r.n, r.d, &rem));
        EXPECT_EQ(r.r, rem);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("CamOsMathDivS64 divide 5 by 0 refused\n"));
    EXPECT_NE(std::string::npos, err.find("CamOsMathDivU64 divide 9 by 0 refused\n"));
}

TEST(CamOsUtil, IdMap) {
    CamOsIdr map{};
    // A null map is refused with -2, unlike the -1 of a failed allocation.
    ASSERT_EQ(-2, CamOsIdMapInit(nullptr, 0));
    ASSERT_EQ(0, CamOsIdMapInit(&map, 0));
    // A count of 0 selects the default size, so valid ids run from 0 to 16383.
    EXPECT_EQ(16384u, map.nEntryNum);
    int a = 1, b = 2, c = 3;
    // The search starts at the third argument and takes the first free id; an end of 0 sets no
    // upper limit. With 5 taken, the same request then yields 6.
    EXPECT_EQ(5, CamOsIdMapAlloc(&map, &a, 5, 0));
    EXPECT_EQ(6, CamOsIdMapAlloc(&map, &b, 5, 0));
    EXPECT_EQ(&a, CamOsIdMapFind(&map, 5));
    EXPECT_EQ(nullptr, CamOsIdMapFind(&map, 7));
    EXPECT_EQ(nullptr, CamOsIdMapFind(&map, -1));
    EXPECT_EQ(nullptr, CamOsIdMapFind(&map, 16384));
    EXPECT_EQ(-1, CamOsIdMapAlloc(&map, &c, 5, 6));  // 7 lies beyond the end
    EXPECT_EQ(-1, CamOsIdMapAlloc(&map, nullptr, 0, 0));
    CamOsIdMapRemove(&map, 5);
    EXPECT_EQ(nullptr, CamOsIdMapFind(&map, 5));
    // The end is inclusive and a removed id is free again: in 5..6 only 6 is still taken.
    EXPECT_EQ(5, CamOsIdMapAlloc(&map, &c, 5, 6));
    CamOsIdMapRemove(&map, 99999);  // out of range: nothing happens
    CamOsIdMapDeinit(&map);

    // A small map fills up, words and the bits beyond the count included,
    // and agrees with a set as reference.
    ASSERT_EQ(0, CamOsIdMapInit(&map, 40));
    std::set<int> used;
    // The lowest free id comes first, so round i must get id i. Since 40 is no multiple of 32 or
    // 64, a bitmap's last word has spare bits that must not be handed out.
    for (int i = 0; i < 40; ++i) {
        int id = CamOsIdMapAlloc(&map, &a, 0, 0);
        EXPECT_EQ(i, id);
        used.insert(id);
    }
    EXPECT_EQ(-1, CamOsIdMapAlloc(&map, &a, 0, 0));
    EXPECT_EQ(-1, CamOsIdMapAlloc(&map, &a, 0, 100));
    CamOsIdMapRemove(&map, 33);
    // The only free id is found from a start below it, and an end past the map's 40 entries does
    // no harm.
    EXPECT_EQ(33, CamOsIdMapAlloc(&map, &b, 10, 100));
    CamOsIdMapDeinit(&map);
}

// node has to stay the first member: the comparator and the checks cast a list node's address
// straight to Item. order keeps the insertion position, which the comparator ignores, so it
// reveals whether equal keys kept their sequence.
struct Item {
    CamOsListHead node;
    int key;
    int order;
};

int compare_items(void *priv, CamOsListHead *a, CamOsListHead *b) {
    ++*static_cast<int *>(priv);
    const Item *x = reinterpret_cast<const Item *>(a);
    const Item *y = reinterpret_cast<const Item *>(b);
    // Keys stay between 0 and 5999 here, so the subtraction cannot overflow.
    return x->key - y->key;  // equal elements compare equal, also a with itself
}

TEST(CamOsUtil, ListSortMatchesStableSort) {
    std::mt19937 rng(1234);
    for (int n : {0, 1, 2, 3, 17, 256, 300, 1000, 5000}) {
        SCOPED_TRACE(n);
        // Sized once and never grown, because the list links point into its elements.
        std::vector<Item> items(static_cast<size_t>(n));
        // An empty circular list is a head linked to itself.
        CamOsListHead head{&head, &head};
        for (int i = 0; i < n; ++i) {
            // Few distinct keys make many equal elements; a sorted tail
            // makes a long final run.
            items[i].key = i > n / 2 ? 1000 + i : static_cast<int>(rng() % 20);
            items[i].order = i;
            CamOsListHead *node = &items[i].node;
            node->pPrev = head.pPrev;
            node->pNext = &head;
            // The old tail is reached through head.pPrev, so this must come before head.pPrev
            // moves to the new node. In an empty list the old tail is the head itself, which sets
            // head.pNext.
            head.pPrev->pNext = node;
            head.pPrev = node;
        }
        std::vector<Item> expect = items;
        std::stable_sort(expect.begin(), expect.end(), [](const Item &a, const Item &b) { return a.key < b.key; });
        int calls = 0;
        CamOsListSort(&calls, &head, compare_items);
        std::vector<std::pair<int, int>> got;
        const CamOsListHead *prev = &head;
        for (CamOsListHead *p = head.pNext; p != &head; p = p->pNext) {
            EXPECT_EQ(prev, p->pPrev);  // back links rebuilt
            prev = p;
            const Item *it = reinterpret_cast<const Item *>(p);
            got.emplace_back(it->key, it->order);
            // Stops at n + 1 entries, so wrongly joined links that never lead back to the head
            // fail the size check below instead of looping for ever.
            if (got.size() > static_cast<size_t>(n)) break;
        }
        EXPECT_EQ(prev, head.pPrev);
        ASSERT_EQ(static_cast<size_t>(n), got.size());
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(expect[i].key, got[i].first);
            EXPECT_EQ(expect[i].order, got[i].second);
        }
    }
}

TEST(CamOsUtil, HexdumpLayout) {
    // Alignment fixes the layout: the 19 bytes from buf + 3 fill columns 3 to 15 of one row and 0
    // to 5 of the next.
    alignas(16) unsigned char buf[48];
    for (int i = 0; i < 48; ++i) buf[i] = static_cast<unsigned char>(0x41 + i);
    // Replaces the 'T' (0x54) with an unprintable byte, which the text column shows as a dot.
    buf[16 + 3] = 0x01;
    testing::internal::CaptureStderr();
    CamOsHexdump(buf + 3, 19);
    std::string got = testing::internal::GetCapturedStderr();
    char row0[16], row1[16];
    snprintf(row0, sizeof row0, "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(buf)));
    snprintf(row1, sizeof row1, "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(buf + 16)));
    std::string expect = "\nOffset(h)  00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F\n"
                         "-----------------------------------------------------------\n";
    expect += std::string(row0) + "           44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50   |   DEFGHIJKLMNOP|\n";
    // Ten empty cells of three characters plus the extra gap between the halves make 31 blanks.
    expect += std::string(row1) + "  51 52 53 01 55 56 " + std::string(31, ' ') + "  |QRS.UV          |\n";
    expect += "\n";
    EXPECT_EQ(expect, got);
    testing::internal::CaptureStderr();
    CamOsHexdump(buf, 0);
    EXPECT_EQ("\nOffset(h)  00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F\n"
              "-----------------------------------------------------------\n\n",
              testing::internal::GetCapturedStderr());
}

TEST(CamOsUtil, TextAndVersion) {
    EXPECT_STREQ("v1.0.25", CamOsVersion());
    char buf[8];
    // The result is the full length of the text, 11, though only seven characters and the
    // terminator fit.
    EXPECT_EQ(11, CamOsSnprintf(buf, sizeof buf, "%s", "hello world"));
    EXPECT_STREQ("hello w", buf);
    EXPECT_EQ(-42, CamOsStrtol("-42", nullptr, 10));
    EXPECT_EQ(255u, CamOsStrtoul("ff", nullptr, 16));
    EXPECT_EQ(1ull << 40, CamOsStrtoull("1099511627776", nullptr, 10));
    testing::internal::CaptureStderr();
    EXPECT_EQ(5, CamOsPrintf("a%db\n", 12));
    EXPECT_EQ("a12b\n", testing::internal::GetCapturedStderr());
    void *p = CamOsMemCalloc(4, 8);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, static_cast<char *>(p)[31]);
    p = CamOsMemRealloc(p, 64);
    // Four bytes take the terminator along, which the string comparison of out relies on.
    EXPECT_EQ(0, CamOsMemCopyIn(p, "abc", 4));
    char out[4];
    EXPECT_EQ(0, CamOsMemCopyOut(out, p, 4));
    EXPECT_STREQ("abc", out);
    CamOsMemRelease(p);
    CamOsMemRelease(nullptr);
}

TEST(CamOsUtilDeath, PanicPrintsAndStops) {
    // This style runs the test binary anew for the child instead of only forking, which matters
    // when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(CamOsPanic("bad state"), "CamOsPanic: bad state");
}

}  // namespace
