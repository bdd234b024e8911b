// The recorder: the put step that turns ring-buffer frames into event
// directories and slice files, and the thread "stream_storage" that feeds it.
#include <errno.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "kova_ring_buffer.h"
#include "kova_stream_storage.h"
#include "ss_file_ops.h"
#include "ss_state.h"
#include "uni_log.h"
#include "uni_time.h"

namespace kova_ss {
namespace {

constexpr uint32_t kMaxDirDuration = 9999;  // four digits in the name
// Frames come many times a second: a longer gap between two frames is the
// clock being set forward (the first time set, a step of the cloud's
// clock), or the recorder falling behind the ring, which then moves it on
// to its newest key frame however long it was away. The two differ in the
// frame clock: a step moves it against the monotonic clock, a late read
// does not.
constexpr uint32_t kClockStepS = 30;
constexpr int64_t kClockMovedMs = 5000;
// A frame read this soon after it was stamped carries the clock of now.
constexpr int64_t kFreshFrameMs = 2000;

int64_t frame_clock_now_ms() { return static_cast<int64_t>(uni_time_get_frame_ms()); }
int64_t clock_offset_now_ms(int64_t frame_now) {
    return frame_now - static_cast<int64_t>(board_monotonic_ms());
}

// An event ends at the frame time given, or at its last frame when the
// clock went back or jumped forward since: never before it began, never
// stretched over a step of the clock.
uint32_t end_time(const SsMgr &m, uint32_t t) {
    return t < m.last_t || t - m.last_t > kClockStepS ? m.last_t : t;
}

bool is_video(uint32_t type) { return type == MEDIA_FRAME_TYPE_P || type == MEDIA_FRAME_TYPE_I; }

std::string parent_of(const std::string &p) {
    size_t s = p.find_last_of('/');
    return s == std::string::npos ? p : p.substr(0, s);
}

// A card that went away or turned read-only stops recording until the
// disk monitor asks again.
void note_write_error(SsMgr &m, int err) {
    if (err == EROFS || err == ENOENT || err == EIO || err == ENOTDIR) {
        m.status = SS_STATUS_PATH_ERR;
        err_str(23, "path_err");
    }
}

void flush(SsMgr &m) {
    if (m.used == 0) return;
    const char *path = m.slice_path.c_str();
    const long before = file_size(path);
    void *f = ops().open(path, "ab");
    if (f == nullptr) {
        int e = errno;
        PR_ERR("fail to open %s, errno %d", path, e);
        note_write_error(m, e);
        m.used = 0;
        return;
    }
    size_t w = ops().write(m.buffer.data(), m.used, f);
    int e = errno;
    bool ok = w == m.used;
    if (!ok) PR_ERR("fwrite error! ret = %d\n", static_cast<int>(w));
    if (ops().sync(f) != 0) {
        e = errno;
        ok = false;
    }
    ops().close(f);
    if (!ok) {
        // A part-written append would leave a torn record in the middle of
        // the slice: cut the file back to its last whole record.
        ops().truncate(path, before < 0 ? 0 : before);
        note_write_error(m, e);
    } else if (before < 0) {
        ops().sync_dir(m.event_dir.c_str());  // the new slice's name
    }
    m.used = 0;
}

void append(SsMgr &m, uint32_t type, const uint8_t *data, uint32_t size, uint64_t ts_ms, uint64_t pts_us) {
    MediaFrameHeader h{type, size, ts_ms, pts_us};
    media_frame_header_encode(&h, m.buffer.data() + m.used);
    if (size) std::memcpy(m.buffer.data() + m.used + MEDIA_FRAME_HEADER_SIZE, data, size);
    m.used += MEDIA_FRAME_HEADER_SIZE + size;
}

bool fits(const SsMgr &m, uint32_t size) {
    return m.used + MEDIA_FRAME_HEADER_SIZE + static_cast<size_t>(size) <= m.buffer.size();
}

int stop_event(SsMgr &m, uint32_t t) {
    if (!m.event_open) {
        // Nothing was recorded since the last stop: no stale paths to touch.
        m.status = SS_STATUS_IDLE;
        return 0;
    }
    m.event_open = false;
    m.open_event_start = 0;
    if (!path_writable(m.event_dir)) {
        err_str(24, "path_err");
        m.used = 0;
        m.status = SS_STATUS_IDLE;
        return -1;
    }
    t = end_time(m, t);
    PR_NOTICE("stop event time %u", t);
    rec_time(25, t);
    PR_DEBUG("write buffer data size %zu to file %s", m.used, m.slice_path.c_str());
    flush(m);
    uint32_t dur = t > m.name_start ? t - m.name_start : 0;
    dur = std::min(dur, kMaxDirDuration);
    if (dur == 0) {
        err_time(26, t);
    } else {
        char fin[32];
        snprintf(fin, sizeof fin, "/%u_%04u", m.name_start, dur);
        std::string to = parent_of(m.event_dir) + fin;
        PR_NOTICE("rename event dir %s to %s", m.event_dir.c_str(), to.c_str());
        if (ops().rename(m.event_dir.c_str(), to.c_str()) != 0) {
            PR_ERR("rename fail, errno %d", errno);
        } else {
            ops().sync_dir(parent_of(m.event_dir).c_str());
        }
    }
    if (m.status != SS_STATUS_PATH_ERR) m.status = SS_STATUS_IDLE;
    return 0;
}

// Starts an event from a key frame: 0; 1 when every name the event could
// take is in use (the frame is passed over, the next key frame tries
// again); -1 when the card cannot be written.
int start_event(SsMgr &m, uint32_t t, uint64_t ts_ms) {
    m.event_start = t;
    m.event_start_ms = ts_ms;
    m.slice_start = t;
    m.slice_no = 0;
    m.last_t = t;
    m.used = 0;
    m.clock_offset_ms = clock_offset_now_ms(frame_clock_now_ms());
    PR_NOTICE("new event time %u", t);
    rec_time(22, t);
    if (!path_writable(m.base_path)) {
        m.status = SS_STATUS_PATH_ERR;
        err_str(23, "path_err");
        return -1;
    }
    // Another event of this second (one that ended in it, or one recorded
    // before the clock went back) keeps its name: this one is named by the
    // next free second, within its first slice.
    if (!free_event_start(m.dcim_path, t, m.slice_duration, std::string(), &m.name_start)) {
        PR_ERR("no free event name from %u on", t);
        m.status = SS_STATUS_START;
        return 1;
    }
    if (m.name_start != t) PR_NOTICE("event time %u taken, named %u", t, m.name_start);
    const std::string day = day_dir_of(m.name_start);
    char name[24];
    snprintf(name, sizeof name, "/%u_0000", m.name_start);
    m.event_dir = day + name;
    if (ops().mkdirs(m.event_dir.c_str()) != 0) {
        int e = errno;
        PR_ERR("mkdir fail. currentPath = %s, errno %d\n", m.event_dir.c_str(), e);
        m.status = SS_STATUS_PATH_ERR;
        err_str(23, "path_err");
        return -1;
    }
    // The new names down from DCIM survive a power loss.
    ops().sync_dir(day.c_str());
    ops().sync_dir(parent_of(day).c_str());
    ops().sync_dir(parent_of(parent_of(day)).c_str());
    m.slice_path = slice_file(m.event_dir, 0);
    m.status = SS_STATUS_RECORDING;
    m.event_open = true;
    m.open_event_start = m.name_start;
    write_info(m.event_dir, m.event_type.load(), m.info.video_codec[0]);
    return 0;
}

int restart_event(SsMgr &m, uint32_t stop_t, uint32_t t, uint64_t ts_ms) {
    stop_event(m, stop_t);
    return start_event(m, t, ts_ms);
}

// Slices are numbered by their start, seconds after the second the event
// is named by.
void new_slice(SsMgr &m, uint32_t t) {
    if (!path_writable(m.event_dir)) {
        m.status = SS_STATUS_PATH_ERR;
        return;
    }
    const uint32_t no = t - m.name_start;
    if (t < m.name_start || no <= m.slice_no) return;  // the current slice goes on
    flush(m);
    m.slice_path = slice_file(m.event_dir, no);
    m.slice_no = no;
    PR_DEBUG("new slice time %u, name %u", t, no);
    m.slice_start = t;
}

// Key-frame rules: the day switch, the longest event and the slice change.
int key_frame_rules(SsMgr &m, uint32_t t, uint64_t ts_ms) {
    LocalDate d = local_date(t);
    if (d.hour == 0 && d.min == 0) {
        // An event that began after midnight is of the new day already.
        const LocalDate began = local_date(m.event_start);
        const bool began_today = began.year == d.year && began.month == d.month && began.day == d.day;
        if (!m.day_switch && static_cast<uint32_t>(d.sec) <= m.slice_duration && began_today) m.day_switch = true;
        if (!m.day_switch && static_cast<uint32_t>(d.sec) <= m.slice_duration) {
            m.day_switch = true;
            rec_str(28, "day_switch");
            const int r = restart_event(m, t, t, ts_ms);
            if (r != 0) return r;
        }
    } else {
        // Off minute 0 the next midnight may split again.
        m.day_switch = false;
    }
    if (t - m.event_start >= m.max_event_duration.load()) {
        m.day_switch = false;
        PR_NOTICE("event too long, split");
        rec_str(28, "event_split");
        const int r = restart_event(m, t, t, ts_ms);
        if (r != 0) return r;
    }
    if (t - m.slice_start >= m.slice_duration) new_slice(m, t);
    return 0;
}

}  // namespace

bool path_writable(const std::string &path) {
    struct stat st;
    if (ops().stat(path.c_str(), &st) == 0 && (st.st_mode & 0200)) return true;
    SsMgr &m = mgr();
    if (m.unwritable_count++ % 50 == 0) PR_ERR("base_path[%s] un writeable", path.c_str());
    return false;
}

void flush_buffer() { flush(mgr()); }

int put_frame(uint32_t type, const uint8_t *data, uint32_t size, uint64_t ts_ms, uint64_t pts_us) {
    SsMgr &m = mgr();
    if (m.buffer.empty()) return -1;
    const uint32_t t = static_cast<uint32_t>(ts_ms / 1000);
    uint32_t st = m.status.load();
    if (st == SS_STATUS_STOP || m.write_mode.load() == SS_WRITE_MODE_NONE) {
        stop_event(m, std::max(t, m.last_t));
        rec_str(27, "stat_stop");
        return 0;
    }
    // A clock that went back would give negative offsets and durations, one
    // that jumped forward an event as long as the jump: the running event
    // ends at its last frame and a new one begins. A reader that fell
    // behind sees a gap as well, but with the clock where it was: its event
    // goes on.
    const int64_t frame_now = frame_clock_now_ms();
    const int64_t offset = clock_offset_now_ms(frame_now);
    const bool clock_moved = std::llabs(offset - m.clock_offset_ms) > kClockMovedMs;
    // Only the pictures tell: audio is read apart from them, and the ring
    // moves a lagging audio reader on by itself, so that audio may run
    // seconds ahead of the pictures or behind them.
    if (m.event_open && st == SS_STATUS_RECORDING && is_video(type) &&
        (t < m.event_start || t < m.slice_start || t < m.last_t || (t - m.last_t > kClockStepS && clock_moved))) {
        err_time(40, t);
        if (type != MEDIA_FRAME_TYPE_I) return 0;  // the new event starts on a key frame
        const int r = restart_event(m, m.last_t, t, ts_ms);
        if (r < 0) return -1;
        if (r > 0) return 0;
        st = m.status.load();
    }
    // Audio goes with the pictures of its time; audio from before the event
    // or far from its pictures (another clock) is passed over.
    if (m.event_open && !is_video(type) &&
        (t < m.event_start || (t > m.last_t ? t - m.last_t : m.last_t - t) > kClockStepS)) {
        return 0;
    }
    // A fresh video frame tells which clock the frames are stamped with now
    // (the clocks may have moved a little without a gap).
    if (is_video(type) && frame_now >= static_cast<int64_t>(ts_ms) &&
        frame_now - static_cast<int64_t>(ts_ms) <= kFreshFrameMs && m.event_open) {
        m.clock_offset_ms = offset;
    }
    // Events begin on a key frame, so that every slice can be decoded and
    // no audio comes before the first picture.
    if (st == SS_STATUS_START || st == SS_STATUS_RESTART) {
        if (type != MEDIA_FRAME_TYPE_I) {
            if (st == SS_STATUS_START || !m.event_open) return 0;
            st = SS_STATUS_RECORDING;  // the old event goes on until then
        } else {
            rec_str(27, st == SS_STATUS_RESTART ? "stat_reset" : "stat_start");
            const int r = st == SS_STATUS_RESTART ? restart_event(m, t, t, ts_ms) : start_event(m, t, ts_ms);
            if (r < 0) return -1;
            if (r > 0) return 0;
        }
    } else if (st != SS_STATUS_RECORDING) {
        return -1;
    }
    if (!m.event_open) return -1;
    if (is_video(type) && t > m.last_t) m.last_t = t;
    if (is_video(type)) {
        if (m.write_mode.load() == SS_WRITE_MODE_EVENT && t - m.event_start >= m.event_limit.load()) {
            if (fits(m, size)) append(m, type, data, size, ts_ms, pts_us);
            stop_event(m, t);
            rec_str(28, "event_timeout");
            return 0;
        }
        if (type == MEDIA_FRAME_TYPE_I) {
            const int r = key_frame_rules(m, t, ts_ms);
            if (r < 0) return -1;
            if (r > 0) return 0;
        }
        if (m.status.load() == SS_STATUS_PATH_ERR) return -1;
    }
    if (!fits(m, size) || m.used + MEDIA_FRAME_HEADER_SIZE + size == m.buffer.size()) {
        if (path_writable(m.event_dir)) {
            flush(m);
        } else {
            PR_WARN("clean buffer...");
            m.used = 0;
        }
    }
    if (!fits(m, size)) {
        // Larger than the whole buffer (six seconds of media): dropped.
        PR_ERR("frame size %u above the buffer %zu, dropped", size, m.buffer.size());
        return 0;
    }
    append(m, type, data, size, ts_ms, pts_us);
    return 0;
}

int set_status(int request) {
    SsMgr &m = mgr();
    PR_DEBUG("set status to %d, current status: %u", request, m.status.load());
    if (request == 1) {
        uint32_t st = m.status.load();
        if (st == SS_STATUS_RECORDING) {
            m.status = SS_STATUS_RESTART;
        } else if (st == SS_STATUS_STOP) {
            PR_NOTICE("during stop process, wait");
            // The thread ends the stop at its next frame; a thread that gets
            // no frames must not hang the caller (the disk monitor).
            for (int i = 0; i < 150 && m.status.load() == SS_STATUS_STOP; ++i) board_sleep_ms(20);
            if (m.status.load() == SS_STATUS_STOP) {
                PR_ERR("stop still pending, start requested anyway");
                m.status = SS_STATUS_RESTART;
                return 0;
            }
            PR_NOTICE("start");
            m.status = SS_STATUS_START;
        } else if (st != SS_STATUS_RESTART) {
            m.status = SS_STATUS_START;
        }
        return 0;
    }
    if (request == 0) {
        uint32_t st = m.status.load();
        if (st == SS_STATUS_START || st == SS_STATUS_RECORDING || st == SS_STATUS_RESTART) {
            m.status = m.open_event_start.load() != 0 ? SS_STATUS_STOP : SS_STATUS_IDLE;
        } else if (st != SS_STATUS_STOP) {
            m.status = SS_STATUS_IDLE;
        }
        return 0;
    }
    PR_ERR("invalid status setting, START & STOP only");
    return -2;
}

void record_thread_main() {
    pthread_setname_np(pthread_self(), "stream_storage");
    SsMgr &m = mgr();
    PR_NOTICE("stream_storage thread start");
    const bool audio = m.info.channel_enable[MEDIA_CHANNEL_AUDIO] != 0;
    bool anchored = false, v_retry = false, a_retry = false;
    while (m.init_state.load() == 2) {
        uint32_t st = m.status.load();
        if (st == SS_STATUS_IDLE || st == SS_STATUS_PATH_ERR) {
            anchored = false;
            board_sleep_ms(50);
            continue;
        }
        if (st == SS_STATUS_START && !anchored) {
            // Pre-recording: start that many frames back. The ring keeps
            // fewer than max_secs seconds, so the count is clamped to what
            // it can give, else the anchor would fail for ever.
            uint32_t fps = m.info.video_fps[0] ? m.info.video_fps[0] : 25;
            uint32_t secs = static_cast<uint32_t>(std::max(kova_ipc_ring_buffer_get_max_buf_secs(), 2));
            uint32_t limit = fps * (secs - 1) > 10 ? fps * (secs - 1) - 10 : 0;
            uint32_t back = std::min(m.pre_record_secs.load() * fps, limit);
            if (kova_ipc_ring_buffer_anchor_user(0, RING_BUFFER_USER_SD_STORAGE, back, 1) != OPRT_OK) {
                board_sleep_ms(20);  // re-checks status and init state above
                continue;
            }
            anchored = true;
        }
        RingBufferNode *v = kova_ipc_ring_buffer_get_video_frame(0, RING_BUFFER_USER_SD_STORAGE, v_retry);
        // A stand-in picture is never recorded: an event starts at the first
        // real key frame (the encoders give one after a stand-in).
        if (v && (v->flags & RING_BUFFER_FRAME_STAND_IN)) {
            v_retry = false;
        } else if (v) {
            v_retry = put_frame(v->type, v->data, v->size, v->timestamp, v->pts) != 0;
        }
        RingBufferNode *a = nullptr;
        if (audio) {
            a = kova_ipc_ring_buffer_get_audio_frame(MEDIA_CHANNEL_AUDIO, RING_BUFFER_USER_SD_STORAGE, a_retry);
            if (a) a_retry = put_frame(a->type, a->data, a->size, a->timestamp, a->pts) != 0;
        }
        if (!v && !a) board_sleep_ms(10);
        if (m.status.load() == SS_STATUS_IDLE) anchored = false;
    }
    PR_NOTICE("stream_storage thread finish");
}

}  // namespace kova_ss
