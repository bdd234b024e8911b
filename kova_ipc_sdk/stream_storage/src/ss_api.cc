// The recording calls of stream storage: the ready step, the write mode,
// the event calls and the settings.
#include <errno.h>

#include <cstring>

#include "board/board.h"
#include "kova_stream_storage.h"
#include "ss_file_ops.h"
#include "ss_state.h"
#include "ss_test_hooks.h"
#include "uni_log.h"
#include "uni_time.h"

using namespace kova_ss;

namespace kova_ss {

// Makes the card ready for recording and turns the application's requests into changes of the
// shared SsMgr record. make_ready sets the paths, recovers unfinished events and sizes the frame
// buffer; __kova_ipc_ss_init_real then raises init_state to 2, which the write mode and event
// calls require, and starts the recording thread. Those calls write no frames: they set mode,
// status, type and limit for the recorder to act on. The uninit call joins the threads, closes an
// open event and puts the defaults back.
uint32_t slice_duration_for(const StreamMediaInfo *info) {
    const uint32_t fps = info->video_fps[0];
    const uint32_t d = fps ? info->video_gop[0] / fps : 0;  // a GOP of 0 or no rate: 10 s
    if (d > 9) return d;
    // A GOP of 6 to 9 s is doubled, so a slice spans two of them: 150 frames at 25 fps is 6 s and
    // gives 12. A 12 s GOP was returned as it is above, and a 2 s one falls through to 10.
    if (d >= 6) return d * 2;
    return 10;
}

namespace {

size_t buffer_size_for(const StreamMediaInfo &info) {
    // 768 is 6 * 1024 / 8, so the bitrate counts in kbit/s: 2048 gives 1572864 bytes.
    size_t size = static_cast<size_t>(info.video_bitrate[0]) * 768;  // six seconds of video
    if (info.channel_enable[MEDIA_CHANNEL_AUDIO]) {
        // Six seconds of raw samples, multiplied before the division by 8 bits: 8000 samples of 16
        // bits give 96000 bytes.
        size += static_cast<size_t>(info.audio_sample[MEDIA_CHANNEL_AUDIO]) *
                info.audio_databits[MEDIA_CHANNEL_AUDIO] * 6 / 8;
    }
    return size;
}

std::string dcim_of(const std::string &base) {
    // back() needs a non-empty string; make_ready refuses an empty path before it calls this.
    return base + (base.back() == '/' ? "DCIM" : "/DCIM");
}

// The ready step without the thread: paths, recovery, buffer.
int make_ready(const char *base_path, const StreamMediaInfo *info) {
    SsMgr &m = mgr();
    if (base_path == nullptr || base_path[0] == '\0') {
        PR_ERR("the base path is null");
        err_str(5, "path_err");
        return -2;
    }
    if (!is_dir(base_path)) {
        PR_ERR("the base path NOT exist %s", base_path);
        err_str(5, "path_none");
        return -2;
    }
    const std::string dcim = dcim_of(base_path);
    PR_DEBUG("mkdirs:%s", dcim.c_str());
    if (ops().mkdirs(dcim.c_str()) != 0) {
        PR_ERR("mkdir fail. currentPath = %s, errno %d\n", dcim.c_str(), errno);
        err_str(5, "mkdir_err");
        return -1;
    }
    m.base_path = base_path;
    m.dcim_path = dcim;
    // A null info keeps the one stored earlier, which the codec and the sizing below then use.
    if (info) m.info = *info;
    // Every time the card is ready (again): events that a card pull or a
    // power cut left unfinished get their names (the open one stays).
    recover_events(dcim.c_str(), m.info.video_codec[0]);
    // On a later call the buffer and the frames in it stay as they are, so a changed info alters
    // neither its size nor the slice duration.
    if (!m.buffer.empty()) return 0;  // sized once
    m.slice_duration = slice_duration_for(&m.info);
    const size_t size = buffer_size_for(m.info);
    rec_int(6, static_cast<int32_t>(size));
    try {
        m.buffer.assign(size, 0);
    } catch (...) {
        m.buffer.clear();
    }
    // Catches both a failed allocation and a computed size of 0, since either leaves the vector
    // empty.
    if (m.buffer.empty()) {
        PR_ERR("fail to malloc buffer for stream storage size %zu, slice_duration %u", size, m.slice_duration);
        err_str(5, "buf_err");
        return -1;
    }
    m.used = 0;
    PR_NOTICE("stream storage seize %zu bytes memory for media data, slice duration %u", size, m.slice_duration);
    return 0;
}

bool ready() { return mgr().init_state.load() == 2; }

}  // namespace

int test_put_frame(uint32_t type, const uint8_t *data, uint32_t size, uint64_t ts_ms, uint64_t pts_us) {
    return put_frame(type, data, size, ts_ms, pts_us);
}

// Goes to the ready state without a recording thread, so a test can feed frames itself through
// test_put_frame.
int test_ready(const char *base_path, const StreamMediaInfo *info, uint32_t max_events_per_day) {
    std::lock_guard<std::mutex> lk(api_mutex());
    SsMgr &m = mgr();
    log_seq_open();
    m.base_path = base_path ? base_path : "";
    m.max_events_per_day = max_events_per_day;
    int r = make_ready(base_path, info);
    if (r == 0) m.init_state = 2;
    return r;
}

void test_flush() { flush_buffer(); }

void test_configure(const char *base_path, const StreamMediaInfo *info, uint32_t max_events_per_day) {
    std::lock_guard<std::mutex> lk(api_mutex());
    SsMgr &m = mgr();
    log_seq_open();
    m.base_path = base_path;
    m.info = *info;
    m.max_events_per_day = max_events_per_day;
    // State 1 accepts the two settings calls, but the write mode and event calls still return -1.
    m.init_state = 1;
}

void test_reset() { kova_ipc_ss_uninit(); }

}  // namespace kova_ss

extern "C" int __kova_ipc_ss_init_real(const char *base_path, const StreamMediaInfo *info) {
    std::lock_guard<std::mutex> lk(api_mutex());
    SsMgr &m = mgr();
    // Runs even when the recorder is already going, because a card that comes back needs its
    // directory and its unfinished events seen to again.
    int r = make_ready(base_path, info);
    if (r != 0) return r;
    // Both conditions count: test_ready reaches state 2 with no thread, and then one still has to
    // be started.
    if (m.init_state.load() == 2 && m.record_thread.joinable()) return 0;
    m.init_state = 2;
    try {
        m.record_thread = std::thread(record_thread_main);
    } catch (...) {
        PR_ERR("__thread_stream_storage create failed ret[%d]", -1);
        // Without this the next attempt would take the sized-once return in make_ready; now it
        // sizes the buffer afresh.
        m.buffer.clear();
        m.init_state = 1;
        err_str(5, "thread_err");
        return -1;
    }
    err_str(5, "real_ok");
    PR_NOTICE("stream storage with SD init success");
    return 0;
}

extern "C" void kova_ipc_ss_uninit(void) {
    SsMgr &m = mgr();
    // Mode and state drop first, so the write mode and event calls are refused while the rest is
    // taken down.
    m.write_mode = 0;
    m.init_state = 0;
    // Joined before taking the lock: the monitor may be inside the ready
    // step, which takes it too.
    if (m.monitor_thread.joinable()) m.monitor_thread.join();
    // The recorder is joined after the monitor, because the monitor's last round may still have
    // started it.
    if (m.record_thread.joinable()) m.record_thread.join();
    std::lock_guard<std::mutex> lk(api_mutex());
    pb_stop_all_slots();
    monitor_reset();
    delete_reset();
    if (m.event_open) {
        // The frames buffered so far are kept; the event is named by its
        // last frame.
        m.status = SS_STATUS_STOP;
        // Has to come before the buffer is cleared, or the frames still in it would be lost.
        // last_t is in seconds and is widened before the multiplication, as 1700000000 * 1000 does
        // not fit 32 bits.
        put_frame(MEDIA_FRAME_TYPE_P, nullptr, 0, static_cast<uint64_t>(m.last_t) * 1000, 0);
    }
    m.buffer.clear();
    // clear() alone keeps the capacity, so this asks for the memory back. The empty buffer also
    // makes the next make_ready size it again.
    m.buffer.shrink_to_fit();
    m.used = 0;
    m.status = 0;
    m.event_open = false;
    m.open_event_start = 0;
    m.real_started = false;
    m.day_switch = false;
    m.event_type = 0;
    // The settings return to their defaults so that the next start does not inherit them.
    m.pre_record_secs = 2;
    m.max_event_duration = kMaxEventDuration;
    m.event_limit = kMaxEventDuration;
    // Closed last, so that the steps above can still log their records.
    log_seq_close();
}

extern "C" int kova_ipc_ss_set_write_mode(uint32_t mode) {
    SsMgr &m = mgr();
    if (!ready()) {
        PR_ERR("storage not inited");
        return -1;
    }
    if (mode > SS_WRITE_MODE_ALL) {
        PR_ERR("unsupported write mode %u", mode);
        return -2;
    }
    const uint32_t old = m.write_mode.load();
    PR_NOTICE("write_mode set %u -> %u", old, mode);
    if (old == mode) {
        // Asking for continuous mode again is how recording resumes after a path error, although
        // the mode itself does not change.
        if (mode == SS_WRITE_MODE_ALL && m.status.load() == SS_STATUS_PATH_ERR) set_status(1);
        return 0;
    }
    m.write_mode = mode;
    // Continuous mode starts recording at once and mode 0 goes idle. Event mode touches no status
    // here; it waits for a start call.
    if (mode == SS_WRITE_MODE_ALL) set_status(1);
    if (mode == SS_WRITE_MODE_NONE) set_status(0);
    return 0;
}

extern "C" uint32_t kova_ipc_ss_get_status(void) { return mgr().status.load(); }

extern "C" int kova_ipc_ss_start_event(void) {
    SsMgr &m = mgr();
    if (!ready()) {
        PR_ERR("the ss mgr not inited");
        return -1;
    }
    if (m.write_mode.load() != SS_WRITE_MODE_EVENT) {
        PR_ERR("curr mode:%u not support event.", m.write_mode.load());
        err_str(20, "mode_err");
        return -1;
    }
    rec_time(20, static_cast<uint32_t>(uni_time_get_frame_ms() / 1000));
    uint32_t st = m.status.load();
    // A path error counts as stopped, so an event can be tried again after one.
    if (st != SS_STATUS_IDLE && st != SS_STATUS_PATH_ERR) {
        PR_ERR("current event is not stopped,unable to start new one");
        return -1;
    }
    // The limit is set before the status: an earlier stop may have left it at 0, and the recorder
    // must not see the start with that old value.
    m.event_limit = m.max_event_duration.load();
    m.status = SS_STATUS_START;
    return 0;
}

static int stop_event_mode1(bool record) {
    SsMgr &m = mgr();
    if (record) rec_time(21, static_cast<uint32_t>(uni_time_get_frame_ms() / 1000));
    uint32_t st = m.status.load();
    // A start the recorder has not picked up yet counts as running too, so it can be stopped
    // before its first frame.
    if (st == SS_STATUS_START || st == SS_STATUS_RECORDING || st == SS_STATUS_RESTART) {
        m.event_limit = 0;  // the event ends at its next video frame
        return 0;
    }
    PR_ERR("No event on going now");
    return -1;
}

extern "C" int kova_ipc_ss_stop_event(void) {
    SsMgr &m = mgr();
    if (!ready()) {
        PR_ERR("the ss mgr not inited");
        return -1;
    }
    if (m.write_mode.load() != SS_WRITE_MODE_EVENT) {
        PR_ERR("curr mode:%u not support event.", m.write_mode.load());
        err_str(21, "mode_err");
        return -1;
    }
    return stop_event_mode1(true);
}

extern "C" int kova_ipc_ss_start_event_by_type(uint32_t type) {
    SsMgr &m = mgr();
    if (!ready()) {
        PR_ERR("the ss mgr not inited");
        return -1;
    }
    PR_NOTICE("start new event type[%u]", type);
    const uint32_t mode = m.write_mode.load();
    // Unlike kova_ipc_ss_start_event, this call also works in continuous mode; only mode 0 is
    // refused.
    if (mode == SS_WRITE_MODE_NONE) {
        PR_ERR("curr mode:%u not support event.", mode);
        return -1;
    }
    m.event_type = type;
    uint32_t st = m.status.load();
    if (st == SS_STATUS_IDLE || st == SS_STATUS_PATH_ERR) {
        // Typed events get the fixed maximum, not the duration set by
        // kova_ipc_ss_set_max_event_duration.
        m.event_limit = kMaxEventDuration;
        m.status = SS_STATUS_START;
        return 0;
    }
    if (mode == SS_WRITE_MODE_ALL) {
        PR_NOTICE("cur all time mode,force split new file type[%u]", type);
        m.status = SS_STATUS_RESTART;
        return -1;
    }
    PR_ERR("current event is not stopped,unable to start new one");
    return -1;
}

extern "C" int kova_ipc_ss_stop_event_by_type(uint32_t type) {
    SsMgr &m = mgr();
    if (!ready()) {
        PR_ERR("the ss mgr not inited");
        return -1;
    }
    PR_NOTICE("stop event type [%u]", type);
    const uint32_t mode = m.write_mode.load();
    if (mode == SS_WRITE_MODE_EVENT) return stop_event_mode1(false);
    if (mode == SS_WRITE_MODE_ALL) {
        PR_NOTICE("cur all write mode,force restart");
        // Continuous recording does not end with a typed event: it is split here and goes on as
        // type 0. The type passed in is only logged.
        m.status = SS_STATUS_RESTART;
        m.event_type = 0;
        return 0;
    }
    PR_ERR("cur not support");
    return -1;
}

extern "C" int kova_ipc_ss_set_pre_record_time(uint32_t secs) {
    SsMgr &m = mgr();
    // Any state but 0 will do, so the setting can be made before the card is ready.
    if (m.init_state.load() == 0) return -1;
    if (secs > kMaxPreRecordSecs) {
        PR_ERR("pre record frame num too big, %u max", kMaxPreRecordSecs);
        return -1;
    }
    m.pre_record_secs = secs;
    return 0;
}

extern "C" int kova_ipc_ss_set_max_event_duration(uint32_t secs) {
    SsMgr &m = mgr();
    if (m.init_state.load() == 0) return -1;
    if (secs > kMaxEventDuration) {
        PR_ERR("max event duration should NOT > %u", kMaxEventDuration);
        return -1;
    }
    // Read when kova_ipc_ss_start_event runs; an event already going keeps the limit it started
    // with.
    m.max_event_duration = secs;
    return 0;
}
