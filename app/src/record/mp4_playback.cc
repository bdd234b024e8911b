// Playback of a recording to a phone session: the H.264 track as Annex-B
// frames (parameter sets before every key frame) and the raw PCM track,
// with times in milliseconds of UTC.
#include "app_log.h"
#include "app_record.h"
#include "board/board.h"
#include "compat_mp4.h"
#include "kova_ipc_p2p.h"
#include "record_codec.h"
#include "record_internal.h"
#include "record_test_hooks.h"

#include <pthread.h>
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace record {

namespace {

enum : uint32_t { kCodecH264 = 2, kCodecPcm = 101 };
constexpr uint32_t kPcmRate = 8000, kPcmBits = 16;
constexpr uint32_t kPauseMs = 20, kPassMs = 10;
constexpr uint8_t kNalSlice = 1;

struct PlaybackContext {
    std::atomic<uint16_t> running{0};
    pthread_t thread{};
    bool thread_started = false;
    MP4TrackId video_track = MP4_INVALID_TRACK_ID, audio_track = MP4_INVALID_TRACK_ID;
    uint32_t video_samples = 0, audio_samples = 0;
    uint64_t video_frame_ms = 0, audio_frame_ms = 0;
    bool video_done = false, audio_done = false;
    std::atomic<uint8_t> paused{0}, finished{0};
    MP4FileHandle file = MP4_INVALID_FILE_HANDLE;
    uint8_t client = 0;
    std::vector<std::vector<uint8_t>> sps, pps;
    uint32_t skip = 0;
    uint32_t base = 0, end = 0;
    uint64_t last_video_pts = 0;
    uint8_t fps = 0;
};

PlaybackContext g_pb;
// Start, stop, pause and resume come from the session's event thread.
std::mutex g_pb_mu;

// Milliseconds per sample, from the track's media duration.
uint64_t frame_ms(MP4FileHandle f, MP4TrackId t, uint32_t samples) {
    const uint64_t scale = MP4GetTrackTimeScale(f, t);
    if (samples == 0 || scale == 0) return 0;
    return MP4GetTrackDuration(f, t) * 1000u / (scale * samples);
}

void keep_sets(uint8_t **sets, const uint32_t *sizes, std::vector<std::vector<uint8_t>> *out) {
    out->clear();
    for (size_t i = 0; sets && sets[i]; ++i) out->emplace_back(sets[i], sets[i] + sizes[i]);
}

bool read_video_track(PlaybackContext *c, MP4FileHandle f, MP4TrackId id) {
    const uint32_t samples = MP4GetTrackNumberOfSamples(f, id);
    const uint32_t scale = MP4GetTrackTimeScale(f, id);
    const double rate = MP4GetTrackVideoFrameRate(f, id);
    APP_INFO_AS("ReadMP4Header", "%s FrameScale is %u numSamples is %u  FPS(%d)", "vide", scale, samples,
                static_cast<int>(rate));
    uint8_t **sps = nullptr, **pps = nullptr;
    uint32_t *sps_len = nullptr, *pps_len = nullptr;
    if (!MP4GetTrackH264SeqPictHeaders(f, id, &sps, &sps_len, &pps, &pps_len)) {
        APP_INFO_AS("ReadMP4Header", "Cannot Find sps, Continue");
        return false;
    }
    const bool any = sps && sps[0] && pps && pps[0];
    if (any) {
        keep_sets(sps, sps_len, &c->sps);
        keep_sets(pps, pps_len, &c->pps);
    }
    MP4FreeH264SeqPictHeaders(sps, sps_len, pps, pps_len);
    if (!any) {
        APP_INFO_AS("ReadMP4Header", "Cannot Find sps, Continue");
        return false;
    }
    c->video_track = id;
    c->video_samples = samples;
    c->video_frame_ms = frame_ms(f, id, samples);
    c->fps = static_cast<uint8_t>(rate > 255 ? 255 : rate + 0.5);
    return true;
}

int ReadMP4Header(const char *path, PlaybackContext *c) {
    MP4FileHandle f = MP4Read(path);
    if (f == MP4_INVALID_FILE_HANDLE) {
        APP_ERR("Read error....%s", path);
        return -1;
    }
    const uint32_t n = MP4GetNumberOfTracks(f);
    APP_INFO_AS("ReadMP4Header", "filename:%s numTracks:%u", path, n);
    for (uint32_t i = 0; i < n; ++i) {
        const MP4TrackId id = MP4FindTrackId(f, static_cast<uint16_t>(i));
        const char *type = MP4GetTrackType(f, id);
        if (!type) continue;
        if (strcasecmp(type, "vide") == 0 && c->video_track == MP4_INVALID_TRACK_ID) {
            read_video_track(c, f, id);
        } else if (strcasecmp(type, "priv") == 0 && c->audio_track == MP4_INVALID_TRACK_ID) {
            c->audio_track = id;
            c->audio_samples = MP4GetTrackNumberOfSamples(f, id);
            c->audio_frame_ms = frame_ms(f, id, c->audio_samples);
            APP_INFO_AS("ReadMP4Header", "%s FrameScale is %u numSamples is %u", type, MP4GetTrackTimeScale(f, id),
                        c->audio_samples);
        }
    }
    c->file = f;
    return 0;
}

bool sample_is_sync(MP4FileHandle f, MP4TrackId t, MP4SampleId id) {
    uint8_t *p = nullptr;
    uint32_t n = 0;
    bool sync = false;
    if (!MP4ReadSample(f, t, id, &p, &n, nullptr, nullptr, nullptr, &sync)) return false;
    free(p);
    return sync;
}

// The samples before the first one sent: from the requested position, a
// position past the end starts 2 x fps frames before the end, then back to
// the key frame the picture needs (the first sample read is start + 1).
void start_samples(PlaybackContext *c, uint32_t *video, uint32_t *audio) {
    uint64_t v = c->video_frame_ms ? uint64_t(c->skip) * 1000u / c->video_frame_ms : 0;
    if (v > c->video_samples) v = c->video_samples > c->fps ? c->video_samples - c->fps : 0;
    if (v > c->fps) v -= c->fps;
    if (v >= c->video_samples) v = c->video_samples ? c->video_samples - 1 : 0;
    while (v > 0 && !sample_is_sync(c->file, c->video_track, static_cast<MP4SampleId>(v + 1))) --v;
    *video = static_cast<uint32_t>(v);
    // the sound starts where the picture does
    const uint64_t at_ms = v * c->video_frame_ms;
    const uint64_t a = c->audio_frame_ms ? at_ms / c->audio_frame_ms : 0;
    *audio = static_cast<uint32_t>(a > c->audio_samples ? c->audio_samples : a);
}

// The recording played to its end: the phone is told, as it is when a
// playback cannot start (a stop ordered by the phone is not told back).
void finish(PlaybackContext *c) {
    c->running.store(0);
    MP4Close(c->file);
    c->file = MP4_INVALID_FILE_HANDLE;
    c->finished.store(1);
    kova_ipc_playback_send_finish(c->client);
}

void send_video(PlaybackContext *c, MP4SampleId id) {
    uint8_t *p = nullptr;
    uint32_t n = 0;
    bool sync = false;
    if (!MP4ReadSample(c->file, c->video_track, id, &p, &n, nullptr, nullptr, nullptr, &sync)) return;
    std::vector<uint8_t> annexb;
    const bool ok = SampleToAnnexB(p, n, &annexb);
    free(p);
    if (!ok) {
        APP_ERR("video sample %u is not length-prefixed H.264: skipped", id);
        return;
    }
    std::vector<uint8_t> frame;
    if (sync) {
        static const uint8_t kStart[4] = {0, 0, 0, 1};
        for (const auto *sets : {&c->sps, &c->pps})
            for (const std::vector<uint8_t> &s : *sets) {
                frame.insert(frame.end(), kStart, kStart + 4);
                frame.insert(frame.end(), s.begin(), s.end());
            }
    }
    frame.insert(frame.end(), annexb.begin(), annexb.end());
    const uint8_t nal_type = annexb[4] & 0x1F;
    P2pVideoFrame f{};
    f.codec = kCodecH264;
    f.frame_type = sync || nal_type != kNalSlice ? 1 : 0;
    f.data = frame.data();
    f.size = static_cast<uint32_t>(frame.size());
    f.pts = uint64_t(c->base) * 1000u + uint64_t(id) * c->video_frame_ms;
    f.timestamp = f.pts;
    c->last_video_pts = f.pts;
    kova_ipc_playback_send_video_frame(c->client, &f);
}

void send_audio(PlaybackContext *c, MP4SampleId id) {
    uint8_t *p = nullptr;
    uint32_t n = 0;
    if (!MP4ReadSample(c->file, c->audio_track, id, &p, &n)) return;
    if (n > 0) {
        P2pAudioFrame f{};
        f.codec = kCodecPcm;
        f.sample_rate = kPcmRate;
        f.data_bits = kPcmBits;
        f.channels = 0;
        f.data = p;
        f.size = n;
        f.pts = uint64_t(c->base) * 1000u + uint64_t(id) * c->audio_frame_ms;
        f.timestamp = f.pts;
        kova_ipc_playback_send_audio_frame(c->client, &f);
    }
    free(p);
}

void *KovaPlaybackVideoThread(void *arg) {
    auto *c = static_cast<PlaybackContext *>(arg);
    AppThreadStart("KovaPlaybackVideoThread");
    uint32_t video = 0, audio = 0;
    c->video_done = c->video_track == MP4_INVALID_TRACK_ID || c->video_samples == 0;
    c->audio_done = c->audio_track == MP4_INVALID_TRACK_ID || c->audio_samples == 0;
    if (!c->video_done) {
        start_samples(c, &video, &audio);
    } else if (c->audio_frame_ms) {
        const uint64_t a = uint64_t(c->skip) * 1000u / c->audio_frame_ms;
        audio = static_cast<uint32_t>(a > c->audio_samples ? c->audio_samples : a);
    }
    if (audio >= c->audio_samples) c->audio_done = true;
    while (c->running.load()) {
        if (c->video_done && c->audio_done) {
            finish(c);
            break;
        }
        if (c->paused.load()) {
            board_sleep_ms(kPauseMs);
            continue;
        }
        if (!c->video_done) {
            send_video(c, ++video);
            if (video >= c->video_samples) c->video_done = true;
        }
        if (!c->audio_done) {
            send_audio(c, ++audio);
            if (audio >= c->audio_samples) c->audio_done = true;
        }
        board_sleep_ms(kPassMs);
    }
    return nullptr;
}

void stop_locked() {
    if (g_pb.thread_started) {
        g_pb.running.store(0);
        pthread_join(g_pb.thread, nullptr);
        g_pb.thread_started = false;
        if (g_pb.file != MP4_INVALID_FILE_HANDLE) MP4Close(g_pb.file);
        g_pb.file = MP4_INVALID_FILE_HANDLE;
        board_system("echo 3 > /proc/sys/vm/drop_caches");
    }
    g_pb.finished.store(0);
    g_pb.sps.clear();
    g_pb.pps.clear();
}

}  // namespace

bool PlaybackRunning() { return g_pb.running.load() != 0; }

}  // namespace record

using namespace record;

extern "C" int StartPlayback(uint32_t play_time, uint32_t file_start, uint32_t file_end, uint8_t client) {
    std::lock_guard<std::mutex> lk(g_pb_mu);
    stop_locked();
    APP_INFO("%u %u", file_start, file_end);
    IndexEntry e;
    if (!FindIndexEntry(file_start, file_end, &e)) return -1;
    char path[128];
    std::snprintf(path, sizeof path, "%s/%04d%02d%02d/%s", kDvrDir, e.year, e.month, e.day, e.file_name.c_str());
    const uint32_t skip = play_time > file_start ? play_time - file_start : 0;
    APP_INFO("Skip Time = %u", skip);
    PlaybackContext &c = g_pb;
    c.paused.store(0);
    c.video_track = c.audio_track = MP4_INVALID_TRACK_ID;
    c.video_samples = c.audio_samples = 0;
    c.video_frame_ms = c.audio_frame_ms = 0;
    c.fps = 0;
    // a file that does not read still starts the thread, which ends at once
    ReadMP4Header(path, &c);
    c.video_done = c.audio_done = false;
    c.skip = skip;
    c.base = file_start;
    c.end = file_end;
    c.client = client;
    c.last_video_pts = 0;
    c.finished.store(0);
    c.running.store(1);
    const int r = pthread_create(&c.thread, nullptr, KovaPlaybackVideoThread, &c);
    if (r != 0) {
        APP_ERR("KovaPlaybackVideoThread not started: %s", strerror(r));
        c.running.store(0);
        if (c.file != MP4_INVALID_FILE_HANDLE) MP4Close(c.file);
        c.file = MP4_INVALID_FILE_HANDLE;
        return -1;
    }
    c.thread_started = true;
    return 0;
}

extern "C" void StopPlayback(void) {
    std::lock_guard<std::mutex> lk(g_pb_mu);
    stop_locked();
}

extern "C" void PausePlayback(void) { g_pb.paused.store(1); }

extern "C" void ResumePlayback(void) { g_pb.paused.store(0); }
