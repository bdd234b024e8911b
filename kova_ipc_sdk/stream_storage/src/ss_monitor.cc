// The card monitor "disk_monitor": card state (data point 110), the first
// start of the recorder, the application's write mode, and deleting the
// oldest events when space runs low.
#include <errno.h>
#include <pthread.h>

#include <atomic>

#include "board/board.h"
#include "kova_stream_storage.h"
#include "kova_ipc_api.h"
#include "ss_file_ops.h"
#include "ss_state.h"
#include "ss_test_hooks.h"
#include "uni_log.h"

namespace kova_ss {
namespace {

// Watches the card in rounds about a second apart. A round asks the application's hooks for the
// card's state, tries a mounted card by making and removing a directory, acts when the state
// differs from the one last reported, and at intervals looks at the free space and deletes old
// events. What must last between rounds is in g_mon, which has no lock, so rounds must not run at
// the same time.
constexpr uint32_t kFullKb = 20480;       // below: the card counts as full
constexpr uint32_t kDeleteBelowKb = 102400;
constexpr uint32_t kCapacityRounds = 10;
constexpr uint32_t kRetestSecs = 10;
constexpr int kFsErrorsReported = 10;
constexpr int kUnknown = 0xFF;

struct Monitor {
    int last_test = kUnknown;
    uint32_t last_test_time = 0;
    bool card_absent = true;
    int reported = 0;
    uint32_t round = 0;
    bool low_reported = false;
    // Asks for a capacity check in the next round instead of waiting for the tenth.
    bool check_now = false;
    int fs_errors = 0;
};
Monitor g_mon;

std::atomic<void (*)(int)> g_dp_sink{nullptr};

// Seconds on the monotonic clock: the card test is repeated by age.
uint32_t now_s() { return static_cast<uint32_t>(board_monotonic_ms() / 1000); }

// Gives 1 when the directory could be made and removed, 3 when making it failed with less than
// kFullKb free, and 2 for other failures.
int write_test(const KovaSsCardHooks &h, const std::string &mount) {
    const std::string p = mount + "/.kova_sd_test";
    // A directory left by an interrupted test must go first, since the test has to create a new
    // one to prove anything.
    if (is_dir(p.c_str()) && ops().rmdir(p.c_str()) != 0) return 2;
    if (is_dir(p.c_str())) return 2;
    if (ops().mkdirs(p.c_str()) != 0) {
        // Saved at once, because the capacity hook may change errno before it is logged.
        const int e = errno;
        uint32_t total = 0, used = 0, free_kb = 0;
        h.get_sd_card_capacity(&total, &used, &free_kb);
        if (free_kb < kFullKb) {
            PR_ERR("sdcard is full ,mkidr test fail\n");
            return 3;
        }
        PR_ERR("mkdir test fail. test_path = %s, errno %d\n", p.c_str(), e);
        return 2;
    }
    return ops().rmdir(p.c_str()) == 0 ? 1 : 2;
}

int card_state(const KovaSsCardHooks &h, const std::string &mount) {
    int state = h.check_sd_card_mount();
    if (state == 1) {
        const uint32_t now = now_s();
        // The test writes to the card, so a good result is kept until the card has been absent
        // (state 5). Result 3 is tested again each round, result 2 after kRetestSecs: a failure at
        // second 100 is retried from second 110.
        const bool run = g_mon.card_absent || g_mon.last_test == kUnknown || g_mon.last_test == 3 ||
                         (g_mon.last_test == 2 && now - g_mon.last_test_time >= kRetestSecs);
        g_mon.card_absent = false;
        if (run) {
            g_mon.last_test = write_test(h, mount);
            g_mon.last_test_time = now;
        }
        state = g_mon.last_test;
    }
    if (state == 5) g_mon.card_absent = true;
    return state;
}

void on_state_change(const KovaSsCardHooks &h, const std::string &mount, int state) {
    SsMgr &m = mgr();
    PR_NOTICE("report sd status %d -> %d\n", g_mon.reported, state);
    rec_int(2, state);
    report_dp110(state);
    g_mon.reported = state;
    if (state != 1) {
        kova_ipc_ss_set_write_mode(0);
        rec_str(3, "mode_none");
        return;
    }
    if (!m.real_started.load()) {
        const std::string base = m.base_path;
        const StreamMediaInfo info = m.info;
        int r = __kova_ipc_ss_init_real(base.c_str(), &info);
        err_int(4, r);
        m.real_started = r == 0;
    }
    const int mode = h.get_sd_record_write_mode();
    if (mode == 1 || mode == 2) {
        ops().mkdirs((mount + "/DCIM").c_str());
        kova_ipc_ss_set_write_mode(static_cast<uint32_t>(mode));
    }
}

void delete_step(const KovaSsCardHooks &h) {
    const int r = kova_ipc_ss_delete_oldest_event();
    // One event may not free enough, so the next round checks again; deletion then goes on at one
    // event a round.
    if (r == 4) g_mon.check_now = true;
    if (r != 6) return;
    rec_str(50, "fs_err");
    h.remount_sd_card();
    if (h.get_sd_record_write_mode() == 2) set_status(1);
    // The eleventh failure since the last such report sends state 2, then the count starts again.
    if (++g_mon.fs_errors > kFsErrorsReported) {
        report_dp110(2);
        g_mon.fs_errors = 0;
    }
}

void capacity_round(const KovaSsCardHooks &h) {
    uint32_t total = 0, used = 0, free_kb = 0;
    if (h.get_sd_card_capacity(&total, &used, &free_kb) != 0) return;
    // With 50000 KB free an event is deleted and nothing is reported. With 15000 KB the first
    // check only reports, and deletion starts at the next check.
    if (free_kb < kFullKb) {
        if (!g_mon.low_reported) {
            PR_WARN("sd card free %u KB <= %u KB, report abnormal state.", free_kb, kFullKb);
            report_dp110(2);
            g_mon.low_reported = true;
            return;
        }
    } else {
        // Exactly 20480 KB free counts as normal.
        if (g_mon.low_reported) {
            PR_NOTICE("sd card return back to normal capacity state.");
            report_dp110(1);
            g_mon.low_reported = false;
        }
        if (free_kb >= kDeleteBelowKb) return;
    }
    delete_step(h);
}

void round_once() {
    KovaSsCardHooks h;
    if (kova_ipc_ss_get_card_hooks(&h) != 0) return;
    const char *mp = h.get_sd_mount_path();
    const std::string mount = mp ? mp : "";
    const int state = card_state(h, mount);
    PR_DEBUG("sd card status %d", state);
    if (state != g_mon.reported) on_state_change(h, mount, state);
    // State 3 is let through because deleting events is what frees a full card.
    if (g_mon.reported == 1 || g_mon.reported == 3) {
        if (mgr().status.load() == SS_STATUS_PATH_ERR && h.get_sd_record_write_mode() == 2) {
            kova_ipc_ss_set_write_mode(2);
        }
        if (g_mon.round % kCapacityRounds == 0 || g_mon.check_now) {
            g_mon.check_now = false;
            capacity_round(h);
        }
    }
    g_mon.round++;
}

}  // namespace

void report_dp110(int value) {
    if (auto sink = g_dp_sink.load()) {
        sink(value);
        return;
    }
    const uint32_t v = static_cast<uint32_t>(value);
    kova_ipc_dp_report(nullptr, 110, IPC_DP_TYPE_VALUE, &v, 1);
}

void set_dp110_sink(void (*sink)(int)) { g_dp_sink = sink; }

void test_monitor_round() { round_once(); }

void monitor_reset() { g_mon = Monitor{}; }

void monitor_thread_main() {
    pthread_setname_np(pthread_self(), "disk_monitor");
    PR_NOTICE("SD task begin___");
    while (mgr().init_state.load() != 0) {
        round_once();
        // Sleeps in tenths of a second so that a cleared init_state ends the thread soon.
        for (int i = 0; i < 10 && mgr().init_state.load() != 0; ++i) board_sleep_ms(100);
    }
    PR_NOTICE("SD task end___");
}

}  // namespace kova_ss
