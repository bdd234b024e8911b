// The encoder thread venc_channel_func: takes every encoded frame of the
// three encoder channels and hands it on (ring buffer, MP4 writer, snapshot
// files), and feeds black key frames while there is nothing to show.
#include "app_clock_pair.h"
#include "app_device_state.h"
#include "app_log.h"
#include "app_record.h"
#include "app_time_task.h"
#include "app_video_internal.h"
#include "board/board.h"
#include "kova/media_types.h"
#include "kova_cloud_storage.h"
#include "kova_stream_storage.h"
#include "media_feed.h"
#include "video/app_video.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <cstring>
#include <mutex>
#include <vector>

namespace video {

namespace {

constexpr int kPollMs = 200;
constexpr int kRebuildPauseMs = 100;
constexpr int kFetchTimeoutMs = 40;
constexpr MI_U32 kMaxPacks = 16;
constexpr uint64_t kCountLineMs = 10000;

std::mutex g_encoders_mu;
std::atomic<bool> g_encoders_down{false};
std::atomic<uint64_t> g_calls_while_down{0};

std::atomic<uint64_t> g_real[2];
std::atomic<uint64_t> g_black[2];
std::atomic<uint64_t> g_held[2];
// After a black key frame, a real predicted frame would refer to pictures
// the reader never got (another encoder's stream): decoders show garbage or
// refuse it. Real frames resume with the encoder's next key frame.
std::atomic<bool> g_need_key[2];
std::atomic<uint64_t> g_encoded[kVencRows];

std::atomic<bool> g_thread_running{false};
pthread_t g_thread;

struct CaptureSlot {
    std::atomic<bool> pending{false};
    std::mutex mu;
    char path[kCapturePathMax] = {};
    // requests so far (under mu): each request's number is its ticket
    uint64_t requests = 0;
    // the ticket of the latest request whose picture is written whole
    std::atomic<uint64_t> written{0};
    // the last request's outcome
    std::atomic<int> result{kCaptureIdle};
};
CaptureSlot g_capture[kCaptureSlots];

// A frame the encoder split into packs, joined (per encoder row).
std::vector<uint8_t> g_joined[kVencRows];

// The last time given to a frame of channels 0 and 1, real or black.
std::atomic<uint64_t> g_last_stamp[2];

void note_encoder_call() {
    if (g_encoders_down.load()) g_calls_while_down.fetch_add(1);
}

// The H.264 pack's NAL type: 5 marks an IDR access unit.
uint32_t frame_type_of(const MI_VENC_Pack &first) {
    return first.u32DataType == 5 ? MEDIA_FRAME_TYPE_I : MEDIA_FRAME_TYPE_P;
}

// A key frame goes to the MP4 writer unit by unit, each with its own type,
// whatever sits between the parameter sets and the slice; the writer keeps
// what it uses.
void write_mp4_h264(const uint8_t *d, size_t n, uint32_t frame_type, uint64_t pts) {
    if (frame_type != MEDIA_FRAME_TYPE_I) {
        Mp4WriteH264(d, static_cast<uint32_t>(n), 1, pts);
        return;
    }
    for (const NalUnit &u : SplitNalUnits(d, n))
        Mp4WriteH264(d + u.offset, static_cast<uint32_t>(u.length), u.type, pts);
}

void feed_ring(uint32_t chn, const uint8_t *data, size_t size, uint32_t type, uint64_t pts_us) {
    if (!RealFramesWanted()) {
        PutBlackFrame(chn);
        return;
    }
    if (g_need_key[chn].load()) {
        if (type != MEDIA_FRAME_TYPE_I) {
            // Asked for with every frame held: a request is passed over
            // while the encoders are being rebuilt.
            g_held[chn].fetch_add(1);
            RequestKeyFrames();
            return;
        }
        g_need_key[chn].store(false);
    }
    const uint64_t at = FrameWallUs(chn, pts_us);
    MediaFrame f{type, const_cast<uint8_t *>(data), static_cast<uint32_t>(size), at, at};
    if (PutFrameToRingBuffer(chn, &f) == 0) g_real[chn].fetch_add(1);
}

// Flushes a directory's entries (a rename) to the card.
void sync_dir_of(const char *path) {
    std::string dir(path);
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return;
    dir.resize(slash == 0 ? 1 : slash);
    const int fd = board_open(dir.c_str(), O_RDONLY);
    if (fd < 0) return;
    fsync(fd);
    board_close(fd);
}

// Writes the picture under a new name, flushes it and only then renames it
// into place: a reader finds the whole earlier picture or the whole new one,
// never a part. Only this file is flushed to the card: a whole-system sync
// here would hold up live video.
bool write_whole(const char *path, const uint8_t *data, size_t size) {
    const std::string part = std::string(path) + ".part";
    FILE *f = board_fopen(part.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    ok = std::fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (ok) ok = board_rename(part.c_str(), path) == 0;
    if (!ok) {
        const int e = errno;
        board_unlink(part.c_str());
        errno = e;
        return false;
    }
    sync_dir_of(path);
    return true;
}

std::atomic<SnapshotWrittenHook> g_snapshot_hook{nullptr};

void write_snapshot(int slot, const uint8_t *data, size_t size) {
    CaptureSlot &s = g_capture[slot];
    bool want = true;
    if (!s.pending.compare_exchange_strong(want, false)) return;
    char path[kCapturePathMax];
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        std::memcpy(path, s.path, sizeof path);
        ticket = s.requests;
    }
    APP_INFO_AS("venc_channel_func", "Capture %s", path);
    const bool ok = write_whole(path, data, size);
    if (!ok) APP_ERR("picture %s not written: %s", path, strerror(errno));
    // Whoever waits for it takes it now, before the next picture is renamed
    // over it.
    const SnapshotWrittenHook hook = g_snapshot_hook.load();
    if (ok && hook) hook(path, data, size);
    // This picture comes after every request made up to here, so it
    // answers them all. The outcome is there before the ticket: whoever
    // sees its request answered reads this picture's outcome.
    s.result.store(ok ? kCaptureDone : kCaptureFailed);
    if (ok) s.written.store(ticket);
}

void handle_frame(int row, const MI_VENC_Pack *packs, MI_U32 n) {
    g_encoded[row].fetch_add(1);
    // A frame the encoder delivered in several packs is handed on whole:
    // one ring-buffer frame typed by its first pack, one picture.
    const uint8_t *data = packs[0].pu8Addr;
    size_t size = packs[0].u32Len;
    if (n > 1) {
        std::vector<uint8_t> &j = g_joined[row];
        j.clear();
        for (MI_U32 i = 0; i < n; ++i) j.insert(j.end(), packs[i].pu8Addr, packs[i].pu8Addr + packs[i].u32Len);
        data = j.data();
        size = j.size();
    }
    const uint64_t pts = packs[0].u64PTS;
    if (VencChannelConfig[row].codec == kCodecJpeg) {
        if (IsMp4Recording()) Mp4WriteJpeg(data, static_cast<uint32_t>(size), pts);
        write_snapshot(0, data, size);
        write_snapshot(1, data, size);
        return;
    }
    const uint32_t chn = VencChannelConfig[row].venc_chn;
    if (chn > 1) return;
    const uint32_t type = frame_type_of(packs[0]);
    feed_ring(chn, data, size, type, pts);
    if (chn == 0 && IsMp4Recording()) write_mp4_h264(data, size, type, pts);
}

// One frame of a readable channel; a failing query or fetch skips the
// channel for this pass.
void fetch(int row) {
    const MI_U32 chn = VencChannelConfig[row].venc_chn;
    MI_VENC_ChnStat st;
    std::memset(&st, 0, sizeof st);
    note_encoder_call();
    if (MI_VENC_QueryChnStat(chn, &st) != MI_SUCCESS || st.au32Word[MI_VENC_STAT_PACKS_READY] == 0) return;
    MI_VENC_Pack packs[kMaxPacks];
    std::memset(packs, 0, sizeof packs);
    MI_VENC_Stream s;
    std::memset(&s, 0, sizeof s);
    s.pstPack = packs;
    // The array holds 16 packs whatever the encoder has ready.
    s.u32PackCount = std::min<MI_U32>(st.au32Word[MI_VENC_STAT_PACKS_READY], kMaxPacks);
    note_encoder_call();
    if (MI_VENC_GetStream(chn, &s, kFetchTimeoutMs) != MI_SUCCESS) {
        // whatever a failed fetch still holds goes back, so the next fetch
        // starts at a frame's first pack
        if (s.pu8HeldBuf) MI_VENC_ReleaseStream(chn, &s);
        return;
    }
    MI_U32 n = 0;
    while (n < s.u32PackCount) {
        if (packs[n++].bFrameEnd != 0) break;
    }
    handle_frame(row, packs, n);
    note_encoder_call();
    MI_VENC_ReleaseStream(chn, &s);
}

void put_black_frames() {
    PutBlackFrame(0);
    PutBlackFrame(1);
}

// One pass over the encoder channels, the encoders held.
void encoder_pass() {
    struct pollfd fds[kVencRows];
    int rows[kVencRows];
    nfds_t nfds = 0;
    for (int i = 0; i < kVencRows; ++i) {
        note_encoder_call();
        int fd = MI_VENC_GetFd(VencChannelConfig[i].venc_chn);
        if (fd < 0) continue;
        fds[nfds] = {fd, POLLIN, 0};
        rows[nfds++] = i;
    }
    int r = poll(fds, nfds, kPollMs);
    if (r < 0) {
        if (errno != EINTR) board_sleep_ms(10);
        return;
    }
    if (r == 0) {
        // A stalled encoder gives a viewer black; a recording keeps its
        // scene: a black key frame would cost it the real frames up to the
        // encoder's next key frame.
        if (!RingRecordersActive()) put_black_frames();
        return;
    }
    for (nfds_t k = 0; k < nfds; ++k)
        if (fds[k].revents & POLLIN) fetch(rows[k]);
}

void count_line(uint64_t &next_ms) {
    uint64_t now = board_monotonic_ms();
    if (now < next_ms) return;
    next_ms = now + kCountLineMs;
    APP_INFO_AS("venc_channel_func",
                "encoded main %llu sub %llu pictures %llu; into the ring buffer: main %llu (+%llu black), "
                "sub %llu (+%llu black)%s",
                (unsigned long long)g_encoded[0].load(), (unsigned long long)g_encoded[1].load(),
                (unsigned long long)g_encoded[2].load(), (unsigned long long)g_real[0].load(),
                (unsigned long long)g_black[0].load(), (unsigned long long)g_real[1].load(),
                (unsigned long long)g_black[1].load(), IsDeviceOnline() ? "" : " (offline: nothing is fed)");
}

void *venc_channel_func(void *) {
    AppThreadStart("venc_channel_func");
    uint64_t next_count = board_monotonic_ms() + kCountLineMs;
    while (g_profile.run.load()) {
        count_line(next_count);
        if (g_profile.rebuild.load()) {
            put_black_frames();
            board_sleep_ms(kRebuildPauseMs);
            continue;
        }
        // Never wait for the lock: a rebuild that holds it wants black
        // frames from this thread meanwhile (the flag is raised first).
        std::unique_lock<std::mutex> lk(g_encoders_mu, std::try_to_lock);
        if (!lk.owns_lock()) {
            board_sleep_ms(10);
            continue;
        }
        if (g_profile.rebuild.load()) continue;
        encoder_pass();
    }
    return nullptr;
}

}  // namespace

void LockEncoders() {
    g_encoders_mu.lock();
    g_encoders_down.store(true);
}

void UnlockEncoders() {
    g_encoders_down.store(false);
    g_encoders_mu.unlock();
}

bool EncodersDown() { return g_encoders_down.load(); }

uint64_t EncoderCallsDuringRebuild() { return g_calls_while_down.load(); }

// A viewer gets the scene once the live start delay has run out; what the
// card or the cloud records is the scene whenever it records, whatever the
// viewers and the delay (which guards a viewer's first pictures only).
bool RealFramesWanted() {
    if (RingRecordersActive()) return true;
    const uint16_t delay = TimeTaskGet(TT_LIVE_START_DELAY);
    const bool delay_counting = delay != TT_STOPPED && delay != 0;
    return !delay_counting && IsDeviceOnline() && DeviceState.live_flag.load(std::memory_order_relaxed) != 0;
}

FeedCounts FeedCountsNow() {
    return FeedCounts{{g_real[0].load(), g_real[1].load()},
                      {g_black[0].load(), g_black[1].load()},
                      {g_held[0].load(), g_held[1].load()}};
}

// The wall-clock time at which the camera took a picture the encoder
// stamped at pts_us on the monotonic clock: a frame fetched late, or in a
// burst after a busy spell, keeps the time it was taken, not the time this
// thread got to it. A stamp that is missing (0), ahead of now or older than
// any queue holds gives the time of the fetch. After the channel's previous
// frame, unless the wall clock itself was set back: a picture taken before
// it (a black frame stamped at its put went in first) follows it by a
// millisecond, so that no two pictures share a time.
uint64_t FrameWallUs(uint32_t channel, uint64_t pts_us) {
    constexpr uint64_t kMostAgeUs = 2000000;
    constexpr uint64_t kLeastStepUs = 1000;
    // The previous frame this far ahead of now: the clock was set back.
    constexpr uint64_t kSetBackUs = 1000000;
    const ClockPair now = ReadClockPair();
    const uint64_t mono = now.mono_us, wall = now.wall_us;
    uint64_t at = wall;
    if (pts_us != 0 && pts_us <= mono && mono - pts_us < kMostAgeUs) at = wall - (mono - pts_us);
    if (channel > 1) return at;
    uint64_t last = g_last_stamp[channel].load();
    for (;;) {
        const bool set_back = last > wall + kSetBackUs;
        const uint64_t stamp = !set_back && at < last + kLeastStepUs ? last + kLeastStepUs : at;
        if (g_last_stamp[channel].compare_exchange_weak(last, stamp)) return stamp;
    }
}

void CountBlackFrame(uint32_t channel) {
    if (channel > 1) return;
    g_black[channel].fetch_add(1);
    g_need_key[channel].store(true);
}

bool StartEncoderThread() {
    if (g_thread_running.load()) return true;
    g_profile.run.store(1);
    int r = pthread_create(&g_thread, nullptr, venc_channel_func, nullptr);
    if (r != 0) {
        APP_ERR("venc_channel_func not started: %s", strerror(r));
        return false;
    }
    g_thread_running.store(true);
    return true;
}

void StopEncoderThread() {
    if (!g_thread_running.exchange(false)) return;
    g_profile.run.store(0);
    pthread_join(g_thread, nullptr);
}

bool CaptureSlotPending(int slot) {
    return slot >= 0 && slot < kCaptureSlots && g_capture[slot].pending.load();
}

std::string CaptureSlotPath(int slot) {
    if (slot < 0 || slot >= kCaptureSlots) return {};
    std::lock_guard<std::mutex> lk(g_capture[slot].mu);
    return g_capture[slot].path;
}

void CaptureSlotClear(int slot) {
    if (slot >= 0 && slot < kCaptureSlots) g_capture[slot].result.store(kCaptureIdle);
}

void CaptureSlotSetPath(int slot, const char *path) {
    if (slot < 0 || slot >= kCaptureSlots) return;
    std::lock_guard<std::mutex> lk(g_capture[slot].mu);
    std::snprintf(g_capture[slot].path, sizeof g_capture[slot].path, "%s", path);
    ++g_capture[slot].requests;
    g_capture[slot].result.store(kCaptureWaiting);
}

}  // namespace video

extern "C" int RingRecordersActive(void) {
    switch (kova_ipc_ss_get_status()) {
    case SS_STATUS_START:
    case SS_STATUS_RECORDING:
    case SS_STATUS_RESTART: return 1;
    default: return kova_ipc_cloud_storage_recording() == 1 ? 1 : 0;
    }
}

extern "C" void CaptureSlotSetPending(int slot) {
    if (slot >= 0 && slot < video::kCaptureSlots) video::g_capture[slot].pending.store(true);
}

extern "C" int CaptureSlotResult(int slot) {
    if (slot < 0 || slot >= video::kCaptureSlots) return video::kCaptureFailed;
    return video::g_capture[slot].result.load();
}

extern "C" uint64_t CaptureSlotRequests(int slot) {
    if (slot < 0 || slot >= video::kCaptureSlots) return 0;
    std::lock_guard<std::mutex> lk(video::g_capture[slot].mu);
    return video::g_capture[slot].requests;
}

extern "C" uint64_t CaptureSlotWritten(int slot) {
    if (slot < 0 || slot >= video::kCaptureSlots) return 0;
    return video::g_capture[slot].written.load();
}

extern "C" void SetSnapshotWrittenHook(SnapshotWrittenHook hook) { video::g_snapshot_hook.store(hook); }
