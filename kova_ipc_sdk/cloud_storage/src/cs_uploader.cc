// The uploader: the "cloud_storage" thread reads ring channels 0 and 9 as
// user 1, packs frames into slices, starts and ends events, and hands every
// slice and every group start and stop to the upload worker (cs_uploads.cc):
// it never waits for the cloud.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "cloud_storage_cs_test_hooks.h"
#include "cs_codec.h"
#include "cs_state.h"
#include "kova_ring_buffer.h"
#include "uni_log.h"
#include "uni_time.h"
#include "uni_work_queue.h"
#include "kova_ipc_mqt_proc.h"

namespace kova_cs {

namespace {

constexpr uint32_t kUser = RING_BUFFER_USER_CLOUD_STORAGE;
constexpr uint32_t kVideo = MEDIA_CHANNEL_MAIN_VIDEO;
constexpr uint32_t kAudio = MEDIA_CHANNEL_AUDIO;
constexpr uint32_t kGroupSeconds = 1800;

// The reader thread's own slice state (set up by init before it starts).
struct Slices {
    std::vector<uint8_t> buf;  // plain records; the upload worker encrypts them
    uint32_t used = 0;
    std::string name;
    uint32_t last_buffered = 0, slice_start = 0, group_start = 0;
    // the running slice's offset in its group (its name)
    uint32_t slice_offset = 0;
    // the times of the last video and audio frames stored in the group, in
    // the milliseconds the frames carry (0: none yet): a step back of less
    // than a second is seen too
    uint64_t last_video_ms = 0, last_audio_ms = 0;
    // the starts of the latest groups: no group takes the name of another
    std::deque<uint32_t> starts;
    bool new_day = false;
    bool wait_key = true;
    bool open = false;  // a group is open (its start queued)
} g_sl;

// Groups whose starts are remembered: far more than a clock stepped back
// and forth in a day starts.
constexpr size_t kStartsKept = 256;

pthread_t g_thread;
std::atomic<uint32_t> g_video_seq{0}, g_audio_seq{0};

// A credential this close to its expiration is replaced before it is used.
constexpr uint32_t kExpiryMarginSeconds = 60;
// What is queued at uninit is sent for at most this long.
constexpr uint32_t kDrainMs = 5000;

// True when the credentials' expiration, read on the UTC clock, is near or
// past.
bool credential_expiring() {
    const uint32_t until = st().cred_expires;
    return until != 0 && uni_time_get_posix() + kExpiryMarginSeconds >= until;
}

// Hands the running slice to the upload worker.
void queue_buffer() {
    if (g_sl.used == 0) return;
    queue_slice(g_sl.group_start, g_sl.name, std::vector<uint8_t>(g_sl.buf.begin(), g_sl.buf.begin() + g_sl.used),
                g_sl.last_buffered);
    g_sl.used = 0;
}

// A group starts at its first frame's second, or (that second named an
// earlier group: the clock stepped back) at the latest second before it no
// group took: no slice of it overwrites one of another group.
uint32_t unused_start(uint32_t t) {
    while (t > 0 && std::find(g_sl.starts.begin(), g_sl.starts.end(), t) != g_sl.starts.end()) --t;
    g_sl.starts.push_back(t);
    if (g_sl.starts.size() > kStartsKept) g_sl.starts.pop_front();
    return t;
}

void new_group(uint32_t t) {
    t = unused_start(t);
    g_sl.group_start = g_sl.slice_start = t;
    g_sl.slice_offset = 0;
    g_sl.last_video_ms = g_sl.last_audio_ms = 0;
    g_sl.used = 0;
    g_sl.wait_key = true;
    g_sl.name = slice_name(t, 0);
    PR_NOTICE("start: media_file name %s", g_sl.name.c_str());
}

// The name of the slice that begins at t: its offset in the group, past
// the running slice's (never below the group's start, never wrapped).
std::string next_slice_name(uint32_t t) {
    const uint32_t offset = t > g_sl.group_start ? t - g_sl.group_start : 0;
    g_sl.slice_offset = std::max(offset, g_sl.slice_offset + 1);
    return slice_name(g_sl.group_start, g_sl.slice_offset);
}

// Ends the open group: its rest, then its stop, go to the upload worker.
void stop_group() {
    if (!g_sl.open) return;
    if (g_sl.used > 0) PR_NOTICE("upload rest media buffer size %u to %s", g_sl.used, g_sl.name.c_str());
    queue_buffer();
    queue_group_stop(g_sl.group_start);
    g_sl.open = false;
}

// A group open (continuous storage, switched to events) ends with what it
// holds before the new one begins; the new one's start is queued, and its
// slices go after it.
void start_group(uint32_t t) {
    stop_group();
    new_group(t);
    queue_group_start(g_sl.group_start);
    g_sl.open = true;
}

void close_group() { stop_group(); }

void update_slice(uint32_t t) {
    rec_time(60, t);
    if (g_sl.used == 0) return;
    PR_DEBUG("upload buffer data size %u to file %s", g_sl.used, g_sl.name.c_str());
    rec_int(61, static_cast<int32_t>(g_sl.used));
    queue_buffer();
    g_sl.slice_start = t;
    g_sl.name = next_slice_name(t);
    PR_DEBUG("new media file name %s", g_sl.name.c_str());
}

void update_group(uint32_t t) { start_group(t); }

void append(const uint8_t *p, uint32_t n) {
    std::memcpy(g_sl.buf.data() + g_sl.used, p, n);
    g_sl.used += n;
}

// Slice and group boundaries fall on key frames only.
int key_frame_boundary(uint32_t t) {
    State &s = st();
    uni_posix_tm tm{};
    uni_local_time_get_custom(t, &tm);
    if (tm.tm_min != 0) g_sl.new_day = false;
    if (tm.tm_hour == 0 && tm.tm_min == 0 && static_cast<uint32_t>(tm.tm_sec) <= s.slice_s && !g_sl.new_day) {
        PR_NOTICE("new day start");
        update_group(t);
        g_sl.new_day = true;
        return OPRT_CS_FRAME_REFUSED;
    }
    if (static_cast<int64_t>(t) - g_sl.group_start >= kGroupSeconds) {
        PR_NOTICE("update group");
        update_group(t);
        return OPRT_CS_FRAME_REFUSED;
    }
    if (static_cast<int32_t>(t - g_sl.slice_start) >= static_cast<int32_t>(s.slice_s)) {
        PR_DEBUG("update slice");
        update_slice(t);
        return OPRT_CS_FRAME_REFUSED;
    }
    return OPRT_OK;
}

int upload_media_frame(const RingBufferNode &f) {
    if (f.flags & RING_BUFFER_FRAME_STAND_IN) {
        // Never stored; what follows waits for a real key frame.
        g_sl.wait_key = true;
        return OPRT_OK;
    }
    const uint32_t t = static_cast<uint32_t>(f.timestamp / 1000);
    if (f.type == MEDIA_FRAME_TYPE_AUDIO && t < g_sl.group_start) {
        // The audio reader is behind the video one (the ring moves only a
        // lagging video reader to the newest key frame): what is older than
        // the group is not its own.
        PR_DEBUG("audio frame older than the group, skip");
        return OPRT_OK;
    }
    // The clock stepped back (a frame older than the last one of its kind
    // in the group): the running group ends with what it holds, and a new
    // one begins with this frame (video from its next key frame on), under
    // a name no earlier group has.
    uint64_t &last = f.type == MEDIA_FRAME_TYPE_AUDIO ? g_sl.last_audio_ms : g_sl.last_video_ms;
    if (g_sl.open && last != 0 && f.timestamp < last) {
        PR_ERR("clock stepped back %llu ms: the group of %u ends", static_cast<unsigned long long>(last - f.timestamp),
               g_sl.group_start);
        update_group(t);
    }
    if (f.type == MEDIA_FRAME_TYPE_I) {
        const int r = key_frame_boundary(t);
        if (r != OPRT_OK) return r;
    }
    if (static_cast<uint64_t>(f.size) + 40 >= g_sl.buf.size()) {
        PR_ERR("frame of %u bytes larger than the slice buffer", f.size);
        return OPRT_INVALID_PARM;
    }
    if (static_cast<uint64_t>(g_sl.used) + f.size + 40 >= g_sl.buf.size()) {
        // The stream outran the buffer: the slice ends here and the next
        // one goes on with this frame, inside the same group (the group's
        // slices are one stream), so no frame is lost.
        PR_NOTICE("slice buffer full [%u + %u > %zu]: the slice ends early", g_sl.used, f.size, g_sl.buf.size());
        update_slice(t);
    }
    if (f.type == MEDIA_FRAME_TYPE_P && g_sl.wait_key) {
        PR_DEBUG("P frame arrive before I frame, skip");
        return OPRT_OK;
    }
    // Stored plain, with room for the cipher's padding: the upload worker
    // encrypts key frames and audio under the key of the group's start.
    uint8_t head[kFrameHeaderSize];
    put_frame_header(head, f.type, f.size, f.timestamp, f.pts);
    append(head, sizeof head);
    append(f.data, f.size);
    if (f.type == MEDIA_FRAME_TYPE_I) g_sl.wait_key = false;
    g_sl.last_buffered = t;
    last = f.timestamp;
    return OPRT_OK;
}

struct Loop {
    int vretry = 0, aretry = 0;
    bool pre = false;
    uint32_t T = 0;
    bool disabled_handled = false;
    uint32_t config_asked = 0;  // age_stamp of the last refresh asked for
};

bool audio_enabled() { return st().media.channel_enable[kAudio] == 1; }

void lagged_or_failed(Loop &l) {
    stop_group();
    if (st().storage_type == CS_STORAGE_EVENT) l.pre = true;
}

// Seconds a pass has taken so far, on the monotonic clock.
int32_t pass_seconds(uint64_t pass_start_ms) {
    return static_cast<int32_t>((board_monotonic_ms() - pass_start_ms) / 1000);
}

// Appends what was read; false ends the pass. A frame that was read and not
// stored is asked for again, audio included.
bool store_frames(Loop &l, RingBufferNode *v, RingBufferNode *a, uint64_t pass_start_ms) {
    if (v != nullptr) {
        const int r = upload_media_frame(*v);
        if (r == OPRT_OK) {
            l.vretry = 0;
            g_video_seq = v->seq_no;
        } else {
            l.vretry = 1;
            if (a != nullptr) l.aretry = 1;
            if (r == OPRT_CS_FRAME_REFUSED && !kova_ipc_ring_buffer_if_delay(kVideo, kUser)) return false;
            if (r == OPRT_CS_FRAME_REFUSED) err_int(21, pass_seconds(pass_start_ms));
            lagged_or_failed(l);
            return false;
        }
    }
    if (a != nullptr) {
        const int r = upload_media_frame(*a);
        if (r == OPRT_OK) {
            l.aretry = 0;
            g_audio_seq = a->seq_no;
        } else {
            l.aretry = 1;
            lagged_or_failed(l);
            return false;
        }
    }
    return true;
}

void read_frames(Loop &l, RingBufferNode *&v, RingBufferNode *&a) {
    v = kova_ipc_ring_buffer_get_video_frame(kVideo, kUser, l.vretry);
    a = audio_enabled() ? kova_ipc_ring_buffer_get_audio_frame(kAudio, kUser, l.aretry) : nullptr;
    if (v != nullptr) l.T = static_cast<uint32_t>(v->timestamp / 1000);
}

void end_pass(Loop &l, RingBufferNode *v, RingBufferNode *a, uint64_t pass_start_ms) {
    if (!store_frames(l, v, a, pass_start_ms)) return;
    if (v == nullptr && a == nullptr) uni_system_sleep(10);
    if (kova_ipc_ring_buffer_if_delay(kVideo, kUser)) {
        err_int(21, pass_seconds(pass_start_ms));
        lagged_or_failed(l);
    }
}

void event_pass(Loop &l, uint64_t pass_start_ms) {
    State &s = st();
    if (event_list_empty()) {
        // a group left open by continuous storage (the order switched to
        // events) ends with what it holds
        close_group();
        uni_system_sleep(100);
        return;
    }
    RingBufferNode *v = nullptr, *a = nullptr;
    if (!l.pre && !event_waiting_to_start()) {
        read_frames(l, v, a);
    } else {
        PR_DEBUG("get pre record av needed");
        const uint32_t back = s.media.video_fps[kVideo] * s.pre_record_s;
        while (s.inited && kova_ipc_ring_buffer_anchor_user(kVideo, kUser, back, 1) != OPRT_OK) {
            // no new frame yet: events whose time passes meanwhile end (and
            // are reported) with no group opened for them
            stop_event_if_needed();
            if (event_list_empty()) return;
            uni_system_sleep(20);
        }
        l.vretry = 0;
        v = kova_ipc_ring_buffer_get_video_frame(kVideo, kUser, 0);
        if (v != nullptr) {
            l.T = static_cast<uint32_t>(v->timestamp / 1000);
            // events over by the time their first frame is there open no
            // group
            stop_event_if_needed();
            if (event_list_empty()) {
                l.pre = false;
                return;
            }
            start_group(l.T);
        }
        if (audio_enabled()) a = kova_ipc_ring_buffer_get_audio_frame(kAudio, kUser, l.aretry);
    }
    stop_event_if_needed();
    start_event_if_needed();
    l.pre = false;
    if (event_list_empty()) {
        PR_NOTICE("no event exist now, stop uploading");
        close_group();
        uni_system_sleep(100);
        return;
    }
    end_pass(l, v, a, pass_start_ms);
}

// A configuration refresh goes to the upload worker; asked for again after
// a few seconds while it has not succeeded.
void ask_config(Loop &l) {
    if (l.config_asked != 0 && !aged(l.config_asked, 3)) return;
    l.config_asked = age_stamp();
    request_config();
}

void one_pass(Loop &l) {
    State &s = st();
    const uint64_t pass_start_ms = board_monotonic_ms();
    PR_TRACE("cloud storage loop, enable %u, type %u", s.enabled.load(), s.storage_type.load());
    if (!s.enabled) {
        if (!l.disabled_handled) {
            err_time(20, uni_time_get_posix());
            force_all_event_stop();
            close_group();
            l.disabled_handled = true;
        }
        uni_system_sleep(300);
        return;
    }
    l.disabled_handled = false;
    if (g_sl.open && group_given_up(g_sl.group_start)) {
        // the cloud refused the group's start for good: what it holds is
        // dropped, and a fresh group begins (events with their pre-record)
        PR_ERR("group %u given up: a fresh group begins", g_sl.group_start);
        g_sl.open = false;
        g_sl.used = 0;
        if (s.storage_type == CS_STORAGE_EVENT) l.pre = true;
    }
    if (s.storage_type == CS_STORAGE_NONE) {
        force_all_event_stop();
        close_group();
        if (aged(s.last_fail_time, 3600) && aged(l.config_asked, 3600)) {
            PR_NOTICE("active require cloud storage config");
            // continuous storage starts its group in the next pass, with
            // the first frame the reader has
            l.config_asked = 0;
            ask_config(l);
        }
        uni_system_sleep(1000);
        return;
    }
    // a configuration whose credential expires is replaced before it does
    // (at most once a minute: a clock far ahead would ask at every pass)
    if (aged(s.last_cfg_time, 1800) || (aged(s.last_cfg_time, 60) && credential_expiring())) ask_config(l);
    if (s.storage_type == CS_STORAGE_CONTINUOUS) {
        stop_event_if_needed();
        RingBufferNode *v = nullptr, *a = nullptr;
        read_frames(l, v, a);
        // A group starts no later than the video frame it begins with: a
        // reader that fell behind reads frames older than the clock.
        const uint32_t now = uni_time_get_posix();
        if (!g_sl.open) start_group(v != nullptr ? std::min(now, l.T) : now);
        start_event_if_needed();
        end_pass(l, v, a, pass_start_ms);
        return;
    }
    event_pass(l, pass_start_ms);
}

void *thread_main(void *) {
    Loop l;
    while (st().inited) one_pass(l);
    // the cloud hears the end of the group it heard the start of
    close_group();
    PR_NOTICE("free media_buffer");
    std::vector<uint8_t>().swap(g_sl.buf);
    return nullptr;
}

op_ret start_thread() {
    pthread_attr_t attr;
    int r = pthread_attr_init(&attr);
    if (r != 0) {
        PR_ERR("pthread_attr_init failed ret[%d]", r);
        return OPRT_CS_THREAD_ATTR;
    }
    pthread_attr_setstacksize(&attr, 1024 * 1024);
    r = pthread_create(&g_thread, &attr, thread_main, nullptr);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        PR_ERR("cloud task create failed ret[%d]", r);
        return OPRT_COM_ERROR;
    }
    pthread_setname_np(g_thread, "cloud_storage");
    st().have_thread = true;
    return OPRT_OK;
}

op_ret init(const StreamMediaInfo *media, const CloudStorageCryptoCbs *cbs) {
    State &s = st();
    if (media == nullptr || cbs == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    if (media->video_bitrate[kVideo] > RING_BUFFER_MAX_BITRATE) {
        PR_ERR("main video stream bitrate too big: %u", media->video_bitrate[kVideo]);
        return OPRT_INVALID_PARM;
    }
    if (s.inited) {
        PR_ERR("cloud storage already inited");
        return OPRT_COM_ERROR;
    }
    ko_work_queue_init();
    s.cbs = *cbs;
    if (s.cbs.encrypt_init) s.cbs.encrypt_init();
    std::memset(s.key, 0, sizeof s.key);
    rec_int(0, check_md5_encrypt_key(s.key, s.key_md5));
    if (!s.hw.ready) aes_hw_ctx_init(&s.hw, s.key);
    s.media = *media;
    if (g_sl.buf.empty()) {
        s.slice_s = get_storage_slice_duration(s.media);
        const uint64_t cap = buffer_capacity(s.media, s.slice_s);
        g_sl.buf.resize(static_cast<size_t>(cap));
        PR_NOTICE("cloud storage seize %llu bytes memory for media data, each slice %u seconds",
                  static_cast<unsigned long long>(cap), s.slice_s);
        rec_int(2, static_cast<int32_t>(cap));
    }
    g_sl.used = 0;
    g_sl.wait_key = true;
    const op_ret c = update_config();
    if (c != OPRT_OK && c != OPRT_CS_STORAGE_OFF) {
        PR_ERR("update cloud storage config fail");
        rec_int(3, c);
    }
    rec_int(4, static_cast<int32_t>(s.storage_type.load()));
    events_reset();
    s.pre_record_s = 2;
    s.inited = 1;
    s.enabled = 1;
    g_sl.open = false;
    uploads_begin(g_sl.buf.size());
    if (!s.have_thread) {
        const op_ret t = start_thread();
        if (t != OPRT_OK) {
            s.inited = 0;
            uploads_end(board_monotonic_ms());
            return t;
        }
    }
    kova_ipc_set_cloud_storage_order_cb(order_change_callback);
    kova_ipc_set_cloud_storage_event_cb(iot_event_trigger_callback);
    const uint32_t one = 1;
    backend().skill_enable(0, &one);
    err_none(5);
    PR_NOTICE("init cloud storage success");
    return OPRT_OK;
}

}  // namespace

}  // namespace kova_cs

using namespace kova_cs;

extern "C" op_ret kova_ipc_cloud_storage_init(const StreamMediaInfo *media, const CloudStorageCryptoCbs *cbs) {
    return init(media, cbs);
}

extern "C" op_ret kova_ipc_cloud_storage_uninit(void) {
    State &s = st();
    PR_NOTICE("uninit begin");
    kova_ipc_set_cloud_storage_order_cb(nullptr);
    kova_ipc_set_cloud_storage_event_cb(nullptr);
    s.inited = 0;
    s.enabled = 0;
    // Bounded: what is queued or under way has until then, and what still
    // waits for the cloud after it is cut.
    const uint64_t until = board_monotonic_ms() + kDrainMs;
    if (s.have_thread) {
        pthread_join(g_thread, nullptr);
        s.have_thread = false;
    }
    // Work already queued (order changes, cloud triggers) ends first; what
    // does not end in time keeps the log sequence, which is then not released.
    while (s.pending_work.load() > 0 && board_monotonic_ms() < until) uni_system_sleep(10);
    force_all_event_stop();
    uploads_end(until);
    for (int i = 0; i < 100 && s.pending_work.load() > 0; ++i) uni_system_sleep(10);
    if (s.cbs.encrypt_uninit) s.cbs.encrypt_uninit();
    if (s.hw.ready) aes_hw_ctx_destroy(&s.hw);
    if (s.pending_work.load() == 0) release_seq();
    PR_NOTICE("uninit done");
    return OPRT_OK;
}

extern "C" int kova_ipc_cloud_storage_recording(void) {
    State &s = st();
    if (!s.inited || !s.enabled) return 0;
    const uint32_t type = s.storage_type.load();
    if (type == CS_STORAGE_CONTINUOUS) return 1;
    return type == CS_STORAGE_EVENT && !event_list_empty() ? 1 : 0;
}

extern "C" op_ret kova_ipc_cloud_storage_pause(void) {
    PR_NOTICE("pause cloud storage");
    uint32_t on = 1;
    if (st().enabled.compare_exchange_strong(on, 0))
        PR_NOTICE("pause cloud storage done");
    else
        PR_NOTICE("cloud storage is already disabled now");
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_cloud_storage_resume(void) {
    PR_NOTICE("resume cloud storage");
    uint32_t off = 0;
    if (st().enabled.compare_exchange_strong(off, 1))
        PR_NOTICE("resume cloud storage done");
    else
        PR_NOTICE("cloud storage is already enabled now");
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_cloud_storage_set_pre_record_time(int seconds) {
    if (seconds < 0) {
        PR_ERR("pre_record_time error: %d", seconds);
        return OPRT_INVALID_PARM;
    }
    if (!st().inited) {
        PR_ERR("cloud storage not inited");
        return OPRT_COM_ERROR;
    }
    const int max = kova_ipc_ring_buffer_get_max_buf_secs();
    if (max < 0) {
        PR_ERR("ringbuf not inited, can't set cloud pre record");
        return OPRT_COM_ERROR;
    }
    if (seconds >= max - 2) {
        PR_ERR("pre_record too long, pre record %d seconds, ringbuf max :%d seconds. valid size[0 ~ (ringbuf_max -2)]",
               seconds, max);
        return OPRT_INVALID_PARM;
    }
    st().pre_record_s = static_cast<uint32_t>(seconds);
    return OPRT_OK;
}

extern "C" void cloud_storage_cs_stored_seq(uint32_t *video, uint32_t *audio) {
    *video = g_video_seq;
    *audio = g_audio_seq;
}
extern "C" void cloud_storage_cs_reset_seq(void) {
    g_video_seq = 0;
    g_audio_seq = 0;
}
