// The SD card on a host-board root: the mount table's card line, the card
// check, the card thread's passes (insert, removal, test, format, upgrade
// orders) on a clock that never waits, the upgrade from the card with every
// refusal, the card functions of stream storage and the capacity figures.
#include "app_card_upgrade.h"
#include "app_device_state.h"
#include "app_indoor_frame.h"
#include "app_sd_card.h"
#include "app_sd_card_test_hooks.h"
#include "app_serial_link.h"
#include "app_sdk.h"
#include "app_settings.h"
#include "app_talk_loop.h"
#include "app_talk_loop_test_hooks.h"
#include "fake_calls.h"
#include "indoor_line_peer.h"
#include "kova_ss_card_hooks.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// ---- The mount table's card line ---------------------------------------------

struct MountRow {
    const char *what;
    std::string text;
    // Expected return value: 1 for a card mounted read-write as vfat on /mnt/sdcard, 2 for the
    // other tables here.
    int status;
    // Expected device name. It is empty wherever the status is 2, so a refused line must not leave
    // a name behind.
    const char *node;
};

TEST(SdMountTable, CardLineTable) {
    const std::string base = "/dev/root / squashfs ro,relatime 0 0\nproc /proc proc rw,relatime 0 0\n";
    // Grows past 2048 bytes, so in the row that uses it the card line starts beyond 2 KiB; a
    // reader that stops at a buffer of that size would answer 2 and fail the row.
    std::string filler;
    for (int i = 0; filler.size() < 2048; ++i)
        filler += "tmpfs /run/x" + std::to_string(i) + " tmpfs rw,nosuid,relatime,size=1024k 0 0\n";
    // Most of these are near misses. Options and file system must come from the card's own line,
    // the mount point must match in full (/mnt/sdcard2 does not count), and when two lines name
    // the same point the later one decides.
    const MountRow rows[] = {
        {"partition rw vfat", base + "/dev/mmcblk0p1 /mnt/sdcard vfat rw,relatime,fmask=0022 0 0\n", 1,
         "/dev/mmcblk0p1"},
        {"whole disk rw vfat", base + "/dev/mmcblk0 /mnt/sdcard vfat rw,relatime 0 0\n", 1, "/dev/mmcblk0"},
        {"read-only", base + "/dev/mmcblk0p1 /mnt/sdcard vfat ro,relatime 0 0\n", 2, ""},
        {"ext4", base + "/dev/mmcblk0p1 /mnt/sdcard ext4 rw,relatime 0 0\n", 2, ""},
        {"'ro,' on a later line", "/dev/mmcblk0p1 /mnt/sdcard vfat rw,relatime 0 0\n" + base +
                                      "/dev/sda1 /media/usb vfat ro,relatime 0 0\n", 1, "/dev/mmcblk0p1"},
        {"'vfat' only on a later line", "/dev/mmcblk0p1 /mnt/sdcard ext4 rw 0 0\n/dev/sda1 /x vfat rw 0 0\n", 2, ""},
        {"card line after 2 KiB", base + filler + "/dev/mmcblk0p1 /mnt/sdcard vfat rw,relatime 0 0\n", 1,
         "/dev/mmcblk0p1"},
        {"not mounted", base, 2, ""},
        {"another device on the point", base + "tmpfs /mnt/sdcard tmpfs rw 0 0\n", 2, ""},
        {"eMMC boot area name too long", base + "/dev/mmcblk0boot0 /mnt/sdcard vfat rw 0 0\n", 2, ""},
        {"another point that begins alike", base + "/dev/mmcblk0p1 /mnt/sdcard2 vfat rw 0 0\n", 2, ""},
        {"card elsewhere, point elsewhere", "/dev/mmcblk0p1 /media vfat rw 0 0\nnone /mnt/sdcard tmpfs rw 0 0\n",
         2, ""},
        {"the newest mount on the point counts", base + "/dev/mmcblk0p1 /mnt/sdcard vfat rw 0 0\n"
                                                        "/dev/mmcblk0p1 /mnt/sdcard vfat ro 0 0\n", 2, ""},
        {"no line end at the end", "/dev/mmcblk0p1 /mnt/sdcard vfat rw,relatime 0 0", 1, "/dev/mmcblk0p1"},
        {"cut after the file system", "/dev/mmcblk0p1 /mnt/sdcard vfat", 2, ""},
        {"shell text in the device", "/dev/mmcblk0;rm /mnt/sdcard vfat rw 0 0\n", 2, ""},
        {"empty", "", 2, ""},
        {"binary noise", std::string("\0\xff\n\x02 /mnt/sdcard\t\n", 16), 2, ""},
    };
    for (const MountRow &r : rows) {
        // Preset, so that a call which leaves the buffer untouched fails the comparison with an
        // empty name.
        char node[SD_NODE_MAX] = "x";
        EXPECT_EQ(r.status, SdMountTableStatus(r.text.data(), r.text.size(), node, sizeof node)) << r.what;
        EXPECT_STREQ(r.node, node) << r.what;
    }
    // A node buffer too small for the device is not overrun.
    const std::string t = "/dev/mmcblk0p1 /mnt/sdcard vfat rw 0 0\n";
    // The device name has 14 characters and needs 15 bytes with its end mark. With 4 bytes the
    // answer is 2, as if no usable card were mounted, rather than 1 with a shortened name.
    char small[4] = "abc";
    EXPECT_EQ(2, SdMountTableStatus(t.data(), t.size(), small, sizeof small));
    EXPECT_EQ(2, SdMountTableStatus(nullptr, 0, small, sizeof small));
}

// ---- A clock whose sleeps return at once, a serial peer ----------------------

class InstantClock {
public:
    // Time stands still except when code sleeps: a sleep adds its length to now_ and returns at
    // once. The wall clock is a fixed start plus the same now_, so both advance together. The
    // callbacks capture nothing and reach the object through ctx, which is why the destructor has
    // to take the clock out again.
    InstantClock() {
        ops_.monotonic_ns = [](void *c) -> uint64_t { return static_cast<InstantClock *>(c)->now_.load(); };
        ops_.wall_ns = [](void *c) -> uint64_t {
            return 1700000000ull * 1000000000ull + static_cast<InstantClock *>(c)->now_.load();
        };
        ops_.sleep_ns = [](void *c, uint64_t ns) { static_cast<InstantClock *>(c)->now_ += ns; };
        ops_.ctx = this;
        board_set_clock(&ops_);
    }
    ~InstantClock() { board_set_clock(nullptr); }
    // Total since the clock was built, in whole milliseconds; for the length of one stretch take
    // the difference of two calls.
    uint64_t slept_ms() const { return now_.load() / 1000000u; }

private:
    std::atomic<uint64_t> now_{0};
    board_clock_ops ops_{};
};

// Each test gets its own board root, clock and serial peer, but the device state, the queues and
// the recorded calls belong to the process. SetUp therefore resets them. A test then runs the card
// thread by hand: post an order, call CardEventPass(), and look at the queue, the serial line, the
// recorded calls and the command log.
class SdCard : public ::testing::Test {
protected:
    void SetUp() override {
        DeviceStateDefaults();
        DeviceState.sd_state.store(0);
        DeviceState.card_operation_done.store(1);
        DeviceState.activity_mode.store(0);
        DeviceState.live_viewer_count.store(0);
        g_device_online.store(1);
        SdCardResetForTest();
        ASSERT_EQ(0, TalkQueuesOpen());
        // The queues have to be open before they can be emptied. A message left by an earlier test
        // would otherwise turn up in this test's posted().
        drain_posted();
        ASSERT_TRUE(line_.open());
        fake::clear_calls();
    }
    void TearDown() override {
        // Some tests set a hook that captures the fixture; left in place, it would be called with
        // a dead `this` by the next upgrade.
        CardUpgradeSetCopyHook(nullptr);
        g_device_online.store(0);
        drain_posted();
    }
    // Empties both queues. A card order left behind would be carried out by the first pass of the
    // next test.
    static void drain_posted() {
        IndoorCmdMsg m;
        while (TakeIndoorCmd(&m) == 1) {
        }
        CardEventMsg c;
        while (TakeCardEventMsg(&c) == 1) {
        }
    }
    // Commands posted for the indoor unit since the last call ("32 1").
    static Strings posted() {
        // Takes the messages off the queue, so it also serves to throw away what a test does not
        // care about. These messages are still waiting; sent() shows what reached the peer.
        Strings out;
        IndoorCmdMsg m;
        while (TakeIndoorCmd(&m) == 1) out.push_back(std::to_string(m.cmd) + " " + std::to_string(m.a1));
        return out;
    }
    // Frames sent straight to the indoor unit since the last call.
    Strings sent() {
        Strings out;
        for (const IndoorCommand &c : line_.read(50)) out.push_back(std::to_string(c.cmd) + " " + std::to_string(c.a1));
        return out;
    }
    // Device-form lines of the command log from index `from` on.
    Strings commands(size_t from = 0) const {
        // Reads the whole log again on each call and splits it at line ends; a last line without
        // one still counts. A `from` at or past the end gives an empty list.
        Strings lines, all;
        std::string log = root_.commands_log();
        size_t i = 0;
        while (i < log.size()) {
            size_t j = log.find('\n', i);
            if (j == std::string::npos) j = log.size();
            all.push_back(log.substr(i, j - i));
            i = j + 1;
        }
        for (size_t k = from; k < all.size(); ++k) lines.push_back(all[k]);
        return lines;
    }
    // Taken as a mark before an action, so that commands(mark) afterwards gives just the lines
    // that action added.
    size_t command_count() const { return commands().size(); }
    size_t count_commands(const std::string &prefix) const {
        size_t n = 0;
        // rfind with position 0 can match at the start of the line only, which makes this a prefix
        // test.
        for (auto &l : commands())
            if (l.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    // Passes until the card is usable (at most five).
    void make_usable() {
        // From an unmounted card this takes two passes, one to mount it and one to announce it.
        // The announcement and the recorded calls are then thrown away, so the test starts with
        // empty lists. A failed ASSERT leaves just this helper, and the calling test runs on.
        for (int i = 0; i < 5 && DeviceState.sd_state.load() != SD_STATE_USABLE; ++i) CardEventPass();
        ASSERT_EQ(static_cast<uint32_t>(SD_STATE_USABLE), DeviceState.sd_state.load());
        posted();
        sent();
        fake::clear_calls();
    }

    // Declared first, so it is built before the clock and the peer and destroyed after them.
    kova_test::TempBoardRoot root_;
    InstantClock clock_;
    kova_test::IndoorLinePeer line_;
};

// ---- The card check -----------------------------------------------------------

TEST_F(SdCard, CheckTable) {
    // The laid board: card in, driver loaded, nothing mounted.
    EXPECT_EQ(2, CheckSDCardState());
    // A read-write mount changes the answer from 2 to 1, and both check functions must agree on
    // it.
    ASSERT_EQ(0, board_mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", 0, nullptr));
    EXPECT_EQ(1, CheckSDCardState());
    EXPECT_EQ(1, check_sd_card_mount());
    // The mount table cannot be read.
    fs::rename(root_.host("/proc/mounts"), root_.host("/proc/mounts.away"));
    // An unreadable table is 0, apart from 2: it says nothing about whether the card is mounted.
    EXPECT_EQ(0, CheckSDCardState());
    // A directory in the table's place exists but cannot be read as a file. That too has to give
    // 0, and not the 2 of a table without a card line.
    fs::create_directory(root_.host("/proc/mounts"));
    EXPECT_EQ(0, CheckSDCardState());
    fs::remove(root_.host("/proc/mounts"));
    fs::rename(root_.host("/proc/mounts.away"), root_.host("/proc/mounts"));
    EXPECT_EQ(1, CheckSDCardState());
    // The line names a node that is gone.
    fs::remove(root_.host("/dev/mmcblk0p1"));
    // The table still has its card line here; without the device node that line is not enough for
    // 1.
    EXPECT_EQ(2, CheckSDCardState());
    // No card device at all.
    ASSERT_EQ(0, board_host_set_sd_card(0));
    EXPECT_EQ(5, CheckSDCardState());
}

TEST_F(SdCard, WholeDiskCardIsMountedAndFound) {
    // Without the partition node, the search has to fall back to the whole disk.
    fs::remove(root_.host("/dev/mmcblk0p1"));
    char node[SD_NODE_MAX];
    ASSERT_EQ(0, FindCardNode(node, sizeof node));
    EXPECT_STREQ("/dev/mmcblk0", node);
    ASSERT_EQ(0, board_mount("/dev/mmcblk0", "/mnt/sdcard", "vfat", 0, nullptr));
    EXPECT_EQ(1, CheckSDCardState());
}

TEST_F(SdCard, FindCardNodeOnAnEmmcStyleListing) {
    // These names begin like the card's disk but are not its partitions, so the search must pass
    // them over and still choose mmcblk0p1.
    for (const char *n : {"/dev/mmcblk0boot0", "/dev/mmcblk0boot1", "/dev/mmcblk0rpmb"}) root_.write(n, "");
    char node[SD_NODE_MAX];
    ASSERT_EQ(0, FindCardNode(node, sizeof node));
    EXPECT_STREQ("/dev/mmcblk0p1", node);
    // The mounted card's line names its node.
    ASSERT_EQ(0, board_mount("/dev/mmcblk0", "/mnt/sdcard", "vfat", 0, nullptr));
    // Both nodes exist, and the unmounted search above chose the partition. Now the whole disk is
    // mounted, and the mounted device comes before that choice.
    ASSERT_EQ(0, FindCardNode(node, sizeof node));
    EXPECT_STREQ("/dev/mmcblk0", node);
    char tiny[4];
    // A buffer that cannot hold the name gives -1 instead of a shortened path.
    EXPECT_EQ(-1, FindCardNode(tiny, sizeof tiny));
    ASSERT_EQ(0, board_host_set_sd_card(0));
    // Unmounted as well, so that no line of the mount table can still supply a name.
    board_umount("/mnt/sdcard");
    EXPECT_EQ(-1, FindCardNode(node, sizeof node));
}

// ---- The card thread ------------------------------------------------------------

TEST_F(SdCard, InsertAnnouncesRemovalHandsOverAndReinsertAnnouncesAgain) {
    // Pass 1 finds the card unmounted and mounts it; pass 2 announces it.
    CardEventPass();
    // The pass checks before it mounts, so the state shows what it found; the success of the mount
    // is seen on the next pass.
    EXPECT_EQ(static_cast<uint32_t>(SD_STATE_BAD), DeviceState.sd_state.load());
    EXPECT_TRUE(posted().empty());
    CardEventPass();
    EXPECT_EQ(static_cast<uint32_t>(SD_STATE_USABLE), DeviceState.sd_state.load());
    EXPECT_EQ((Strings{"32 1"}), posted());
    // The last number of the report follows the card: 1 when usable here, 5 when the card is gone
    // further down.
    EXPECT_EQ((Strings{"AppSdkDpReport 110 1 1 -", "HideBitmapItem 4"}), fake::calls());
    // Nothing more while it stays.
    fake::clear_calls();
    CardEventPass();
    EXPECT_TRUE(posted().empty());
    EXPECT_TRUE(fake::calls().empty());

    // Taken out: the driver is unloaded and the lines released.
    DeviceState.live_viewer_count.store(1);
    const size_t mark = command_count();
    ASSERT_EQ(0, board_host_set_sd_card(0));
    CardEventPass();
    EXPECT_EQ(static_cast<uint32_t>(SD_STATE_NO_DEVICE), DeviceState.sd_state.load());
    EXPECT_EQ((Strings{"32 0"}), posted());
    EXPECT_EQ((Strings{"AppSdkDpReport 110 1 5 -", "ShowBitmapItem 4 50 65535"}), fake::calls());
    Strings want = {"rmmod kdrv_sdmmc", "echo out > /sys/class/gpio/gpio54/direction",
                    "echo 1 > /sys/class/gpio/gpio54/value"};
    for (int g = 54; g <= 59; ++g) want.push_back("echo in > /sys/class/gpio/gpio" + std::to_string(g) + "/direction");
    EXPECT_EQ(want, commands(mark));
    // This is simulated time, so the test does not wait for it. It counts from the start of the
    // test.
    EXPECT_GE(clock_.slept_ms(), 500u);  // the pulse is held before the lines go
    EXPECT_EQ(std::string::npos, root_.read("/proc/mounts").find("/mnt/sdcard"));
    // Gone stays quiet.
    fake::clear_calls();
    CardEventPass();
    EXPECT_TRUE(posted().empty());

    // Back in and the driver loaded (the indoor unit gives the card back):
    // a card that becomes usable after a removal is announced too.
    ASSERT_EQ(0, board_host_set_sd_card(1));
    ConnectSDCard();
    // Two passes are enough to mount and announce; the third would show up as a second "32 1" if
    // the card were announced again.
    for (int i = 0; i < 3; ++i) CardEventPass();
    EXPECT_EQ(static_cast<uint32_t>(SD_STATE_USABLE), DeviceState.sd_state.load());
    EXPECT_EQ((Strings{"32 1"}), posted());
}

TEST_F(SdCard, ReadOnlyCardIsMountedAgainAndThenAnnounced) {
    ASSERT_EQ(0, board_mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", MS_RDONLY, nullptr));
    // Set by hand, so the first pass sees a card already known as bad and its work is the new
    // mount, not a change of state.
    DeviceState.sd_state.store(SD_STATE_BAD);
    CardEventPass();
    EXPECT_NE(std::string::npos, root_.read("/proc/mounts").find("/dev/mmcblk0p1 /mnt/sdcard vfat rw"));
    CardEventPass();
    EXPECT_EQ((Strings{"32 1"}), posted());
}

// A write-protected card: the kernel mounts it read-only whatever is
// asked. It is mounted again with a growing wait (a few times in the first
// minute, then about once a minute, not every pass), and its state is
// reported once.
TEST_F(SdCard, ReadOnlyCardIsMountedAgainWithBackOff) {
    auto mount_ro = [] { ASSERT_EQ(0, board_mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", MS_RDONLY, nullptr)); };
    mount_ro();
    DeviceState.sd_state.store(SD_STATE_BAD);
    std::vector<uint64_t> mounted_at;  // seconds on the card thread's clock
    const uint64_t start = clock_.slept_ms();
    // One pass and one simulated second per turn cover at least 300 s, five minutes of the
    // thread's life.
    for (int pass = 0; pass < 300; ++pass) {
        CardEventPass();
        // A read-write line can only come from the pass just made, so this counts one attempt. The
        // card is then put back to read-only, as a protected card would be, and the next pass
        // meets the same trouble.
        if (root_.read("/proc/mounts").find("/mnt/sdcard vfat rw") != std::string::npos) {
            mounted_at.push_back((clock_.slept_ms() - start) / 1000);
            board_umount("/mnt/sdcard");
            mount_ro();
        }
        board_sleep_ms(1000);  // the thread's wait between passes
    }
    ASSERT_GE(mounted_at.size(), 4u) << "the card is tried again";
    // Checks windows of 60 s that start every 10 s, from 0 to 240, so a burst across a minute's
    // edge is caught too. Windows that start in the first minute may hold 6 mounts, later ones 2.
    for (uint64_t from = 0; from + 60 <= 300; from += 10) {
        const auto n = std::count_if(mounted_at.begin(), mounted_at.end(),
                                     [&](uint64_t t) { return t >= from && t < from + 60; });
        EXPECT_LE(n, from < 60 ? 6 : 2) << "mounts in the minute from " << from << " s";
    }
    // The state stays bad over the 300 passes, so a second report would mean that it is repeated
    // without a change.
    EXPECT_EQ(1u, fake::count("AppSdkDpReport 110 1 2 -"));
    EXPECT_TRUE(posted().empty());
    // Writable again: announced as usual.
    board_umount("/mnt/sdcard");
    ASSERT_EQ(0, board_mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", 0, nullptr));
    // One pass is enough here: the card is already mounted read-write when the pass checks it.
    CardEventPass();
    EXPECT_EQ((Strings{"32 1"}), posted());
}

TEST_F(SdCard, CardTestGoodAndFailing) {
    make_usable();
    ASSERT_EQ(0, PostCardEvent(CARD_ORDER_CONNECT_TEST, 0, 0));
    CardEventPass();
    // A test that passes sends nothing; the indoor unit hears of a failure only, as "51 0" below.
    EXPECT_TRUE(posted().empty());
    EXPECT_EQ(static_cast<uint32_t>(SD_STATE_USABLE), DeviceState.sd_state.load());
    // The test writes a file on the card and has to remove it again.
    EXPECT_FALSE(fs::exists(root_.host("/mnt/sdcard/tmp.info")));

    // The test file cannot be written.
    fs::create_directory(root_.host("/mnt/sdcard/tmp.info"));
    ASSERT_EQ(0, PostCardEvent(CARD_ORDER_CONNECT_TEST, 0, 0));
    CardEventPass();
    EXPECT_EQ((Strings{"51 0"}), posted());
}

TEST_F(SdCard, CardTestWaitsForTheCardToBeMounted) {
    ASSERT_EQ(0, PostCardEvent(CARD_ORDER_CONNECT_TEST, 0, 0));
    CardEventPass();  // ordered; the card is mounted on this pass
    // The order is kept while the card is not mounted; the state shows that a test is pending, and
    // the next pass carries it out.
    EXPECT_EQ(static_cast<uint32_t>(SD_STATE_TESTING), DeviceState.sd_state.load());
    CardEventPass();
    EXPECT_EQ(static_cast<uint32_t>(SD_STATE_USABLE), DeviceState.sd_state.load());
    EXPECT_EQ((Strings{"32 1"}), posted());  // announced, and the test passed
}

TEST_F(SdCard, FormatOrderInStatesOneZeroAndFive) {
    // State 1: format, hand the card over, report.
    make_usable();
    size_t mark = command_count();
    ASSERT_EQ(0, PostCardEvent(CARD_ORDER_FORMAT, 0, 0));
    CardEventPass();
    Strings calls = fake::calls();
    ASSERT_FALSE(calls.empty());
    // The format comes before the other recorded calls, so nothing is reported ahead of it.
    EXPECT_EQ("FormatSDCard", calls[0]);
    EXPECT_EQ("47 1", posted().at(0));
    Strings after = commands(mark);
    // Unloading the driver is how the card is handed over after the format.
    EXPECT_NE(after.end(), std::find(after.begin(), after.end(), "rmmod kdrv_sdmmc"));

    // A format that failed is answered with 47/0.
    ConnectSDCard();
    // The format above gave the card away, so it has to be connected and mounted again. This also
    // clears the recorded calls.
    make_usable();
    fake::set_format_result(-1);
    ASSERT_EQ(0, PostCardEvent(CARD_ORDER_FORMAT, 0, 0));
    CardEventPass();
    // The result belongs to the process, not to the fixture; without the reset the next format
    // would fail as well.
    fake::set_format_result(0);
    EXPECT_EQ("47 0", posted().at(0));

    // State 0 with the driver unloaded: connect, then format once usable.
    SdCardResetForTest();
    DeviceState.sd_state.store(SD_STATE_UNKNOWN);
    fake::clear_calls();
    posted();
    ASSERT_EQ(0, PostCardEvent(CARD_ORDER_FORMAT, 0, 0));
    mark = command_count();
    CardEventPass();
    // The driver has to be loaded before anything else can be done with the card.
    EXPECT_EQ("insmod /customer/ko/kdrv_sdmmc.ko", commands(mark).at(0));
    // The order has to outlast the passes that mount the card. The loop ends at the first format,
    // and the count after it must be exactly 1.
    for (int i = 0; i < 4 && fake::count("FormatSDCard") == 0; ++i) CardEventPass();
    EXPECT_EQ(1u, fake::count("FormatSDCard"));
    Strings p = posted();
    EXPECT_NE(p.end(), std::find(p.begin(), p.end(), "47 1"));

    // State 5: nothing at all.
    DeviceState.sd_state.store(SD_STATE_NO_DEVICE);
    ASSERT_EQ(0, board_host_set_sd_card(0));
    fake::clear_calls();
    mark = command_count();
    ASSERT_EQ(0, PostCardEvent(CARD_ORDER_FORMAT, 0, 0));
    CardEventPass();
    // A second pass, because an order kept for later instead of dropped would start its work here.
    CardEventPass();
    EXPECT_EQ(0u, fake::count("FormatSDCard"));
    EXPECT_TRUE(commands(mark).empty());
}

TEST_F(SdCard, UpgradeOrderWithoutACardConnectsAndReportsTheFailure) {
    ASSERT_EQ(0, board_host_set_sd_card(0));
    DeviceState.sd_state.store(SD_STATE_NO_DEVICE);
    const size_t mark = command_count();
    ASSERT_EQ(0, PostCardEvent(CARD_ORDER_UPGRADE, 0, 0));
    CardEventPass();
    // The driver is loaded even though no card is in; the pass then announces the start with "49
    // 1" and leaves the upgrade itself to the next pass.
    EXPECT_EQ("insmod /customer/ko/kdrv_sdmmc.ko", commands(mark).at(0));
    EXPECT_EQ(ACTIVITY_CARD_UPGRADE_DUE, DeviceState.activity_mode.load());
    EXPECT_EQ((Strings{"49 1"}), posted());
    // A second order while one waits is ignored.
    ASSERT_EQ(0, PostCardEvent(CARD_ORDER_UPGRADE, 0, 0));
    CardEventPass();
    // No descriptor on a card that is not there: failed, not finished.
    EXPECT_EQ((Strings{"49 0"}), sent());
    // Back to 0 after a failure too, otherwise later orders would be ignored as already waiting.
    EXPECT_EQ(0, DeviceState.activity_mode.load());
    EXPECT_EQ(0u, count_commands("/dev/flashcp"));
}

// ---- The upgrade from the card ----------------------------------------------------

std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps at 32 bits, so the same size and seed give the same bytes
        // everywhere. Tests rely on this and build the expected image again instead of keeping it.
        seed = seed * 1103515245u + 12345u;
        // Bits 16 to 23 are used because the lowest bits of such a generator repeat after a few
        // steps.
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

struct UpgradeRow {
    const char *what;
    std::string descriptor;
    // Filled from pattern(). A size of 0 makes a file that exists but is empty, which is a
    // different case from a row without the file.
    std::vector<std::pair<const char *, size_t>> images;  // card file, size
    int result;
    // Empty for each refused row: the checks have to be finished before the first partition is
    // written.
    Strings flashed;  // partitions written, in order
};

TEST_F(SdCard, UpgradeTable) {
    const std::string head = "[upgrade]\nCHIP=KX4719\n";
    // 2621440 bytes, the size of mtd1. One row uses exactly this size and is accepted, another has
    // one byte more and is refused.
    const size_t kernel_max = 0x280000;
    // FILE0 to FILE4 select application, root file system, kernel, boot loader and device
    // information, which go to mtd3, mtd2, mtd1, mtd0 and mtd4 in that order. A number other than
    // 0 selects, as FILE0=10 shows. The chip must be named in the [upgrade] section itself.
    const UpgradeRow rows[] = {
        {"FILE2 only", head + "FILE2=1\n", {{"DSTN517_Kernel.bin", 100000}}, 0, {"mtd1"}},
        {"FILE0=10 selects the application", head + "FILE0=10\nFILE1=0\n", {{"DSTN517_APP.bin", 70000}}, 0,
         {"mtd3"}},
        {"every image, table order", head + "FILE0=1\nFILE1=1\nFILE2=1\nFILE3=1\nFILE4=1\n",
         {{"DSTN517_APP.bin", 5000}, {"DSTN517_rootfs.bin", 6000}, {"DSTN517_Kernel.bin", 7000},
          {"DSTN517_Uboot.bin", 8000}, {"DSTN517_DeviceInfo.bin", 9000}},
         0, {"mtd3", "mtd2", "mtd1", "mtd0", "mtd4"}},
        {"kernel exactly its partition", head + "FILE2=1\n", {{"DSTN517_Kernel.bin", kernel_max}}, 0, {"mtd1"}},
        {"chip mismatch", "[upgrade]\nCHIP=KX4720\nFILE2=1\n", {{"DSTN517_Kernel.bin", 1000}}, -1, {}},
        {"no chip", "[upgrade]\nFILE2=1\n", {{"DSTN517_Kernel.bin", 1000}}, -1, {}},
        {"chip in another section", "[other]\nCHIP=KX4719\n[upgrade]\nFILE2=1\n", {{"DSTN517_Kernel.bin", 1000}},
         -1, {}},
        {"nothing selected", head + "FILE2=0\n", {{"DSTN517_Kernel.bin", 1000}}, -1, {}},
        {"image missing", head + "FILE2=1\n", {}, -1, {}},
        {"image empty", head + "FILE2=1\n", {{"DSTN517_Kernel.bin", 0}}, -1, {}},
        {"image one byte too large", head + "FILE2=1\n", {{"DSTN517_Kernel.bin", kernel_max + 1}}, -1, {}},
        {"one of two missing: the other is not written either", head + "FILE1=1\nFILE2=1\n",
         {{"DSTN517_Kernel.bin", 1000}}, -1, {}},
        {"descriptor of binary noise", std::string("\x00\xff[upgrade\n\x01", 12), {{"DSTN517_Kernel.bin", 10}},
         -1, {}},
    };
    // Goes up with each image, so no two have the same bytes and an image in the wrong partition
    // is noticed.
    uint32_t seed = 1;
    for (const UpgradeRow &r : rows) {
        // The rows share one board root. Without this, a card file or flash image of the row
        // before could make the next one pass.
        fs::remove_all(root_.host("/mnt/sdcard"));
        fs::remove_all(root_.host("/.board/flash"));
        fs::create_directories(root_.host("/mnt/sdcard"));
        fs::create_directories(root_.host("/.board/flash"));
        root_.write("/mnt/sdcard/UPGRADE.txt", r.descriptor);
        std::map<std::string, std::string> data;
        for (auto &[name, size] : r.images) {
            data[name] = pattern(size, seed++);
            root_.write(std::string("/mnt/sdcard/") + name, data[name]);
        }
        const size_t mark = command_count();
        EXPECT_EQ(r.result, CardUpgrade()) << r.what;
        Strings flashed;
        // Keeps what follows the last slash: a command that ends in /dev/mtd1 gives "mtd1".
        for (auto &l : commands(mark))
            if (l.rfind("/dev/flashcp", 0) == 0) flashed.push_back(l.substr(l.rfind('/') + 1));
        EXPECT_EQ(r.flashed, flashed) << r.what;
        // Each flashed partition holds its image, written from the RAM copy.
        for (int i = 0; i < CARD_UPGRADE_IMAGE_COUNT; ++i) {
            const CardUpgradeImage *row = CardUpgradeImageAt(i);
            // Drops the five characters of "/dev/", which leaves the name used for the flash image
            // file.
            const std::string mtd = std::string(row->partition).substr(5);
            if (std::find(r.flashed.begin(), r.flashed.end(), mtd) == r.flashed.end()) {
                EXPECT_FALSE(fs::exists(root_.host("/.board/flash/" + mtd + ".img"))) << r.what << " " << mtd;
                continue;
            }
            // Compared inside EXPECT_TRUE, so a mismatch does not print two images of up to 2.5
            // MiB.
            EXPECT_TRUE(root_.read("/.board/flash/" + mtd + ".img") == data[row->name]) << r.what << " " << mtd;
            const Strings since = commands(mark);
            const std::string line = std::string("/dev/flashcp -v /dev/card_") + row->name + " " + row->partition;
            // The source has to be the copy in /dev and not the file on the card, and one
            // successful write must not be repeated.
            EXPECT_EQ(1, std::count(since.begin(), since.end(), line)) << r.what;
            // The RAM copy does not outlive the upgrade.
            EXPECT_FALSE(fs::exists(root_.host(std::string("/dev/card_") + row->name))) << r.what;
        }
    }
}

TEST_F(SdCard, CardPulledDuringTheCopyWritesNothing) {
    // Two images, copied in the order FILE1, FILE2: the first copy is complete by the time the
    // card goes, and still must not be written.
    root_.write("/mnt/sdcard/UPGRADE.txt", "[upgrade]\nCHIP=KX4719\nFILE1=1\nFILE2=1\n");
    root_.write("/mnt/sdcard/DSTN517_rootfs.bin", pattern(300000, 7));
    root_.write("/mnt/sdcard/DSTN517_Kernel.bin", pattern(300000, 8));
    // The card goes while the kernel (the second image) is being copied.
    CardUpgradeSetCopyHook([this](const std::string &image, uint64_t copied) {
        // The match is exact, so the copy has to report its progress at 65536 bytes. If the size
        // of its steps changes so that this value is skipped, the hook does nothing and the
        // upgrade goes through.
        if (image == "/mnt/sdcard/DSTN517_Kernel.bin" && copied == 65536) {
            fs::remove_all(root_.host("/mnt/sdcard"));
            board_host_set_sd_card(0);
        }
    });
    const size_t mark = command_count();
    EXPECT_EQ(-1, CardUpgrade());
    // An offset of 0 would mean that the line starts with the flash tool.
    for (auto &l : commands(mark)) EXPECT_NE(0u, l.rfind("/dev/flashcp", 0)) << l;
    EXPECT_TRUE(fs::is_empty(root_.host("/.board/flash")));
    EXPECT_FALSE(fs::exists(root_.host("/dev/card_DSTN517_rootfs.bin")));
    EXPECT_FALSE(fs::exists(root_.host("/dev/card_DSTN517_Kernel.bin")));

    // The same when the file changes under the copy without a read error.
    fs::create_directories(root_.host("/mnt/sdcard"));
    root_.write("/mnt/sdcard/UPGRADE.txt", "[upgrade]\nCHIP=KX4719\nFILE2=1\n");
    root_.write("/mnt/sdcard/DSTN517_Kernel.bin", pattern(300000, 8));
    CardUpgradeSetCopyHook([this](const std::string &, uint64_t copied) {
        // The new content has the same 300000 bytes of length, so comparing sizes would not notice
        // the change; the content has to be compared.
        if (copied == 65536) root_.write("/mnt/sdcard/DSTN517_Kernel.bin", pattern(300000, 9));
    });
    EXPECT_EQ(-1, CardUpgrade());
    EXPECT_TRUE(fs::is_empty(root_.host("/.board/flash")));
}

TEST_F(SdCard, FailingPartitionIsTriedThreeTimesAndStopsTheUpgrade) {
    root_.write("/mnt/sdcard/UPGRADE.txt", "[upgrade]\nCHIP=KX4719\nFILE1=1\nFILE2=1\nFILE3=1\n");
    for (const char *n : {"DSTN517_rootfs.bin", "DSTN517_Kernel.bin", "DSTN517_Uboot.bin"})
        root_.write(std::string("/mnt/sdcard/") + n, pattern(4000, 3));
    // The fault stays until it is set back to 0, so all the tries fail and not just the first.
    ASSERT_EQ(0, board_host_set_tool_fault("flashcp", 1));
    const size_t mark = command_count();
    testing::internal::CaptureStdout();
    // Kept in a variable, so the capture has ended before the checks print anything.
    const int r = CardUpgrade();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(-1, r);
    // Three equal lines and no others: rootfs is tried three times, and kernel and boot loader are
    // not started after it.
    EXPECT_EQ((Strings(3, "/dev/flashcp -v /dev/card_DSTN517_rootfs.bin /dev/mtd2")),
              [&] {
                  Strings f;
                  for (auto &l : commands(mark))
                      if (l.rfind("/dev/flashcp", 0) == 0) f.push_back(l);
                  return f;
              }());
    // A missing text gives npos, the largest value, which would pass r1 > r0 by itself. Since r2
    // has to be found and to be greater than r1, r1 must have been found too.
    const size_t r0 = out.find("Retry 0"), r1 = out.find("Retry 1"), r2 = out.find("Retry 2");
    EXPECT_TRUE(r0 != std::string::npos && r1 > r0 && r2 != std::string::npos && r2 > r1) << out;
    EXPECT_EQ(std::string::npos, out.find("finished")) << out;
    EXPECT_EQ(std::string::npos, out.find("Retry 3")) << out;

    // Through the card thread: 49 with 0.
    make_usable();
    // Set directly instead of by an order, so there is no "49 1" notice and the result stands
    // alone.
    DeviceState.activity_mode.store(ACTIVITY_CARD_UPGRADE_DUE);
    CardEventPass();
    EXPECT_EQ((Strings{"49 0"}), sent());

    // And once the tool works again: 49 with 100.
    ASSERT_EQ(0, board_host_set_tool_fault("flashcp", 0));
    ASSERT_EQ(0, PostCardEvent(CARD_ORDER_UPGRADE, 0, 0));
    // The card is usable already, so this one pass both takes the order and carries out the
    // upgrade.
    CardEventPass();
    // The "starting" notice still queued goes out first: the result never
    // overtakes it.
    EXPECT_EQ((Strings{}), posted());
    EXPECT_EQ((Strings{"49 1", "49 100"}), sent());
    EXPECT_TRUE(root_.read("/.board/flash/mtd0.img") == pattern(4000, 3));
}

// The cloud's image ("/dev/DSTN517_APP.bin", burnt by an outside burner
// once "/OTABurnStart" marks it) is never the card upgrade's: while it is
// being downloaded or is marked, the upgrade is refused and says so; at
// other times the application image from the card goes through a copy of
// its own.
TEST_F(SdCard, CardUpgradeLeavesTheCloudImage) {
    // Different in length and content, so a mix-up of the two application images shows in either
    // place.
    const std::string card_app = pattern(20000, 11), cloud_app(3000, 'c');
    root_.write("/mnt/sdcard/UPGRADE.txt", "[upgrade]\nCHIP=KX4719\nFILE0=1\n");
    root_.write("/mnt/sdcard/DSTN517_APP.bin", card_app);
    // Each row has one of the two reasons, which shows that either is enough for the refusal.
    struct Row {
        const char *what;
        bool marked, downloading;
    } rows[] = {{"image marked for burning", true, false}, {"download running", false, true}};
    make_usable();
    for (const Row &r : rows) {
        root_.write("/dev/DSTN517_APP.bin", cloud_app);
        CloudDownloadSetActive(r.downloading ? 1 : 0);  // as the download's callbacks set it
        if (r.marked) root_.write("/OTABurnStart", "");
        // Both streams are captured, as the check is about the text and not about where it is
        // printed.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, CardUpgrade()) << r.what;
        // Ordered by the indoor unit: refused at once, never "starting".
        ASSERT_EQ(0, PostCardEvent(CARD_ORDER_UPGRADE, 0, 0));
        CardEventPass();
        const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, log.find("the upgrade from the card is refused")) << r.what << log;
        // The refusal goes through the queue, and no "49 1" stands before it.
        EXPECT_EQ((Strings{"49 0"}), posted()) << r.what;
        EXPECT_EQ(0, DeviceState.activity_mode.load()) << r.what;
        EXPECT_EQ(0u, count_commands("/dev/flashcp")) << r.what;
        EXPECT_TRUE(fs::is_empty(root_.host("/.board/flash"))) << r.what;
        CloudDownloadSetActive(0);
        EXPECT_TRUE(root_.read("/dev/DSTN517_APP.bin") == cloud_app) << r.what;
        // The mark has to be as it was: neither removed by the refusal nor made by it.
        EXPECT_EQ(r.marked, fs::exists(root_.host("/OTABurnStart"))) << r.what;
        // Does nothing in the row without a mark; in the other it clears the way for the next row.
        fs::remove(root_.host("/OTABurnStart"));
    }
    // Neither downloading nor marked (an image left by a download that
    // failed): the card's image is flashed from its own copy.
    EXPECT_EQ(0, CardUpgrade());
    // The card's bytes reached mtd3 while the cloud's file, checked below, keeps its own.
    EXPECT_TRUE(root_.read("/.board/flash/mtd3.img") == card_app);
    EXPECT_EQ(1u, count_commands("/dev/flashcp -v /dev/card_DSTN517_APP.bin /dev/mtd3"));
    EXPECT_TRUE(root_.read("/dev/DSTN517_APP.bin") == cloud_app);
}

// The PATH trap: traps named like the flash and mount tools sit first on
// PATH; the upgrade and the card's mounting must reach only the host
// board's stand-ins.
TEST_F(SdCard, NoRealFlashToolIsReached) {
    char tmpl[] = "/tmp/kova-sdtrap-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string trap = tmpl;
    const char *tools[] = {"flashcp", "mount", "umount", "mkfs.vfat", "insmod", "rmmod", "busybox"};
    for (const char *t : tools) {
        const std::string p = trap + "/" + t;
        FILE *f = fopen(p.c_str(), "w");
        ASSERT_NE(nullptr, f);
        // Each trap leaves a file of its own when it runs and reports success, so a caller would
        // not notice; only the file gives it away.
        fprintf(f, "#!/bin/sh\ntouch '%s/canary-%s'\nexit 0\n", trap.c_str(), t);
        fclose(f);
        chmod(p.c_str(), 0755);
    }
    // Copied to a string before setenv, which may make the pointer from getenv invalid.
    const std::string old = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (trap + ":" + old).c_str(), 1);
    root_.write("/mnt/sdcard/UPGRADE.txt", "[upgrade]\nCHIP=KX4719\nFILE2=1\n");
    root_.write("/mnt/sdcard/DSTN517_Kernel.bin", pattern(5000, 5));
    const int r = CardUpgrade();
    // Together with the upgrade these calls use the driver, mount and format commands. Their
    // results are not looked at; the traps are what counts.
    ConnectSDCard();
    DisconnectSDCard();
    SdCardFormatCommand();
    // PATH belongs to the whole process, so it is put back before the checks.
    setenv("PATH", old.c_str(), 1);
    EXPECT_EQ(0, r);
    EXPECT_TRUE(root_.read("/.board/flash/mtd1.img") == pattern(5000, 5));
    // Shows that the flash command really ran. Without this, a missing trap file could also mean
    // that nothing was called.
    EXPECT_NE(std::string::npos, root_.tools_log().find("flashcp -v /dev/card_DSTN517_Kernel.bin /dev/mtd1"));
    for (const char *t : tools) EXPECT_FALSE(fs::exists(trap + "/canary-" + t)) << t;
    fs::remove_all(trap);
}

// ---- Format, remount, stream storage ------------------------------------------------

TEST_F(SdCard, FormatStepsEmptyTheCardAndMountIt) {
    ASSERT_EQ(0, board_mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", 0, nullptr));
    root_.write("/mnt/sdcard/DCIM/old.mp4", "x");
    size_t mark = command_count();
    EXPECT_EQ(0, SdCardFormatCommand());
    // The full list is compared, so a step too many or in another order fails as well.
    EXPECT_EQ((Strings{"umount /mnt/sdcard", "mkfs.vfat /dev/mmcblk0p1", "mount -t vfat /dev/mmcblk0p1 /mnt/sdcard"}),
              commands(mark));
    EXPECT_FALSE(fs::exists(root_.host("/mnt/sdcard/DCIM")));
    EXPECT_EQ(1, CheckSDCardState());
    // Not mounted: nothing to unmount.
    board_umount("/mnt/sdcard");
    mark = command_count();
    // With no mount in the table the umount step is left out, where it would only fail.
    EXPECT_EQ(0, SdCardFormatCommand());
    EXPECT_EQ((Strings{"mkfs.vfat /dev/mmcblk0p1", "mount -t vfat /dev/mmcblk0p1 /mnt/sdcard"}), commands(mark));
    ASSERT_EQ(0, board_host_set_sd_card(0));
    board_umount("/mnt/sdcard");
    // No card node can be found, so there is nothing to format.
    EXPECT_EQ(-1, SdCardFormatCommand());
}

// Each failing step fails the format, and the steps after it do not run.
TEST_F(SdCard, FormatStepThatFailsFailsTheFormat) {
    const struct {
        const char *tool;
        // The failing tool is in its own list, since a command is logged even when it fails.
        Strings run;  // the tool lines that ran
    } rows[] = {
        {"umount", {"umount /mnt/sdcard"}},
        {"mkfs.vfat", {"umount /mnt/sdcard", "mkfs.vfat /dev/mmcblk0p1"}},
        {"mount", {"umount /mnt/sdcard", "mkfs.vfat /dev/mmcblk0p1", "mount -t vfat /dev/mmcblk0p1 /mnt/sdcard"}},
    };
    for (const auto &r : rows) {
        // The row before may have left the card mounted (umount failed) or not (a later step
        // failed), so each row starts by unmounting.
        board_umount("/mnt/sdcard");
        ASSERT_EQ(0, board_mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", 0, nullptr));
        root_.write("/mnt/sdcard/kept", "x");
        ASSERT_EQ(0, board_host_set_tool_fault(r.tool, 1));
        const size_t mark = command_count();
        EXPECT_EQ(-1, SdCardFormatCommand()) << r.tool;
        // Lifted before the checks, so the next row's set-up meets no fault.
        ASSERT_EQ(0, board_host_set_tool_fault(r.tool, 0));
        EXPECT_EQ(r.run, commands(mark)) << r.tool;
    }
}

TEST_F(SdCard, RemountOfAReadOnlyCard) {
    ASSERT_EQ(0, board_mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", MS_RDONLY, nullptr));
    // Read-only gives the same 2 as a card that is not mounted at all.
    EXPECT_EQ(2, check_sd_card_mount());
    EXPECT_EQ(0, remount_sd_card());
    EXPECT_EQ(1u, count_commands("umount /dev/mmcblk0p1;sleep 1;mount -t auto /dev/mmcblk0p1 /mnt/sdcard;"));
    EXPECT_EQ(1, check_sd_card_mount());
    const size_t n = command_count();
    EXPECT_EQ(0, remount_sd_card());  // mounted properly: nothing to do
    // An unchanged count shows that a card in order is left alone, which spares a running
    // recording an unmount.
    EXPECT_EQ(n, command_count());
}

TEST_F(SdCard, CardFunctionsAreRegisteredForStreamStorage) {
    // The registration outlives a test, so it is cleared first; with none set, the getter returns
    // -1.
    kova_ipc_ss_set_card_hooks(nullptr);
    KovaSsCardHooks h{};
    EXPECT_EQ(-1, kova_ipc_ss_get_card_hooks(&h));
    // A set with missing functions is refused whole, so stream storage cannot come to call a null
    // pointer.
    KovaSsCardHooks partial{check_sd_card_mount, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(-1, kova_ipc_ss_set_card_hooks(&partial));
    SdCardRegisterHooks();
    ASSERT_EQ(0, kova_ipc_ss_get_card_hooks(&h));
    EXPECT_EQ(&check_sd_card_mount, h.check_sd_card_mount);
    EXPECT_STREQ("/mnt/sdcard", h.get_sd_mount_path());
    EXPECT_EQ(&get_sd_card_capacity, h.get_sd_card_capacity);
    EXPECT_EQ(&get_sd_record_write_mode, h.get_sd_record_write_mode);
    EXPECT_EQ(&remount_sd_card, h.remount_sd_card);
    // Called through the table to show that it works there; nothing is mounted in this test, hence
    // 2.
    EXPECT_EQ(2, h.check_sd_card_mount());

    EXPECT_EQ(0, InitStreamStorage("/mnt/sdcard/"));
    EXPECT_EQ((Strings{"kova_ipc_ss_init /mnt/sdcard/ 500"}), fake::calls());
}

TEST_F(SdCard, RecordWriteModeTable) {
    // Off gives 0 whatever the mode. On gives 1 for mode 0 and 2 for other modes, so the odd value
    // 7 acts like 1.
    const struct {
        int on_off, mode, want;
    } rows[] = {{0, 0, 0}, {0, 1, 0}, {1, 0, 1}, {1, 1, 2}, {1, 7, 2}};
    for (auto &r : rows) {
        SettingWriteNumber("kova_sd_record_on_off", r.on_off);
        SettingWriteNumber("kova_sd_record_mode", r.mode);
        EXPECT_EQ(r.want, get_sd_record_write_mode()) << r.on_off << " " << r.mode;
    }
}

TEST_F(SdCard, CapacityAgreesWithTheDataPoint) {
    // Fragment size and block size differ: both figures count fragments.
    struct statfs st{};
    st.f_bsize = 32768;
    // 1000 fragments of 4096 bytes are 4000 KiB, and 400 free ones are 1600, which leaves 2400
    // used. With f_bsize the total would be 32000, and with f_bavail the free part would be 1200.
    st.f_frsize = 4096;
    st.f_blocks = 1000;
    st.f_bfree = 400;
    st.f_bavail = 300;
    SdCapacity c = SdCapacityOf(&st);
    EXPECT_EQ(4000u, c.total_kb);
    EXPECT_EQ(2400u, c.used_kb);
    EXPECT_EQ(1600u, c.free_kb);

    ASSERT_EQ(0, board_host_set_statfs("/mnt/sdcard", 7800000, 1200000));
    // Preset to 1, so a figure that is not written shows up.
    uint32_t total = 1, used = 1, free_kb = 1;
    ASSERT_EQ(0, get_sd_card_capacity(&total, &used, &free_kb));
    SdCapacity dp = SdGetCapacity();
    EXPECT_EQ(dp.total_kb, total);
    EXPECT_EQ(dp.used_kb, used);
    EXPECT_EQ(dp.free_kb, free_kb);
    EXPECT_EQ(7800000u, total);
    EXPECT_EQ(1200000u, free_kb);
    // No file system to ask: zeros and a failure.
    board_host_set_statfs("/mnt/sdcard", 0, 0);
    fs::remove_all(root_.host("/mnt/sdcard"));
    EXPECT_EQ(-1, get_sd_card_capacity(&total, &used, &free_kb));
    // The variables still hold the figures from above, so a failing call has to overwrite them
    // with zeros.
    EXPECT_EQ(0u, total + used + free_kb);
}

// ---- The card upgrade's texts --------------------------------------------------------

TEST(CardUpgradeText, PartitionTableAndDescriptorRoundTrip) {
    // Sizes are hexadecimal: 00040000 is 262144 bytes. mtd10 is there so that a search for mtd1 by
    // prefix alone could be caught, and the last two lines have a size that is no number and no
    // size at all.
    const std::string mtd = "dev:    size   erasesize  name\nmtd0: 00040000 00010000 \"BOOT\"\n"
                            "mtd1: 00280000 00010000 \"KERNEL\"\nmtd10: 00001000 00010000 \"X\"\n"
                            "mtd2: zz 00010000 \"bad\"\nmtd3:\n";
    // A name works with or without "/dev/". A partition missing from the table and an empty name
    // both give -1.
    const struct {
        const char *part;
        int result;
        uint64_t size;
    } rows[] = {{"/dev/mtd0", 0, 0x40000}, {"mtd1", 0, 0x280000}, {"/dev/mtd10", 0, 0x1000},
                {"/dev/mtd2", -1, 0},      {"/dev/mtd3", -1, 0},  {"/dev/mtd4", -1, 0},
                {"/dev/", -1, 0}};
    for (auto &r : rows) {
        uint64_t size = 0;
        EXPECT_EQ(r.result, CardUpgradePartitionSize(mtd.data(), mtd.size(), r.part, &size)) << r.part;
        if (r.result == 0) {
            EXPECT_EQ(r.size, size) << r.part;
        }
    }
    char text[256];
    // 0x14 has two separate bits set, 2 and 4, so a selection that is shifted or cut on its way
    // through the text comes back different.
    const int n = CardUpgradeFormat(0x14, CARD_UPGRADE_CHIP, text, sizeof text);
    ASSERT_GT(n, 0);
    uint32_t sel = 0;
    EXPECT_EQ(CARD_UPGRADE_OK, CardUpgradeParse(text, static_cast<size_t>(n), &sel));
    EXPECT_EQ(0x14u, sel);
    // Text that does not fit in 8 bytes is an error, not a shortened descriptor.
    EXPECT_EQ(-1, CardUpgradeFormat(1, CARD_UPGRADE_CHIP, text, 8));
    // The five images have the indexes 0 to 4, so 5 is the first one past the end.
    EXPECT_EQ(nullptr, CardUpgradeImageAt(5));
}

}  // namespace
