// The card thread: orders from the indoor unit and the phone app (format,
// upgrade from the card, connect and test), and the card check once a
// second that mounts the card and follows its state.
#include "app_device_state.h"
#include "app_flash_guard.h"
#include "app_log.h"
#include "app_osd.h"
#include "app_record.h"
#include "app_sd_card.h"
#include "app_sd_card_test_hooks.h"
#include "app_serial_link.h"
#include "app_settings.h"
#include "app_talk_loop.h"
#include "board/board.h"
#include "sd_card_internal.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace {

enum : uint8_t {
    kCmdCardPresence = 32,
    kCmdFormatDone = 47,
    kCmdUpgrade = 49,
    kCmdCardTestFailed = 51,
};
enum : uint8_t { kUpgradeStarting = 1, kUpgradeFinished = 100, kUpgradeFailed = 0 };
enum : uint8_t { kActivityIdle = 0, kActivityRecording = 2 };
constexpr int kCardItem = 4;
constexpr uint16_t kCardItemRefresh = 50;
constexpr uint16_t kCardItemDisplay = 65535;
constexpr uint32_t kPassMs = 1000;
constexpr uint32_t kFormatSettleMs = 1000;
const char kTestFile[] = "/mnt/sdcard/tmp.info";
constexpr size_t kTestBytes = 1024;
constexpr uint8_t kTestByte = 0x12;

// A card that stays unusable after being mounted (write-protected, a
// damaged file system) is mounted again after 2 s, 4 s, ... up to once a
// minute, not every pass.
constexpr uint32_t kRemountFirstMs = 2000;
constexpr uint32_t kRemountMaxMs = 60000;

// Only the card thread touches these (tests reset them between cases).
std::atomic<bool> g_format_pending{false};
std::atomic<bool> g_mounted_here{false};
// The last check found the card usable: every entry into state 1 is
// announced, however the card got there.
std::atomic<bool> g_card_usable{false};
std::atomic<bool> g_started{false};

// The remount of an unusable card: when the next may run, the wait after
// it, and whether the card's state was reported.
struct Remount {
    uint64_t due_ms = 0;
    uint32_t wait_ms = 0;
    bool tried = false;
    bool reported = false;
};
Remount g_remount;

bool viewers() { return DeviceState.live_viewer_count.load() > 0; }

void show_card_item() {
    if (viewers()) ShowBitmapItem(kCardItem, kCardItemRefresh, kCardItemDisplay);
}

void leave_recording_mode() {
    uint8_t recording = kActivityRecording;
    DeviceState.activity_mode.compare_exchange_strong(recording, kActivityIdle);
}

// Formats the card that is in use, then hands it to the indoor unit.
void format_card() {
    DeviceState.sd_state.store(SD_STATE_FORMATTING);
    const int r = FormatSDCard();
    board_sleep_ms(kFormatSettleMs);
    DisconnectSDCard();
    // A format that failed is not reported as done.
    if (r != 0) APP_ERR("card format failed (%d)", r);
    PostIndoorCmd(kCmdFormatDone, r == 0 ? 1 : 0, 0, 0);
    DeviceState.sd_state.store(SD_STATE_USABLE);
}

void order_format() {
    const uint32_t sd = DeviceState.sd_state.load();
    printf("[MSG_CARD_FORMAT]%u\r\n", sd);
    if (sd == SD_STATE_USABLE) {
        printf("Card Format card\r\n");
        format_card();
    } else if (sd == SD_STATE_UNKNOWN) {
        printf("Card Format no card\r\n");
        g_format_pending.store(true);
        ConnectSDCard();
    }
}

void order_upgrade() {
    const uint8_t mode = DeviceState.activity_mode.load();
    if (mode == ACTIVITY_CARD_UPGRADE_WAIT || mode == ACTIVITY_CARD_UPGRADE_DUE) return;
    // The cloud's image comes first: the indoor unit hears no at once.
    if (CardUpgradeCloudBusy()) {
        PostIndoorCmd(kCmdUpgrade, kUpgradeFailed, 0, 0);
        return;
    }
    if (DeviceState.sd_state.load() == SD_STATE_USABLE) {
        DeviceState.activity_mode.store(ACTIVITY_CARD_UPGRADE_DUE);
        PostIndoorCmd(kCmdUpgrade, kUpgradeStarting, 0, 0);
    } else {
        DeviceState.activity_mode.store(ACTIVITY_CARD_UPGRADE_WAIT);
        ConnectSDCard();
    }
}

void take_order() {
    CardEventMsg m;
    if (TakeCardEventMsg(&m) != 1) return;
    printf("Order:%d, para1:%d,para2:%d\r\n", m.order, m.arg1, m.arg2);
    switch (m.order) {
    case CARD_ORDER_FORMAT: order_format(); break;
    case CARD_ORDER_UPGRADE: order_upgrade(); break;
    case CARD_ORDER_CONNECT_TEST:
        printf("===== Connect Card && Test\r\n");
        ConnectSDCard();
        DeviceState.sd_state.store(SD_STATE_TESTING);
        break;
    default: APP_ERR("unknown card order %d", m.order); break;
    }
}

void run_upgrade_step() {
    const uint8_t mode = DeviceState.activity_mode.load();
    if (mode == ACTIVITY_CARD_UPGRADE_DUE) {
        printf("Card Upgrade......\r\n");
        // A restart or reset waits from here until the indoor unit was told
        // the outcome; once one is under way, nothing is written.
        const bool may_write = FlashWriteBegin() != 0;
        const int r = may_write ? CardUpgrade() : -1;
        DeviceState.activity_mode.store(kActivityIdle);
        // Finished only when every selected image was written, and never
        // ahead of the "starting" notice still waiting in the queue.
        SendIndoorCmdAfterPosted(kCmdUpgrade, r == 0 ? kUpgradeFinished : kUpgradeFailed, 0, 0);
        if (may_write) FlashWriteEnd();
        board_sleep_ms(kPassMs);
    } else if (mode == ACTIVITY_CARD_UPGRADE_WAIT) {
        DeviceState.activity_mode.store(ACTIVITY_CARD_UPGRADE_DUE);
        PostIndoorCmd(kCmdUpgrade, kUpgradeStarting, 0, 0);
    }
}

// Writes a block to the card, reads it back and compares.
bool card_test_passes() {
    std::vector<uint8_t> out(kTestBytes, kTestByte), in(kTestBytes, 0);
    FILE *f = board_fopen(kTestFile, "wb");
    if (!f) return false;
    bool ok = fwrite(out.data(), 1, out.size(), f) == out.size() && fflush(f) == 0 && fsync(fileno(f)) == 0;
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        board_unlink(kTestFile);
        return false;
    }
    f = board_fopen(kTestFile, "rb");
    if (!f) return false;
    const size_t n = fread(in.data(), 1, in.size(), f);
    const bool longer = fgetc(f) != EOF;
    fclose(f);
    board_unlink(kTestFile);
    return n == in.size() && !longer && in == out;
}

void card_test() {
    printf("Card Test Start\r\n");
    if (card_test_passes()) {
        printf("Card Test OK\r\n");
    } else {
        APP_ERR("card test failed");
        PostIndoorCmd(kCmdCardTestFailed, 0, 0, 0);
    }
}

void card_gone() {
    SdMutex().unlock();
    DisconnectSDCard();
    SdMutex().lock();
    IPC_APP_report_sd_status_changed(SD_STATE_NO_DEVICE);
    printf("sd out\r\n");
    show_card_item();
    g_mounted_here.store(false);
    PostIndoorCmd(kCmdCardPresence, 0, 0, 0);
    DeviceState.activity_mode.store(kActivityIdle);
}

void card_usable(uint32_t before) {
    if (!g_card_usable.load()) {
        IPC_APP_report_sd_status_changed(SD_STATE_USABLE);
        printf("sd in\r\n");
        g_mounted_here.store(true);  // it is mounted already: status 1 says so
        HideBitmapItem(kCardItem);
        PostIndoorCmd(kCmdCardPresence, 1, 0, 0);
        DeviceState.activity_mode.store(kActivityIdle);
    }
    if (before == SD_STATE_TESTING) card_test();
}

// A card in the slot that is not mounted writable: mounted again with a
// growing wait; when a mount did not make it usable, that is reported
// once.
void card_unusable() {
    char node[SD_NODE_MAX];
    if (g_mounted_here.load() || FindCardNode(node, sizeof node) != 0) return;
    if (g_remount.tried && !g_remount.reported) {
        APP_ERR("the card cannot be mounted writable: mounted again after up to %u s", kRemountMaxMs / 1000);
        IPC_APP_report_sd_status_changed(SD_STATE_BAD);
        g_remount.reported = true;
    }
    const uint64_t now = board_monotonic_ms();
    if (g_remount.tried && now < g_remount.due_ms) return;
    SdMountCard(node);
    g_remount.wait_ms = g_remount.tried ? std::min(g_remount.wait_ms * 2, kRemountMaxMs) : kRemountFirstMs;
    g_remount.due_ms = now + g_remount.wait_ms;
    g_remount.tried = true;
}

}  // namespace

extern "C" void CardPlugEventProc(void) {
    // A connect or disconnect is under way: look again next pass.
    if (DeviceState.card_operation_done.load() == 0) return;
    std::lock_guard<std::mutex> lk(SdMutex());
    const int status = CheckSDCardState();
    const uint32_t before = DeviceState.sd_state.load();
    if (static_cast<uint32_t>(status) != before) printf("status %d %u\r\n", status, before);
    char node[SD_NODE_MAX];
    switch (status) {
    case SD_STATE_UNKNOWN:
        if (FindCardNode(node, sizeof node) == 0) {
            SdMountCard(node);
            show_card_item();
            g_mounted_here.store(true);
            printf("sd unknown %s\n", node);
        }
        leave_recording_mode();
        break;
    case SD_STATE_BAD:
        card_unusable();
        leave_recording_mode();
        break;
    case SD_STATE_NO_DEVICE:
        g_remount = Remount{};
        if (g_card_usable.load()) card_gone();
        break;
    case SD_STATE_USABLE:
        g_remount = Remount{};
        card_usable(before);
        break;
    default: break;
    }
    // A test ordered while the card is not usable yet waits for it.
    const bool test_waits = before == SD_STATE_TESTING && status != SD_STATE_USABLE && status != SD_STATE_NO_DEVICE;
    DeviceState.sd_state.store(test_waits ? static_cast<uint32_t>(SD_STATE_TESTING) : static_cast<uint32_t>(status));
    g_card_usable.store(status == SD_STATE_USABLE);
}

void CardEventPass() {
    take_order();
    if (g_format_pending.load() && DeviceState.sd_state.load() == SD_STATE_USABLE) {
        printf("\r\nCard Format......\r\n");
        g_format_pending.store(false);
        format_card();
    }
    run_upgrade_step();
    CardPlugEventProc();
}

void SdCardResetForTest() {
    g_remount = Remount{};
    g_format_pending.store(false);
    g_mounted_here.store(false);
    g_card_usable.store(false);
}

extern "C" void *CardPlugEventThread(void *) {
    pthread_detach(pthread_self());
    AppThreadStart("CardPlugEventThread");
    TalkQueuesOpen();
    board_mkdir(SD_MOUNT_POINT, 0777);
    for (;;) {
        CardEventPass();
        board_sleep_ms(kPassMs);
    }
    return nullptr;
}

extern "C" int CardPlugEventThreadStart(void) {
    bool idle = false;
    if (!g_started.compare_exchange_strong(idle, true)) return 0;
    SdCardRegisterHooks();
    // No connect or disconnect is under way at start: the first pass checks
    // the card (a flag left at 0 would skip every pass until the indoor
    // unit happened to hand the card over and back).
    DeviceState.card_operation_done.store(1);
    pthread_t t;
    int r = pthread_create(&t, nullptr, CardPlugEventThread, nullptr);
    if (r != 0) {
        APP_ERR("CardPlugEventThread not started: %s", strerror(r));
        g_started.store(false);
        return -1;
    }
    return 0;
}
