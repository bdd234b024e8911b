// The video message: state, the "video_msg" recording thread, the upload
// as a notification, and the doorbell-answer relay.
//
// The mutex guards the state, the name, the picture and the clearing of
// the buffers. The picture is copied under it before the state becomes
// "recording", so the thread never uploads a half-copied picture. The media
// buffer is written only by the thread.
#include "kova_ipc_video_msg.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "board/board.h"
#include "kova_ipc_mqt_proc.h"
#include "kova_ipc_notify.h"
#include "kova_ipc_random.h"
#include "kova_ipc_skill.h"
#include "kova_ring_buffer.h"
#include "mqc_app.h"
#include "uni_log.h"
#include "uni_thread.h"
#include "uni_time.h"
#include "video_msg_test_hooks.h"
#include "vmsg_codec.h"

namespace {

// Records one message at a time into a buffer and sends it as a notification, driven by a state
// that goes from idle to recording to upload and back. leave_video_msg stores the picture and
// starts the recording; the thread then chooses the first frames with anchor_start and takes up to
// one video and one audio frame a round. append_frame moves the state to upload when time or room
// runs out, and finish_message packs the head, sends the result and clears the buffers. Init must
// come first, and uninit waits for the thread before it frees the state both sides share.
constexpr uint32_t kUser = RING_BUFFER_USER_VIDEO_MSG;
constexpr uint32_t kVideoCh = MEDIA_CHANNEL_MAIN_VIDEO;
constexpr uint32_t kAudioCh = MEDIA_CHANNEL_AUDIO;
constexpr uint32_t kNameLeaveMsg = 5;
constexpr uint32_t kNameMax = NOTIFICATION_NAME_NUM - 1;
// Tells that a frame was not stored because the message takes no more; the callers here only test
// for 0, so a refused frame never advances the last sequence numbers.
constexpr int kRefused = -112;
// A message that gets no frame at all is dropped after its duration and
// this grace, so that a silent ring buffer cannot block messages for ever.
constexpr uint32_t kNoMediaGraceS = 5;

// Only leave_video_msg leaves kIdle and only append_frame enters kUpload. A recording can also
// fall straight back to kIdle, when it gets no media or no key.
enum State : uint32_t { kIdle = 0, kRecording = 1, kUpload = 2 };

struct VideoMsg {
    std::atomic<bool> inited{false};
    uint32_t type = 0;
    uint32_t duration = 10;
    StreamMediaInfo info{};
    std::vector<uint8_t> media;
    // Bytes filled in media, the head included. 0 means that no frame has reached append_frame
    // yet, which is what drop_if_no_media and the first-frame setup test.
    size_t used = 0;
    std::vector<uint8_t> pic;
    uint32_t pic_size = 0;

    std::mutex lock;  // state, name, picture, clearing
    uint32_t state = kIdle;
    uint32_t name = kNameLeaveMsg;
    uint32_t left_at = 0;  // monotonic second of the leave call

    // Owned by the thread.
    bool anchored = false;
    uint32_t start = 0;
    uint32_t key_frames = 0;
    bool wait_key = true;
    // The last stored frames' sequence numbers outlive the message on purpose: anchor_start uses
    // them to keep frames of the previous message out of the next one. 0 means nothing has been
    // stored yet.
    uint32_t last_video_seq = 0;
    uint32_t last_audio_seq = 0;
    // One byte longer than the key for the terminating zero that record_round sets; the encryption
    // and the notification use kKeyLen bytes.
    char key[vmsg::kKeyLen + 1] = {0};
    uint8_t iv[vmsg::kIvLen] = {0};

    thrd_handle thread = nullptr;
    std::mutex end_lock;
    std::condition_variable end_cv;
    bool ended = false;
};

VideoMsg *g_vm = nullptr;
// Taken before VideoMsg::lock wherever both are held. The thread's own code here never takes it,
// so uninit can hold it while waiting for the thread to end.
std::mutex g_api_lock;  // init and uninit
std::atomic<kova_ipc_doorbell_answer_cb> g_app_doorbell{nullptr};
std::atomic<video_msg_notify_fn> g_notify_fn{nullptr};

bool audio_enabled(const VideoMsg &vm) { return vm.info.channel_enable[kAudioCh] != 0; }
bool wants_video(const VideoMsg &vm) { return vm.type != vmsg::kAudioOnly; }
bool wants_audio(const VideoMsg &vm) { return vm.type != vmsg::kVideoOnly && audio_enabled(vm); }

// The fixed IV, built from constants at run time; receivers read it from
// the media head.
void fixed_iv(uint8_t iv[vmsg::kIvLen]) {
    static const uint8_t kSeed[4] = {0x3a, 0x71, 0xc5, 0x1e};
    // The sum is cut to one byte, so it wraps at 256: a sum of 300 is stored as 44.
    for (size_t i = 0; i < vmsg::kIvLen; ++i) iv[i] = static_cast<uint8_t>(kSeed[i % 4] + 17 * i);
}

// Takes the lock itself, so it must not be called with vm.lock held: the mutex is not recursive.
void set_state(VideoMsg &vm, uint32_t st) {
    std::lock_guard<std::mutex> lk(vm.lock);
    vm.state = st;
}

// ---- recording -----------------------------------------------------------

// Seconds on the monotonic clock: a message's length and its wait for media
// are durations, which a time-set must not stretch or cut.
uint32_t mono_s() { return static_cast<uint32_t>(board_monotonic_ms() / 1000); }

// Returns 0 when the frame is stored, kRefused when the message takes no more, -1 for a skipped P
// frame and -3 for another failure. Runs on the thread without vm.lock, which set_state needs.
int append_frame(VideoMsg &vm, const RingBufferNode &node) {
    uint32_t now = mono_s();
    // The first frame starts the message's clock and leaves room for the head, which can only be
    // packed at the end, when the number of key frames is known.
    if (vm.used == 0) {
        vm.start = now;
        vm.used = vmsg::kHeadSize;
        vm.key_frames = 0;
        vm.wait_key = true;
    }
    // Counted in whole seconds from the first frame: with start 100 and duration 10, a frame at
    // 109 is still stored and one at 110 ends the message. The frame that ends it is not stored.
    if (static_cast<int32_t>(now - vm.start) >= static_cast<int32_t>(vm.duration)) {
        PR_INFO("STOP because of timeout");
        set_state(vm, kUpload);
        return kRefused;
    }
    // Tested here before append_record makes the same test, because a full buffer must also move
    // the state to upload. The sum is made in 64 bits so that a huge frame size cannot wrap it.
    if (uint64_t{vm.used} + node.size + vmsg::kRecordOverhead >= vm.media.size()) {
        PR_NOTICE("memory insufficient to buffer data[%u + %u > %u]", (unsigned)vm.used, node.size,
                  (unsigned)vm.media.size());
        set_state(vm, kUpload);
        return kRefused;
    }
    // Audio may come before the first key frame; video waits for one.
    if (node.type == MEDIA_FRAME_TYPE_P && vm.wait_key) {
        PR_DEBUG("P frame arrive before I frame, skip");
        return -1;
    }
    const uint8_t *key = reinterpret_cast<const uint8_t *>(vm.key);
    int r = vmsg::append_record(vm.media.data(), vm.media.size(), &vm.used, node.type, node.data, node.size,
                                node.timestamp, node.pts, key, vm.iv);
    if (r != 0) {
        PR_ERR("video msg frame not stored: %d", r);
        return r == -1 ? kRefused : -3;
    }
    if (node.type == MEDIA_FRAME_TYPE_I) {
        ++vm.key_frames;
        vm.wait_key = false;
    }
    return 0;
}

// Places user 4 at the message's first frames. false when not there yet.
bool anchor_start(VideoMsg &vm) {
    if (wants_video(vm)) {
        RingBufferNode *n = kova_ipc_ring_buffer_find_pre_video_by_frame(kVideoCh, 0);
        if (n == nullptr) return false;
        if (vm.last_video_seq != 0 && n->seq_no <= vm.last_video_seq) {
            PR_NOTICE("event overlap, skip to next I frame");
            if (!kova_ipc_ring_buffer_get_next_target_frame(kVideoCh, kUser, vm.last_video_seq,
                                                           MEDIA_FRAME_TYPE_I))
                return false;
        } else {
            // The anchored reader goes on after the found frame: the found
            // key frame itself opens the message.
            kova_ipc_ring_buffer_anchor_user_to_node(kVideoCh, kUser, n);
            // The number is kept only for a stored frame, so that the next message may still use
            // one that was turned away.
            if (append_frame(vm, *n) == 0) vm.last_video_seq = n->seq_no;
        }
    }
    // Audio that is not found does not hold the message back: the function still returns true.
    if (wants_audio(vm)) {
        RingBufferNode *n = kova_ipc_ring_buffer_find_pre_audio_by_frame(kAudioCh, 0);
        if (n != nullptr && vm.last_audio_seq != 0 && n->seq_no <= vm.last_audio_seq) {
            PR_NOTICE("event overlap, skip to next audio frame");
            kova_ipc_ring_buffer_get_next_target_frame(kAudioCh, kUser, vm.last_audio_seq, MEDIA_FRAME_TYPE_AUDIO);
        } else if (n != nullptr) {
            kova_ipc_ring_buffer_anchor_user_to_node(kAudioCh, kUser, n);
            if (append_frame(vm, *n) == 0) vm.last_audio_seq = n->seq_no;
        }
    }
    return true;
}

// True (and the message dropped) when it got no frame at all in time.
bool drop_if_no_media(VideoMsg &vm) {
    // Only the thread writes used, so it can read it without the lock.
    if (vm.used != 0) return false;
    std::lock_guard<std::mutex> lk(vm.lock);
    // Counted from the leave call, not from a first frame. With a duration of 10 and a call at
    // second 100, the message still waits at 115 and is dropped at 116.
    if (mono_s() - vm.left_at <= vm.duration + kNoMediaGraceS) return false;
    PR_ERR("no media for the video msg, dropped");
    vm.state = kIdle;
    vm.anchored = false;
    // The media buffer needs no clearing here, since nothing was written to it; only the picture
    // was.
    std::memset(vm.pic.data(), 0, vm.pic_size);
    vm.pic_size = 0;
    return true;
}

// One step of the recording. The drop test comes first, so that a message whose anchoring keeps
// failing still ends.
void record_round(VideoMsg &vm) {
    if (drop_if_no_media(vm)) return;
    if (!vm.anchored) {
        PR_DEBUG("get pre record av needed");
        // Runs again on each round until the anchoring succeeds. The key must be there before
        // anchor_start, which already encrypts and stores the first frames.
        if (kova_ipc_random_hex(vm.key, vmsg::kKeyLen) != OPRT_OK) {
            // No key, no message: media is never stored under a known key.
            PR_ERR("no random key for the video msg, dropped");
            std::lock_guard<std::mutex> lk(vm.lock);
            vm.state = kIdle;
            return;
        }
        vm.key[vmsg::kKeyLen] = '\0';
        fixed_iv(vm.iv);
        if (!anchor_start(vm)) {
            uni_system_sleep(10);
            return;
        }
        vm.anchored = true;
    }
    bool got = false;
    if (wants_video(vm)) {
        RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(kVideoCh, kUser, 0);
        if (n != nullptr) {
            got = true;
            if (append_frame(vm, *n) == 0) vm.last_video_seq = n->seq_no;
        }
    }
    {
        std::lock_guard<std::mutex> lk(vm.lock);
        // An audio frame must not be added once the video frame has ended the message. The lock is
        // released before the audio step, since append_frame may take it again.
        if (vm.state != kRecording) return;  // the video frame ended it
    }
    if (wants_audio(vm)) {
        RingBufferNode *n = kova_ipc_ring_buffer_get_audio_frame(kAudioCh, kUser, 0);
        if (n != nullptr) {
            got = true;
            if (append_frame(vm, *n) == 0) vm.last_audio_seq = n->seq_no;
        }
    }
    // Sleeps only when neither stream had a frame, so that a backlog is read without pauses.
    if (!got) uni_system_sleep(10);
}

// ---- upload --------------------------------------------------------------

void upload(VideoMsg &vm, uint32_t name) {
    NotificationMessage msg{};
    msg.name = name;
    // The message starts zeroed and each copy stops one byte short, so the strings stay
    // terminated.
    std::strncpy(msg.with, "resources", sizeof msg.with - 1);
    if (vm.type == vmsg::kAudioOnly) {
        msg.unit_count = 1;
        std::strncpy(msg.type, "audio", sizeof msg.type - 1);
        msg.unit[0].data = vm.media.data();
        msg.unit[0].size = static_cast<uint32_t>(vm.used);
        msg.unit[0].type = NOTIFICATION_CONTENT_PCM;
        std::memcpy(msg.unit[0].key, vm.key, vmsg::kKeyLen);
    } else {
        msg.unit_count = 2;
        std::strncpy(msg.type, "image", sizeof msg.type - 1);
        // The picture is sent unencrypted and its unit's key stays zero; only the media unit
        // carries the key.
        msg.unit[0].data = vm.pic.data();
        msg.unit[0].size = vm.pic_size;
        msg.unit[0].type = NOTIFICATION_CONTENT_JPEG;
        msg.unit[1].data = vm.media.data();
        msg.unit[1].size = static_cast<uint32_t>(vm.used);
        msg.unit[1].type = NOTIFICATION_CONTENT_MEDIA;
        std::memcpy(msg.unit[1].key, vm.key, vmsg::kKeyLen);
    }
    video_msg_notify_fn fn = g_notify_fn.load();
    op_ret r = fn ? fn(&msg) : kova_ipc_notify_generic(&msg);
    if (r != 0) PR_ERR("video msg notification failed %d", r);
}

void finish_message(VideoMsg &vm) {
    PR_INFO("START TO upload....");
    uint32_t name;
    {
        // The lock is held just to copy the name, so that the upload does not block a leave call,
        // which can then be refused at once.
        std::lock_guard<std::mutex> lk(vm.lock);
        name = vm.name;
    }
    if (vm.used >= vmsg::kHeadSize) {
        vmsg::Head h = vmsg::head_from_info(vm.info, vm.type, vm.key_frames, vm.iv);
        // Fills the space append_frame left at the front, now that the key frames have been
        // counted.
        vmsg::pack_head(h, vm.media.data());
        upload(vm, name);
    }
    // Makes the next message draw a new key and choose its first frames again.
    vm.key_frames = 0;
    vm.anchored = false;
    std::lock_guard<std::mutex> lk(vm.lock);
    std::memset(vm.media.data(), 0, vm.used);
    std::memset(vm.pic.data(), 0, vm.pic_size);
    vm.used = 0;
    vm.pic_size = 0;
    std::memset(vm.key, 0, sizeof vm.key);
    // The state goes idle in the same locked section as the clearing: a leave call can only store
    // its picture after the old one is wiped.
    vm.state = kIdle;
}

void thread_main(void *arg) {
    VideoMsg &vm = *static_cast<VideoMsg *>(arg);
    // Clearing inited ends the loop after the current round. A message still recording is then
    // dropped, while an upload already running is completed first.
    while (vm.inited.load()) {
        uint32_t st;
        {
            std::lock_guard<std::mutex> lk(vm.lock);
            st = vm.state;
        }
        if (st == kRecording) {
            record_round(vm);
        } else if (st == kUpload) {
            finish_message(vm);
        } else {
            // A new message is therefore noticed up to 100 ms after the leave call.
            uni_system_sleep(100);
        }
    }
    std::lock_guard<std::mutex> lk(vm.end_lock);
    // Uninit waits for this flag before it deletes the state, so nothing after this block may
    // touch vm.
    vm.ended = true;
    vm.end_cv.notify_all();
}

op_ret leave_video_msg(const uint8_t *pic, uint32_t size, uint32_t name) {
    std::lock_guard<std::mutex> api(g_api_lock);
    VideoMsg *vm = g_vm;
    if (vm == nullptr || !vm->inited.load()) {
        PR_ERR("kova_ipc_leave_video_msg error");
        return OPRT_COM_ERROR;
    }
    if (name > kNameMax) {
        PR_ERR("invalid notification name %u", name);
        return OPRT_INVALID_PARM;
    }
    bool audio_only = vm->type == vmsg::kAudioOnly;
    // A picture of 102399 bytes is accepted and one of 102400 refused. For audio-only messages the
    // picture is ignored, even when given.
    if (!audio_only && (pic == nullptr || size == 0 || size >= VIDEO_MSG_PIC_BUF_SIZE)) {
        PR_ERR("PIC is null or too big");
        return OPRT_COM_ERROR;
    }
    std::lock_guard<std::mutex> lk(vm->lock);
    if (vm->state != kIdle) {
        PR_ERR("Already start leaving message");
        return OPRT_COM_ERROR;
    }
    if (!audio_only) {
        std::memcpy(vm->pic.data(), pic, size);
        vm->pic_size = size;
    }
    vm->name = name;
    // Set under the same lock as the state, so the thread cannot measure its wait from an older
    // message's time.
    vm->left_at = mono_s();
    vm->state = kRecording;
    return OPRT_OK;
}

// An out-of-range duration becomes the maximum, not the nearest limit: 0 gives 10 for video
// messages, and 16 gives 15 for audio only.
uint32_t checked_duration(uint32_t type, uint32_t d) {
    uint32_t max = type == vmsg::kAudioOnly ? VIDEO_MSG_MAX_AUDIO_SECS : VIDEO_MSG_MAX_SECS;
    if (d >= 1 && d <= max) return d;
    PR_NOTICE("invalid msg_duration ,set to %u seconds", max);
    return max;
}

}  // namespace

extern "C" void kova_ipc_set_app_doorbell_handler(kova_ipc_doorbell_answer_cb cb) { g_app_doorbell = cb; }

extern "C" void __doorbell_status_change_callback(const char *action, const char *extra) {
    if (action == nullptr) return;
    PR_INFO("receive message from server[action:%s ]", action);
    // Compares the first six characters only, so any action that begins with "accept" is answered;
    // a null extra is sent as an empty JSON object.
    if (std::strncmp(action, "accept", 6) == 0) {
        op_ret r = mqc_door_bell_answer(extra ? extra : "{}");
        if (r != 0) PR_ERR("doorbell answer not sent %d", r);
    }
    // Loaded once, so a handler removed meanwhile cannot turn null between the test and the call.
    // It is told of every action, even when the answer above failed.
    kova_ipc_doorbell_answer_cb cb = g_app_doorbell.load();
    if (cb != nullptr) cb(action);
}

extern "C" op_ret kova_ipc_video_msg_init(const StreamMediaInfo *info, uint32_t type, uint32_t duration_s) {
    PR_INFO("init video msg begin");
    if (info == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    if (type > vmsg::kAudioOnly) {
        PR_ERR("invalid type");
        return OPRT_INVALID_PARM;
    }
    uint32_t bitrate = info->video_bitrate[kVideoCh];
    if (type != vmsg::kAudioOnly && bitrate > RING_BUFFER_MAX_BITRATE) {
        PR_ERR("main video stream bitrate too big: %u", bitrate);
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> api(g_api_lock);
    if (g_vm != nullptr) {
        PR_ERR("video msg already inited");
        return OPRT_COM_ERROR;
    }
    auto *vm = new (std::nothrow) VideoMsg();
    if (vm == nullptr) return OPRT_MALLOC_FAILED;
    vm->type = type;
    vm->duration = checked_duration(type, duration_s);
    vm->info = *info;
    uint64_t size = 0;
    // video at the rate the ring's pools are made for: the encoder
    // overshoots its declared rate, and a full buffer ends the message early
    if (type != vmsg::kAudioOnly)
        size += uint64_t{bitrate} * 1024 / 8 * (vm->duration + 1) * RING_BUFFER_VIDEO_RATE_FACTOR;
    // One second more than the duration is reserved. At 8000 samples of 16 bits, a 10 second
    // message gets 16000 * 11 = 176000 bytes for audio.
    if (type != vmsg::kVideoOnly && audio_enabled(*vm))
        size += uint64_t{info->audio_sample[kAudioCh]} * info->audio_databits[kAudioCh] / 8 * (vm->duration + 1);
    // Refuses a size with no room beyond the head, such as 0 for an audio-only message with the
    // audio channel disabled, and anything above 64 MiB.
    if (size <= vmsg::kHeadSize || size > (64u << 20)) {
        PR_ERR("fail to malloc buffer for video msg size %u. [type %u, MAX_MESSAGE_TIME %u]", (unsigned)size, type,
               vm->duration);
        delete vm;
        return -3;
    }
    vm->media.assign(size, 0);
    vm->pic.assign(VIDEO_MSG_PIC_BUF_SIZE, 0);
    PR_INFO("video msg seize %u bytes memory for media data, each slice %u seconds", (unsigned)size, vm->duration);
    // Must be set before the thread starts, whose loop would otherwise end at once.
    vm->inited = true;
    thrd_param param{1024 * 1024, 0, "video_msg"};
    op_ret r = CreateAndStart(&vm->thread, nullptr, nullptr, thread_main, vm, &param);
    if (r != OPRT_OK) {
        PR_ERR("video msg task create failed ret[%d]", r);
        delete vm;
        return OPRT_COM_ERROR;
    }
    // Published only once the thread exists, so that the failure paths above can delete vm without
    // anyone else holding it.
    g_vm = vm;
    kova_ipc_set_doorbell_status_cb(__doorbell_status_change_callback);
    uint32_t on = 1;
    kova_ipc_skill_enable(IPC_SKILL_DOORBELL_STORAGE, &on);
    PR_INFO("init video msg success");
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_leave_video_msg(const uint8_t *pic, uint32_t size) {
    return leave_video_msg(pic, size, kNameLeaveMsg);
}

extern "C" op_ret kova_ipc_video_msg_uninit(void) {
    PR_INFO("kova_ipc_video_msg_uninit start");
    std::lock_guard<std::mutex> api(g_api_lock);
    VideoMsg *vm = g_vm;
    if (vm != nullptr) {
        // The thread ends first; only then are its lock and buffers freed.
        vm->inited = false;
        {
            std::unique_lock<std::mutex> e(vm->end_lock);
            // The flag is tested as well as the signal, so a thread that ended before this wait is
            // not missed.
            vm->end_cv.wait(e, [vm] { return vm->ended; });
        }
        DeleteThrdHandle(vm->thread);
        g_vm = nullptr;
        delete vm;
    }
    PR_INFO("kova_ipc_video_msg_uninit end");
    return OPRT_OK;
}

extern "C" void video_msg_test_set_notify(video_msg_notify_fn fn) { g_notify_fn = fn; }

extern "C" op_ret video_msg_test_leave(const uint8_t *pic, uint32_t size, uint32_t name) {
    return leave_video_msg(pic, size, name);
}

// Also gives 0 when the module is not initialised, the same as idle.
extern "C" uint32_t video_msg_test_state(void) {
    std::lock_guard<std::mutex> api(g_api_lock);
    if (g_vm == nullptr) return 0;
    std::lock_guard<std::mutex> lk(g_vm->lock);
    return g_vm->state;
}

extern "C" uint32_t video_msg_test_duration(void) {
    std::lock_guard<std::mutex> api(g_api_lock);
    return g_vm ? g_vm->duration : 0;
}
