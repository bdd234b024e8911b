// The uploader: the "cloud_storage" thread reads ring channels 0 and 9 as
// user 1, packs frames into slices (key frames and audio encrypted), uploads
// each slice with one PUT and announces groups of slices to the cloud.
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
#include "openssl_aes.h"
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
constexpr uint32_t kDefaultMaxFrame = 307200;

// The upload thread's own slice state (set up by init before it starts).
struct Slices {
    std::vector<uint8_t> buf;
    uint32_t used = 0;
    std::vector<uint8_t> enc;
    std::string name;
    uint32_t last_buffered = 0, last_uploaded = 0, slice_start = 0, group_start = 0;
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
} g_sl;

// Groups whose starts are remembered: far more than a clock stepped back
// and forth in a day starts.
constexpr size_t kStartsKept = 256;

pthread_t g_thread;
std::atomic<uint32_t> g_video_seq{0}, g_audio_seq{0};

// A slice whose upload failed, kept to be tried again (the upload thread's).
struct Pending {
    std::string name;
    std::vector<uint8_t> bytes;
    uint32_t failed_at = 0;  // age_stamp of its first failure
    int tries = 1;
};
std::deque<Pending> g_pending;
uint32_t g_last_retry = 0;  // age_stamp
// At most this many slices wait, holding at most this many slice buffers'
// bytes, each for at most this long, tried again this often; the oldest is
// given up first.
constexpr size_t kPendingSlices = 6;
constexpr size_t kPendingBuffers = 2;
constexpr uint32_t kPendingSeconds = 120;
constexpr uint32_t kRetrySeconds = 3;
// A credential this close to its expiration is replaced before it is used.
constexpr uint32_t kExpiryMarginSeconds = 60;

op_ret put_slice(const char *name, const uint8_t *data, uint32_t size) {
    std::lock_guard<std::mutex> lk(st().upload_lock);
    return backend().put(&st().cfg, name, "media/av", data, size);
}

void give_up_oldest(const char *why) {
    const Pending &p = g_pending.front();
    PR_ERR("slice %s given up after %d tries (%s): %zu bytes lost", p.name.c_str(), p.tries, why, p.bytes.size());
    err_int(63, p.tries);
    g_pending.pop_front();
}

// A failed upload may be the storage refusing the credential, which the
// answer does not tell from other failures: a fresh configuration is asked
// for, at once after the first failure and again at most every
// kFailConfigSeconds while uploads go on failing (a fresh credential
// refused in turn is replaced too).
constexpr uint32_t kFailConfigSeconds = 10;
// When the last was asked for (age_stamp), while uploads fail.
std::optional<uint32_t> g_fail_config_at;

void fresh_config_after_failure() {
    if (g_fail_config_at && !aged(*g_fail_config_at, kFailConfigSeconds)) return;
    g_fail_config_at = age_stamp();
    update_config();
}

// Keeps a slice whose upload failed, after those already waiting.
void keep_failed(const std::string &name, const uint8_t *data, uint32_t size) {
    size_t held = 0;
    for (const Pending &q : g_pending) held += q.bytes.size();
    while (!g_pending.empty() &&
           (g_pending.size() >= kPendingSlices || held + size > kPendingBuffers * g_sl.buf.size())) {
        held -= g_pending.front().bytes.size();
        give_up_oldest("too many slices waiting");
    }
    g_last_retry = age_stamp();
    Pending p;
    p.name = name;
    p.bytes.assign(data, data + size);
    p.failed_at = age_stamp();
    const bool first = g_pending.empty();
    g_pending.push_back(std::move(p));
    PR_ERR("upload of slice %s failed: it is tried again (%zu waiting)", name.c_str(), g_pending.size());
    // the storage may have refused the credential (revoked, expired): the
    // retry goes with a fresh configuration, asked for at once
    if (first) fresh_config_after_failure();
}

// Tries the waiting slices again, oldest first, until one fails; true when
// none waits.
bool retry_pending() {
    g_last_retry = age_stamp();
    while (!g_pending.empty()) {
        Pending &p = g_pending.front();
        if (put_slice(p.name.c_str(), p.bytes.data(), static_cast<uint32_t>(p.bytes.size())) == OPRT_OK) {
            PR_NOTICE("slice %s uploaded on try %d", p.name.c_str(), p.tries + 1);
            g_pending.pop_front();
            continue;
        }
        ++p.tries;
        if (!aged(p.failed_at, kPendingSeconds)) {
            fresh_config_after_failure();
            return false;
        }
        give_up_oldest("too long");
    }
    // none waits: the next failure asks for a fresh configuration at once
    g_fail_config_at.reset();
    return true;
}

// Uploads the running slice after those waiting, in order; one that fails
// (or cannot go before those waiting) waits to be tried again. Failed only
// when it could not be kept either.
op_ret upload_buffer() {
    if (g_sl.used == 0) return OPRT_OK;
    if (g_pending.empty() || retry_pending()) {
        if (put_slice(g_sl.name.c_str(), g_sl.buf.data(), g_sl.used) == OPRT_OK) return OPRT_OK;
    }
    keep_failed(g_sl.name, g_sl.buf.data(), g_sl.used);
    return OPRT_OK;
}

// True when the credentials' expiration, read on the UTC clock, is near or
// past.
bool credential_expiring() {
    char text[sizeof st().cfg.expiration];
    {
        std::lock_guard<std::mutex> lk(st().upload_lock);
        std::memcpy(text, st().cfg.expiration, sizeof text);
    }
    text[sizeof text - 1] = 0;
    uint32_t until = 0;
    return parse_expiration(text, &until) && uni_time_get_posix() + kExpiryMarginSeconds >= until;
}

void adopt_key(const char key[17]) {
    State &s = st();
    std::memcpy(s.key, key, 16);
    s.key[16] = 0;
    if (s.hw.ready) aes_hw_ctx_setkey(&s.hw, s.key);
    // A key that cannot be stored is still used; the failure is logged.
    update_md5_encrypt_key(s.key, s.key_md5);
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
    g_sl.group_start = g_sl.slice_start = g_sl.last_uploaded = t;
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

void close_group();

op_ret start_group(uint32_t t) {
    State &s = st();
    // a group still open (continuous storage, switched to events) ends with
    // what it holds before the new one begins
    close_group();
    new_group(t);
    t = g_sl.group_start;
    char key[17];
    int r = start_notify(t, s.slice_s, s.key_md5, key);
    if (r == OPRT_CS_NEW_KEY) {
        PR_NOTICE("encrypt key updated");
        adopt_key(key);
        r = start_notify(t, s.slice_s, s.key_md5, key);
        if (r == OPRT_CS_NEW_KEY) {
            adopt_key(key);
            r = 0;
        }
        if (r != 0) {
            PR_ERR("fail to notify cloud start 2, ret %d", r);
            return r;
        }
    } else if (r != 0) {
        PR_ERR("fail to notify cloud start, ret %d", r);
        return r;
    }
    s.upload_state = 2;
    return OPRT_OK;
}

op_ret stop_group() {
    if (g_sl.used > 0) {
        PR_NOTICE("upload rest media buffer size %u to %s", g_sl.used, g_sl.name.c_str());
        if (upload_buffer() != OPRT_OK) {
            PR_ERR("fail to upload media file");
            return OPRT_CS_UPLOAD_FAILED;
        }
        g_sl.last_uploaded = g_sl.last_buffered;
        g_sl.used = 0;
    }
    st().upload_state = 4;
    stop_notify(g_sl.group_start, std::max(g_sl.group_start, g_sl.last_uploaded));
    return OPRT_OK;
}

// Storage switched off or paused with a group open: the rest is uploaded
// when it can be, else dropped, and the group is closed either way.
void close_group() {
    if (st().upload_state != 2) return;
    if (stop_group() != OPRT_OK) {
        g_sl.used = 0;
        st().upload_state = 4;
        stop_notify(g_sl.group_start, std::max(g_sl.group_start, g_sl.last_uploaded));
    }
}

op_ret update_slice(uint32_t t) {
    rec_time(60, t);
    if (g_sl.used == 0) return OPRT_COM_ERROR;
    PR_DEBUG("upload buffer data size %u to file %s", g_sl.used, g_sl.name.c_str());
    rec_int(61, static_cast<int32_t>(g_sl.used));
    const op_ret r = upload_buffer();
    g_sl.used = 0;
    g_sl.slice_start = t;
    g_sl.name = next_slice_name(t);
    PR_DEBUG("new media file name %s", g_sl.name.c_str());
    if (r != OPRT_OK) {
        PR_ERR("fail to upload media file");
        err_int(62, r);
        // what the next frames refer to is lost: go on from a key frame
        g_sl.wait_key = true;
        return OPRT_CS_UPLOAD_FAILED;
    }
    // uploaded, or waiting to be tried again
    g_sl.last_uploaded = g_sl.last_buffered;
    return OPRT_OK;
}

void update_group(uint32_t t) {
    State &s = st();
    if (g_sl.used > 0) {
        PR_NOTICE("upload rest media buffer size %u to %s", g_sl.used, g_sl.name.c_str());
        if (upload_buffer() == OPRT_OK) g_sl.last_uploaded = g_sl.last_buffered;
    }
    stop_notify(g_sl.group_start, std::max(g_sl.group_start, g_sl.last_uploaded));
    new_group(t);
    t = g_sl.group_start;
    char key[17];
    const int r = start_notify(t, s.slice_s, s.key_md5, key);
    if (r == OPRT_CS_NEW_KEY) {
        PR_NOTICE("encrypt key updated");
        adopt_key(key);
    } else if (r != 0) {
        PR_ERR("fail to notify cloud start, ret %d", r);
    }
}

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
        const op_ret r = update_slice(t);
        if (r != OPRT_OK) PR_ERR("fail to upload slice");
        return r == OPRT_OK ? OPRT_CS_FRAME_REFUSED : r;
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
    if (st().upload_state == 2 && last != 0 && f.timestamp < last) {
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
        const op_ret r = update_slice(t);
        if (r != OPRT_OK) {
            PR_ERR("fail to upload slice %d", r);
            return r;
        }
    }
    uint8_t head[kFrameHeaderSize];
    if (f.type == MEDIA_FRAME_TYPE_P) {
        if (g_sl.wait_key) {
            PR_DEBUG("P frame arrive before I frame, skip");
            return OPRT_OK;
        }
        put_frame_header(head, f.type, f.size, f.timestamp, f.pts);
        append(head, sizeof head);
        append(f.data, f.size);
    } else {
        if (static_cast<size_t>(f.size) + 16 > g_sl.enc.size()) {
            PR_ERR("frame of %u bytes larger than the cipher buffer", f.size);
            return OPRT_INVALID_PARM;
        }
        uint32_t out = static_cast<uint32_t>(g_sl.enc.size());  // room, for the hardware cipher
        State &s = st();
        uint8_t iv[16];
        std::memcpy(iv, kMediaIv, sizeof iv);
        const int r = s.hw.ready ? aes_hw_ctx_cbc_encrypt(&s.hw, iv, 0, f.data, f.size, g_sl.enc.data(), &out)
                                 : OpensslAES_CBC128_encrypt(f.data, f.size, g_sl.enc.data(), &out, s.key, iv);
        if (r != 0) {
            PR_ERR("frame encryption failed");
            return OPRT_COM_ERROR;
        }
        put_frame_header(head, f.type, out, f.timestamp, f.pts);
        append(head, sizeof head);
        append(g_sl.enc.data(), out);
        if (f.type == MEDIA_FRAME_TYPE_I) g_sl.wait_key = false;
    }
    g_sl.last_buffered = t;
    last = f.timestamp;
    return OPRT_OK;
}

struct Loop {
    int vretry = 0, aretry = 0;
    bool pre = false;
    uint32_t T = 0;
    bool disabled_handled = false;
};

bool audio_enabled() { return st().media.channel_enable[kAudio] == 1; }

void lagged_or_failed(Loop &l) {
    stop_group();
    if (st().storage_type == CS_STORAGE_EVENT) l.pre = true;
}

// Appends what was read; false ends the pass. A frame that was read and not
// stored is asked for again, audio included.
bool store_frames(Loop &l, RingBufferNode *v, RingBufferNode *a, uint32_t pass_start) {
    if (v != nullptr) {
        const int r = upload_media_frame(*v);
        if (r == OPRT_OK) {
            l.vretry = 0;
            g_video_seq = v->seq_no;
        } else {
            l.vretry = 1;
            if (a != nullptr) l.aretry = 1;
            if (r == OPRT_CS_FRAME_REFUSED && !kova_ipc_ring_buffer_if_delay(kVideo, kUser)) return false;
            if (r == OPRT_CS_FRAME_REFUSED) err_int(21, static_cast<int32_t>(uni_time_get_posix() - pass_start));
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

void end_pass(Loop &l, RingBufferNode *v, RingBufferNode *a, uint32_t now) {
    if (!store_frames(l, v, a, now)) return;
    if (v == nullptr && a == nullptr) uni_system_sleep(10);
    if (kova_ipc_ring_buffer_if_delay(kVideo, kUser)) {
        err_int(21, static_cast<int32_t>(uni_time_get_posix() - now));
        lagged_or_failed(l);
    }
}

void event_pass(Loop &l, uint32_t now) {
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
        while (s.inited && kova_ipc_ring_buffer_anchor_user(kVideo, kUser, back, 1) != OPRT_OK) uni_system_sleep(20);
        l.vretry = 0;
        v = kova_ipc_ring_buffer_get_video_frame(kVideo, kUser, 0);
        if (v != nullptr) {
            l.T = static_cast<uint32_t>(v->timestamp / 1000);
            if (start_group(l.T) != OPRT_OK) {
                uni_system_sleep(100);
                stop_event_if_needed(now, l.T);
                l.pre = false;
                return;
            }
        }
        if (audio_enabled()) a = kova_ipc_ring_buffer_get_audio_frame(kAudio, kUser, l.aretry);
    }
    stop_event_if_needed(l.T, l.T);
    start_event_if_needed();
    l.pre = false;
    if (event_list_empty()) {
        PR_NOTICE("no event exist now, stop uploading");
        close_group();
        uni_system_sleep(100);
        return;
    }
    end_pass(l, v, a, now);
}

void one_pass(Loop &l) {
    State &s = st();
    const uint32_t now = uni_time_get_posix();
    PR_TRACE("cloud storage loop time %u, enable %u, type %u", now, s.enabled.load(), s.storage_type.load());
    // slices waiting are tried again every few seconds, storage paused or not
    if (!g_pending.empty() && aged(g_last_retry, kRetrySeconds)) retry_pending();
    if (!s.enabled) {
        if (!l.disabled_handled) {
            err_time(20, now);
            force_all_event_stop(now);
            close_group();
            l.disabled_handled = true;
        }
        uni_system_sleep(300);
        return;
    }
    l.disabled_handled = false;
    if (s.storage_type == CS_STORAGE_NONE) {
        force_all_event_stop(now);
        close_group();
        if (aged(s.last_fail_time, 3600)) {
            PR_NOTICE("active require cloud storage config");
            // continuous storage starts its group in the next pass, with
            // the first frame the reader has
            update_config();
        }
        uni_system_sleep(1000);
        return;
    }
    // a configuration whose credential expires is replaced before it does
    // (at most once a minute: a clock far ahead would ask at every pass)
    if (aged(s.last_cfg_time, 1800) || (aged(s.last_cfg_time, 60) && credential_expiring())) {
        if (update_config() != OPRT_OK) {
            PR_ERR("fail to update cloud storage config");
            stop_event_if_needed(now, l.T);
            uni_system_sleep(3000);
            return;
        }
        if (s.storage_type == CS_STORAGE_NONE) return;
    }
    if (s.storage_type == CS_STORAGE_CONTINUOUS) {
        stop_event_if_needed(now, l.T);
        RingBufferNode *v = nullptr, *a = nullptr;
        read_frames(l, v, a);
        // A group starts no later than the video frame it begins with: a
        // reader that fell behind (a slow or failed upload) reads frames
        // older than the clock.
        if (s.upload_state != 2 && start_group(v != nullptr ? std::min(now, l.T) : now) != OPRT_OK) {
            if (v != nullptr) l.vretry = 1;
            if (a != nullptr) l.aretry = 1;
            uni_system_sleep(3000);
            return;
        }
        start_event_if_needed();
        end_pass(l, v, a, now);
        return;
    }
    event_pass(l, now);
}

void *thread_main(void *) {
    Loop l;
    while (st().inited) one_pass(l);
    while (!g_pending.empty()) give_up_oldest("cloud storage ends");
    PR_NOTICE("free media_buffer");
    std::vector<uint8_t>().swap(g_sl.buf);
    std::vector<uint8_t>().swap(g_sl.enc);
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
        std::vector<uint8_t>().swap(g_sl.buf);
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
    if (g_sl.enc.empty()) {
        const int max = kova_ipc_ring_buffer_get_max_frame_size();
        g_sl.enc.resize((max > 0 ? static_cast<size_t>(max) : kDefaultMaxFrame) + 16);
    }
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
    s.upload_state = 0;
    if (!s.have_thread) {
        const op_ret t = start_thread();
        if (t != OPRT_OK) {
            s.inited = 0;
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
    g_fail_config_at.reset();
    return init(media, cbs);
}

extern "C" op_ret kova_ipc_cloud_storage_uninit(void) {
    State &s = st();
    PR_NOTICE("uninit begin");
    kova_ipc_set_cloud_storage_order_cb(nullptr);
    kova_ipc_set_cloud_storage_event_cb(nullptr);
    s.inited = 0;
    s.enabled = 0;
    if (s.have_thread) {
        pthread_join(g_thread, nullptr);
        s.have_thread = false;
    }
    // Work already queued (order changes, cloud triggers) ends first; what
    // does not end in time keeps the log sequence, which is then not released.
    for (int i = 0; i < 1000 && s.pending_work.load() > 0; ++i) uni_system_sleep(10);
    force_all_event_stop(uni_time_get_posix());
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
