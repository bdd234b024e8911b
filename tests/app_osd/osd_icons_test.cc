// Status icons on the simulated overlay regions: which regions exist and
// where they are attached, lock and gate excluding each other, blinking and
// time-out through the countdown ticks, the transparent colour, rollback
// when a region call or a load fails, and show/hide from several threads.
#include "app_osd.h"
#include "app_time_task.h"
#include "board/board_simdev.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace {

// Asks the region module itself rather than the app's own record of shown icons, so a region left
// behind by a failed show or hide is noticed.
bool region_exists(MI_RGN_HANDLE h) {
    MI_RGN_Attr a{};
    return MI_RGN_GetAttr(h, &a) == MI_SUCCESS;
}

// The display attribute of a region on VPE channel 0's port, or bShow 0xFF
// when it is not attached there.
MI_RGN_ChnPortParam attached_at(MI_RGN_HANDLE h, uint32_t port) {
    MI_ChnPort p{0, 0, 0, port};
    MI_RGN_ChnPortParam d{};
    // 0xFF can never pass for the 1 that expect_item wants, so a region that is missing or
    // attached elsewhere fails the check without a separate status.
    if (MI_RGN_GetDisplayAttr(h, &p, &d) != MI_SUCCESS) d.bShow = 0xFF;
    return d;
}

// Shown exactly when both regions exist, attached where the table says.
void expect_item(int item, bool shown) {
    const OsdBitmapItem &it = g_osd_bitmap_items[item];
    EXPECT_EQ(shown ? 1 : 0, OsdItemShown(item)) << item;
    // Item n owns two handles: 2n for the large region on port 0 and 2n + 1 for the small one on
    // port 1. The lock's are 0 and 1, the handles RedIsTransparent reads.
    EXPECT_EQ(shown, region_exists(2 * item)) << item;
    EXPECT_EQ(shown, region_exists(2 * item + 1)) << item;
    if (!shown) return;
    MI_RGN_ChnPortParam l = attached_at(2 * item, 0), s = attached_at(2 * item + 1, 1);
    EXPECT_EQ(1u, l.bShow);
    EXPECT_EQ(it.x_large, l.u32X);
    EXPECT_EQ(it.y_large, l.u32Y);
    EXPECT_EQ(100u, l.u32Layer);
    EXPECT_EQ(1u, s.bShow);
    EXPECT_EQ(it.x_small, s.u32X);
    EXPECT_EQ(it.y_small, s.u32Y);
    EXPECT_EQ(0xFFu, attached_at(2 * item, 1).bShow) << "large region only on the main path";
}

// Every test starts with a reset simulated board, stopped countdowns and an initialised overlay.
class OsdIcons : public ::testing::Test {
protected:
    void SetUp() override {
        board_simdev_reset();
        // The countdowns are globals that outlive a test; a count still running from an earlier
        // one could blink or hide an icon in the next.
        for (auto &c : g_osd_item_countdown) {
            c.refresh.store(TT_STOPPED);
            c.display.store(TT_STOPPED);
        }
        ASSERT_EQ(0, OsdInit());
    }
    void TearDown() override {
        // Icons go while the overlay is still initialised. Items that are already hidden cost
        // nothing, since hiding them is no error.
        for (int i = 0; i < OSD_ITEM_COUNT; ++i) HideBitmapItem(i);
        OsdDeinit();
        board_simdev_reset();
    }
    // Runs both countdown steps once per tick in the calling thread, so no real time passes and
    // limits are exact to one tick.
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            TimeTaskTick();
            TimeTaskExpired();
        }
    }
    // Holds the bitmaps and fonts under /customer. Tests remove and overwrite them, and a new root
    // for each test keeps such changes from reaching the next.
    kova_test::TempBoardRoot root_;
};

TEST_F(OsdIcons, LockAndGateExcludeEachOtherOthersCoexist) {
    // These three are shown first so that the swaps of lock and gate below can be seen to leave
    // them alone.
    ASSERT_EQ(0, ShowBitmapItem(OSD_ITEM_LINE_BUSY, 0, 0));
    ASSERT_EQ(0, ShowBitmapItem(OSD_ITEM_TALK, 0, 0));
    ASSERT_EQ(0, ShowBitmapItem(OSD_ITEM_LOCAL, 0, 0));
    ASSERT_EQ(0, ShowBitmapItem(OSD_ITEM_LOCK, 30, 300));
    expect_item(OSD_ITEM_LOCK, true);
    // The third argument of the show becomes the blink count and the fourth the display count,
    // both in ticks. No tick runs in this test, so the 30 is still untouched.
    EXPECT_EQ(30, g_osd_item_countdown[OSD_ITEM_LOCK].refresh.load());

    ASSERT_EQ(0, ShowBitmapItem(OSD_ITEM_GATE, 0, 100));
    expect_item(OSD_ITEM_LOCK, false);
    expect_item(OSD_ITEM_GATE, true);
    // Both counts of the displaced lock must stop; a blink count left running could bring the lock
    // back beside the gate.
    EXPECT_EQ(TT_STOPPED, g_osd_item_countdown[OSD_ITEM_LOCK].refresh.load());
    EXPECT_EQ(TT_STOPPED, g_osd_item_countdown[OSD_ITEM_LOCK].display.load());
    EXPECT_EQ(uint32_t(OSD_ITEM_GATE), g_osd_last_item);

    ASSERT_EQ(0, ShowBitmapItem(OSD_ITEM_LOCK, 0, 0));
    expect_item(OSD_ITEM_GATE, false);
    expect_item(OSD_ITEM_LOCK, true);
    // The gate was shown with a display count of 100, so this proves that the exclusion stops
    // counts in the other direction too.
    EXPECT_EQ(TT_STOPPED, g_osd_item_countdown[OSD_ITEM_GATE].display.load());
    for (int i : {OSD_ITEM_LINE_BUSY, OSD_ITEM_TALK, OSD_ITEM_LOCAL}) expect_item(i, true);

    // A second show changes nothing; a hide of a hidden item is no error.
    EXPECT_EQ(0, ShowBitmapItem(OSD_ITEM_LOCK, 0, 0));
    expect_item(OSD_ITEM_LOCK, true);
    EXPECT_EQ(0, HideBitmapItem(OSD_ITEM_LOCK));
    EXPECT_EQ(0, HideBitmapItem(OSD_ITEM_LOCK));
    expect_item(OSD_ITEM_LOCK, false);
    // An index outside the table is refused on either side, unlike the hide of a hidden item
    // above, which returns 0.
    EXPECT_EQ(-1, ShowBitmapItem(5, 0, 0));
    EXPECT_EQ(-1, HideBitmapItem(-1));
}

TEST_F(OsdIcons, BlinksHalfASecondAndTimesOut) {
    // Blinking for 2 s: 0.5 s on, 0.5 s off.
    ASSERT_EQ(0, ShowBitmapItem(OSD_ITEM_TALK, TT_ICON_BLINK_TICKS, 200));
    std::vector<int> states;
    for (int step = 0; step < 5; ++step) {
        ticks(TT_ICON_BLINK_TICKS);
        states.push_back(OsdItemShown(OSD_ITEM_TALK));
    }
    // Samples fall after 50, 100, 150, 200 and 250 ticks. At 200 the blink would turn the icon on
    // again just as its time ends, and the time-out wins; the fifth sample shows that no later
    // blink revives it.
    EXPECT_EQ((std::vector<int>{0, 1, 0, 0, 0}), states);  // hidden for good at 2 s
    expect_item(OSD_ITEM_TALK, false);
    EXPECT_EQ(TT_STOPPED, g_osd_item_countdown[OSD_ITEM_TALK].refresh.load());
    EXPECT_EQ(TT_STOPPED, g_osd_item_countdown[OSD_ITEM_TALK].display.load());

    // Display only: stays 2 s without blinking.
    ASSERT_EQ(0, ShowBitmapItem(OSD_ITEM_LINE_BUSY, 0, 200));
    // One tick short of the limit the icon must still be there; the single tick after it takes it
    // away.
    ticks(199);
    expect_item(OSD_ITEM_LINE_BUSY, true);
    ticks(1);
    expect_item(OSD_ITEM_LINE_BUSY, false);
}

TEST_F(OsdIcons, LocalIsNeverCounted) {
    // The same arguments would make another icon blink and time out. 500 ticks is well past the
    // 200 asked for, so the icon staying up means that both were ignored; only the explicit hide
    // removes it.
    ASSERT_EQ(0, ShowBitmapItem(OSD_ITEM_LOCAL, 50, 200));
    ticks(500);
    expect_item(OSD_ITEM_LOCAL, true);
    EXPECT_EQ(0, HideBitmapItem(OSD_ITEM_LOCAL));
    expect_item(OSD_ITEM_LOCAL, false);
}

TEST_F(OsdIcons, RedIsTransparent) {
    ASSERT_EQ(0, ShowBitmapItem(OSD_ITEM_LOCK, 0, 0));
    struct Probe {
        MI_RGN_HANDLE h;
        uint32_t x, y;
        uint16_t want;
    } probes[] = {
        {0, 0, 0, 0xFFFF},    // the white frame
        {0, 50, 50, 0xFFFF},  // the bar
        {0, 25, 25, 0x0F00},  // red in the file: transparent
        {1, 1, 1, 0xFFFF},
        {1, 12, 12, 0x0F00},
    };
    for (const Probe &p : probes) {
        MI_RGN_CanvasInfo c{};
        ASSERT_EQ(MI_SUCCESS, OsdGetCanvas(p.h, &c));
        ASSERT_NE(nullptr, c.virtAddr);
        // Rows are reached by the stride in bytes, which need not equal the width times two. A
        // pixel is two bytes, low byte first: x = 25 is read from bytes 50 and 51 of its row.
        const auto *row = static_cast<const uint8_t *>(c.virtAddr) + static_cast<size_t>(p.y) * c.u32Stride;
        uint16_t v = static_cast<uint16_t>(row[p.x * 2] | (row[p.x * 2 + 1] << 8));
        EXPECT_EQ(p.want, v) << p.h << " " << p.x << "," << p.y;
    }
}

TEST_F(OsdIcons, FailedShowsLeaveNoRegions) {
    struct Row {
        const char *what;
        uint32_t nr, nth;  // failing request of "/dev/mi_rgn" (0 = none)
        const char *remove;
    } rows[] = {
        {"large bitmap refused", 0x05, 1, nullptr},
        {"small bitmap refused", 0x05, 2, nullptr},
        {"small attach refused", 0x06, 2, nullptr},
        {"small create refused", 0x02, 2, nullptr},
        {"small file missing", 0, 0, "/customer/res/GATE_S.bmp"},
        {"large file missing", 0, 0, "/customer/res/GATE_L.bmp"},
    };
    for (const Row &r : rows) {
        // Both files are saved and written back in every row because the rows share one board
        // root.
        const std::string saved_small = root_.read("/customer/res/GATE_S.bmp");
        const std::string saved_large = root_.read("/customer/res/GATE_L.bmp");
        if (r.nr) {
            ASSERT_EQ(0, board_simdev_fault_request("/dev/mi_rgn", r.nr, r.nth, -1, EIO));
        }
        if (r.remove) std::remove(root_.host(r.remove).c_str());
        EXPECT_NE(0, ShowBitmapItem(OSD_ITEM_GATE, 50, 100)) << r.what;
        expect_item(OSD_ITEM_GATE, false);
        // A count started for an icon that never appeared would later act on nothing, so a failed
        // show must leave it stopped.
        EXPECT_EQ(TT_STOPPED, g_osd_item_countdown[OSD_ITEM_GATE].display.load()) << r.what;
        board_simdev_fault_clear();
        root_.write("/customer/res/GATE_S.bmp", saved_small);
        root_.write("/customer/res/GATE_L.bmp", saved_large);
        // The next show works.
        EXPECT_EQ(0, ShowBitmapItem(OSD_ITEM_GATE, 0, 0)) << r.what;
        expect_item(OSD_ITEM_GATE, true);
        // The next row needs a hidden icon: showing one that is already up changes nothing and
        // would return 0 without reaching the fault.
        EXPECT_EQ(0, HideBitmapItem(OSD_ITEM_GATE));
    }
}

// A hide whose detach or destroy fails is reported, and leaves the icon
// showable: no region of it survives a later hide, and the next show works.
TEST_F(OsdIcons, FailedHideLeavesTheIconShowable) {
    struct Row {
        const char *what;
        uint32_t nr, nth;  // failing request of "/dev/mi_rgn"
    } rows[] = {
        {"large detach refused", 0x07, 1},
        {"small detach refused", 0x07, 2},
        {"large destroy refused", 0x03, 1},
        {"small destroy refused", 0x03, 2},
    };
    for (const Row &r : rows) {
        ASSERT_EQ(0, ShowBitmapItem(OSD_ITEM_TALK, 0, 0)) << r.what;
        ASSERT_EQ(0, board_simdev_fault_request("/dev/mi_rgn", r.nr, r.nth, -1, EIO));
        EXPECT_NE(0, HideBitmapItem(OSD_ITEM_TALK)) << r.what;
        // The fault is lifted first so that the second hide can finish whatever the failed one
        // left.
        board_simdev_fault_clear();
        // A region left by the failure goes with the next hide.
        EXPECT_EQ(0, HideBitmapItem(OSD_ITEM_TALK)) << r.what;
        expect_item(OSD_ITEM_TALK, false);
        EXPECT_EQ(0, ShowBitmapItem(OSD_ITEM_TALK, 0, 0)) << r.what;
        expect_item(OSD_ITEM_TALK, true);
        EXPECT_EQ(0, HideBitmapItem(OSD_ITEM_TALK)) << r.what;
    }
}

TEST_F(OsdIcons, BitmapLargerThanItsRegionIsRefused) {
    // The large region still accepts its own bitmap, so the refusal comes at the small one, and
    // the finished large region has to be taken down again.
    root_.write("/customer/res/TALK_S.bmp", root_.read("/customer/res/TALK_L.bmp"));
    EXPECT_NE(0, ShowBitmapItem(OSD_ITEM_TALK, 0, 0));
    expect_item(OSD_ITEM_TALK, false);
}

TEST_F(OsdIcons, RebuildHidesAndShowsAgain) {
    ASSERT_EQ(0, ShowBitmapItem(OSD_ITEM_LOCK, 0, 0));
    ASSERT_EQ(0, ShowBitmapItem(OSD_ITEM_TALK, 0, 300));
    const uint32_t items = OsdHideForRebuild();
    // The result has one bit per icon that was up. It is the only thing the caller carries to
    // OsdShowAgain, which brings back just those icons.
    EXPECT_EQ((1u << OSD_ITEM_LOCK) | (1u << OSD_ITEM_TALK), items);
    expect_item(OSD_ITEM_LOCK, false);
    expect_item(OSD_ITEM_TALK, false);
    // Unlike the exclusion of lock and gate, a rebuild leaves the counts alone, so the icon's time
    // limit still holds afterwards.
    EXPECT_EQ(300, g_osd_item_countdown[OSD_ITEM_TALK].display.load());  // still counting
    OsdShowAgain(items);
    expect_item(OSD_ITEM_LOCK, true);
    expect_item(OSD_ITEM_TALK, true);
    EXPECT_EQ(300, g_osd_item_countdown[OSD_ITEM_TALK].display.load());
}

TEST_F(OsdIcons, ShowAndHideFromFourThreads) {
    // Holds the threads back until all four exist, so that their calls really overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &go] {
            // Fixed seeds 1 to 4 repeat the same calls in each run; only the interleaving differs.
            std::mt19937 rng(static_cast<unsigned>(t) + 1);
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 60; ++i) {
                int item = static_cast<int>(rng() % OSD_ITEM_COUNT);
                // Results are ignored because they depend on what the other threads do; the state
                // is judged after the join.
                if (rng() % 2)
                    ShowBitmapItem(item, 0, 0);
                else
                    HideBitmapItem(item);
                OsdItemShown(static_cast<int>(rng() % OSD_ITEM_COUNT));
            }
        });
    go.store(true);
    for (auto &th : threads) th.join();
    // Any final mix of icons is allowed, but each must be whole: both regions when shown, neither
    // when hidden.
    for (int i = 0; i < OSD_ITEM_COUNT; ++i) expect_item(i, OsdItemShown(i) == 1);
    EXPECT_FALSE(OsdItemShown(OSD_ITEM_LOCK) && OsdItemShown(OSD_ITEM_GATE));
}

TEST_F(OsdIcons, InitStartsTheRegionModuleWithThePalette) {
    // SetUp has already initialised the overlay. Clearing the trace after this leaves only the
    // requests of the two OsdInit calls below to be counted.
    OsdDeinit();
    board_simdev_trace_clear();
    ASSERT_EQ(0, OsdInit());
    ASSERT_EQ(0, OsdInit());  // once
    size_t inits = 0;
    for (size_t i = 0; i < board_simdev_trace_count(); ++i) {
        board_simdev_record rec;
        ASSERT_EQ(0, board_simdev_trace_get(i, &rec));
        if (std::string(rec.node) == "/dev/mi_rgn" && rec.nr == 0x00) ++inits;
    }
    EXPECT_EQ(1u, inits);
    // This value marks a free canvas slot.
    for (int h = 0; h < OSD_MAX_HANDLE; ++h) EXPECT_EQ(0xFFFFFFFFu, g_osd_canvas[h].handle);
    // Fonts: mapped from the board root's /customer.
    EXPECT_GE(g_osd_fonts[OSD_FONT_ASCII][0].fd, 0);
    // 256 glyphs of 8 x 16 pixels at one bit each take 16 bytes apiece, 4096 in all. The GB2312
    // font below has a 94 x 94 grid of 128-byte glyphs, 1131008 bytes.
    EXPECT_EQ(256 * 16, g_osd_fonts[OSD_FONT_ASCII][0].st.st_size);
    EXPECT_EQ(94 * 94 * 32 * 32 / 8, g_osd_fonts[OSD_FONT_GB2312][1].st.st_size);
}

TEST_F(OsdIcons, MissingFontsAreTolerated) {
    OsdDeinit();
    // The file is removed between the two initialisations because fonts are opened in OsdInit.
    std::remove(root_.host("/customer/hanzi_16x16").c_str());
    ASSERT_EQ(0, OsdInit());
    EXPECT_EQ(-1, g_osd_fonts[OSD_FONT_GB2312][0].fd);
    EXPECT_EQ(nullptr, g_osd_fonts[OSD_FONT_GB2312][0].addr);
    // One missing font does not keep the others from loading.
    EXPECT_GE(g_osd_fonts[OSD_FONT_GB2312][1].fd, 0);
}

}  // namespace
