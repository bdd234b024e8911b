// The card's figures and the format sequence that the cloud starts.
#include "app_log.h"
#include "app_record.h"
#include "app_sd_card.h"
#include "app_sdk_storage.h"
#include "app_settings.h"
#include "board/board.h"

#include <pthread.h>
#include <sys/statfs.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Computes the card's capacity figures and runs the format as a detached thread that reports its
// progress as data points. SdFormatStart claims the running flag and the thread clears it at its
// end, so one format runs at a time. Writers and playback are stopped before the card is
// formatted, and the new capacity is reported before the progress reaches 100.
const char kMountPoint[] = "/mnt/sdcard";
constexpr uint8_t kDpCapacity = 109;
constexpr uint8_t kDpFormat = 111;
constexpr uint8_t kDpProgress = 117;
constexpr uint32_t kStepMs = 1000;
enum { kWriteNone = 0, kWriteContinuous = 2 };

// Guards g_last, the last figures read successfully.
std::mutex g_capacity_mu;
SdCapacity g_last{};
std::atomic<bool> g_formatting{false};
std::atomic<uint32_t> g_progress{0};

void progress(uint32_t percent) {
    g_progress.store(percent);
    ReportDpValue(kDpProgress, percent);
}

}  // namespace

extern "C" SdCapacity SdCapacityOf(const struct statfs *st) {
    // Both figures in fragments, as the file system counts its blocks.
    const uint64_t frag = static_cast<uint64_t>(st->f_frsize ? st->f_frsize : st->f_bsize);
    SdCapacity c{};
    c.total_kb = static_cast<uint32_t>(static_cast<uint64_t>(st->f_blocks) * frag / 1024);
    c.free_kb = static_cast<uint32_t>(static_cast<uint64_t>(st->f_bfree) * frag / 1024);
    // Taken from the rounded figures, so used and free always add up to total.
    c.used_kb = c.total_kb - c.free_kb;
    return c;
}

extern "C" SdCapacity SdGetCapacity(void) {
    std::lock_guard<std::mutex> lk(g_capacity_mu);
    struct statfs st;
    // When statfs fails, the previous figures are returned, or zeros if none were read yet.
    if (board_statfs(kMountPoint, &st) == 0) g_last = SdCapacityOf(&st);
    printf("curr sd total:%u used:%u empty:%u \r\n", g_last.total_kb, g_last.used_kb, g_last.free_kb);
    return g_last;
}

extern "C" void SdCapacityText(char *out, size_t len) {
    SdCapacity c = SdGetCapacity();
    std::snprintf(out, len, "%u|%u|%u", c.total_kb, c.used_kb, c.free_kb);
}

extern "C" int SdFormatRunning(void) { return g_formatting.load() ? 1 : 0; }

extern "C" uint32_t SdFormatProgress(void) { return g_progress.load(); }

extern "C" int SdFormatStart(void) {
    bool idle = false;
    // Test and claim are one atomic step, so of two callers at the same moment only one starts a
    // thread.
    if (!g_formatting.compare_exchange_strong(idle, true)) {
        APP_ERR("a card format runs already: this one is refused");
        return -1;
    }
    printf("start to format sd_card \r\n");
    pthread_t t;
    int r = pthread_create(&t, nullptr, SdFormatThread, nullptr);
    if (r != 0) {
        APP_ERR("format thread not started: %s", strerror(r));
        // No thread exists to clear the flag, so it is released here; left set, it would refuse
        // every later format.
        g_formatting.store(false);
        return -1;
    }
    return 0;
}

extern "C" void *SdFormatThread(void *) {
    pthread_detach(pthread_self());
    progress(0);
    board_sleep_ms(kStepMs);
    progress(10);
    // Recording, playback and MP4 use of the card end first, since a file still open on it would
    // make umount fail and the format with it.
    AppSsSetWriteMode(kWriteNone);
    AppSsPbStopAll();
    Mp4ReleaseCard(1);
    board_sleep_ms(kStepMs);
    progress(30);
    board_sleep_ms(kStepMs);
    // Failure here leaves the progress at 30; success moves it on to 80.
    if (SdCardFormatCommand() != 0) {
        // The progress stays where it was and the format's data point says
        // it is not done: a failed format is never reported as finished.
        APP_ERR("card format failed: progress stops at %u", g_progress.load());
        ReportDpBool(kDpFormat, 0);
        AppSsSetWriteMode(kWriteContinuous);
        g_formatting.store(false);
        return nullptr;
    }
    progress(80);
    AppSsSetWriteMode(kWriteContinuous);
    board_sleep_ms(kStepMs);
    char text[100];
    // Read after the format has mounted the card again, so the figures are those of the new file
    // system.
    SdCapacityText(text, sizeof text);
    ReportDpString(kDpCapacity, text);
    progress(100);
    // Cleared last, so a new format cannot start while this one is still reporting.
    g_formatting.store(false);
    return nullptr;
}
