// Playback of a recording to a phone session: the H.264 track as Annex-B
// frames (parameter sets before every key frame) and the raw PCM track,
// each sample stamped with its own time in the file (milliseconds of UTC:
// the file's start plus the sample's start), in the order of those times.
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
// Sound frames a pass may send while the sound catches up with the next
// picture: 160 ms of 40 ms frames every 10 ms pass.
constexpr int kSoundsPerPass = 4;
constexpr uint8_t kNalSlice = 1;

struct PlaybackContext {
    std::atomic<uint16_t> running{0};
    pthread_t thread{};
    bool thread_started = false;
    MP4TrackId video_track = MP4_INVALID_TRACK_ID, audio_track = MP4_INVALID_TRACK_ID;
    uint32_t video_samples = 0, audio_samples = 0;
    // the tracks' time scales (ticks per second) and lengths in ms
    uint32_t video_scale = 0, audio_scale = 0;
    uint64_t video_ms = 0;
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
std::atomic<PlaybackEndCb> g_end_cb{nullptr};

void tell_end(uint8_t client) {
    if (PlaybackEndCb cb = g_end_cb.load()) cb(client);
}
// Start, stop, pause and resume come from the session's event thread.
std::mutex g_pb_mu;

// Milliseconds from a track's start to a time in its time scale.
uint64_t to_ms(uint64_t ticks, uint32_t scale) { return scale ? ticks * 1000u / scale : 0; }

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
    c->video_scale = scale;
    c->video_ms = to_ms(MP4GetTrackDuration(f, id), scale);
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
            c->audio_scale = MP4GetTrackTimeScale(f, id);
            APP_INFO_AS("ReadMP4Header", "%s FrameScale is %u numSamples is %u", type, MP4GetTrackTimeScale(f, id),
                        c->audio_samples);
        }
    }
    c->file = f;
    return 0;
}

// The sample of a track (from 1) at ms milliseconds into it, or at its
// last sync sample before that with want_sync; 0 (none before the first
// one is read: the first read is start + 1) when the track holds none.
uint32_t sample_at(MP4FileHandle f, MP4TrackId t, uint32_t scale, uint64_t ms, bool want_sync) {
    const MP4SampleId id = MP4GetSampleIdFromTime(f, t, ms * scale / 1000u, want_sync);
    return id == MP4_INVALID_SAMPLE_ID ? 0 : id;
}

// The samples before the first one sent, by the samples' own times: from
// the requested position (a position past the end is taken a second before
// the end), one second earlier, back to the key frame the picture needs;
// the sound starts where the picture does (the first sample read is
// start + 1).
void start_samples(PlaybackContext *c, uint32_t *video, uint32_t *audio) {
    uint64_t ms = uint64_t(c->skip) * 1000u;
    if (ms >= c->video_ms) ms = c->video_ms > 1000 ? c->video_ms - 1000 : 0;
    if (ms > 1000) ms -= 1000;
    const uint32_t key = sample_at(c->file, c->video_track, c->video_scale, ms, true);
    *video = key > 0 ? key - 1 : 0;
    const uint64_t at_ms = to_ms(MP4GetSampleTime(c->file, c->video_track, *video + 1), c->video_scale);
    const uint32_t a = sample_at(c->file, c->audio_track, c->audio_scale, at_ms, false);
    // no sound left at that time: none is sent
    *audio = a > 0 ? a - 1 : c->audio_samples;
}

// The recording played to its end: the phone is told, as it is when a
// playback cannot start (a stop ordered by the phone is not told back).
void finish(PlaybackContext *c) {
    c->running.store(0);
    MP4Close(c->file);
    c->file = MP4_INVALID_FILE_HANDLE;
    c->finished.store(1);
    kova_ipc_playback_send_finish(c->client);
    tell_end(c->client);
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
    f.pts = uint64_t(c->base) * 1000u + to_ms(MP4GetSampleTime(c->file, c->video_track, id), c->video_scale);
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
        f.pts = uint64_t(c->base) * 1000u + to_ms(MP4GetSampleTime(c->file, c->audio_track, id), c->audio_scale);
        f.timestamp = f.pts;
        kova_ipc_playback_send_audio_frame(c->client, &f);
    }
    free(p);
}

// Milliseconds into a track at which its sample id (from 1) starts.
uint64_t start_ms(MP4FileHandle f, MP4TrackId t, uint32_t scale, MP4SampleId id) {
    return to_ms(MP4GetSampleTime(f, t, id), scale);
}

// One pass of the playback: the next samples in the order of their times,
// at most one picture (as the frames come, a picture and the sound of its
// time a pass) and a few sound frames, so that the sound of a long picture
// (a stall) catches up over a few passes, not in one burst; one sound frame
// a pass once no picture is left.
void send_pass(PlaybackContext *c, uint32_t *video, uint32_t *audio) {
    const int sounds_max = c->video_done ? 1 : kSoundsPerPass;
    int pictures = 0, sounds = 0;
    while (!c->video_done || !c->audio_done) {
        const bool picture_first =
            !c->video_done && (c->audio_done || start_ms(c->file, c->video_track, c->video_scale, *video + 1) <=
                                                    start_ms(c->file, c->audio_track, c->audio_scale, *audio + 1));
        if (picture_first) {
            if (pictures == 1) return;
            send_video(c, ++*video);
            ++pictures;
            if (*video >= c->video_samples) c->video_done = true;
        } else {
            if (sounds == sounds_max) return;
            send_audio(c, ++*audio);
            ++sounds;
            if (*audio >= c->audio_samples) c->audio_done = true;
        }
    }
}

void *KovaPlaybackVideoThread(void *arg) {
    auto *c = static_cast<PlaybackContext *>(arg);
    AppThreadStart("KovaPlaybackVideoThread");
    uint32_t video = 0, audio = 0;
    c->video_done = c->video_track == MP4_INVALID_TRACK_ID || c->video_samples == 0;
    c->audio_done = c->audio_track == MP4_INVALID_TRACK_ID || c->audio_samples == 0;
    if (!c->video_done) {
        start_samples(c, &video, &audio);
    } else if (!c->audio_done) {
        const uint32_t a = sample_at(c->file, c->audio_track, c->audio_scale, uint64_t(c->skip) * 1000u, false);
        audio = a > 0 ? a - 1 : c->audio_samples;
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
        send_pass(c, &video, &audio);
        board_sleep_ms(kPassMs);
    }
    return nullptr;
}

// A playback that had not ended yet ends here: its client is told.
void stop_locked() {
    if (g_pb.thread_started) {
        g_pb.running.store(0);
        pthread_join(g_pb.thread, nullptr);
        g_pb.thread_started = false;
        if (!g_pb.finished.load()) tell_end(g_pb.client);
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
    c.video_scale = c.audio_scale = 0;
    c.video_ms = 0;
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

// A phone's own orders reach the playback only while it is that phone's:
// another phone's start may have ended its playback and begun its own.
extern "C" void StopPlaybackOf(uint8_t client) {
    std::lock_guard<std::mutex> lk(g_pb_mu);
    if (g_pb.client == client) stop_locked();
}

extern "C" void PausePlayback(uint8_t client) {
    std::lock_guard<std::mutex> lk(g_pb_mu);
    if (g_pb.client == client) g_pb.paused.store(1);
}

extern "C" void SetPlaybackEndCallback(PlaybackEndCb cb) { g_end_cb.store(cb); }

extern "C" void ResumePlayback(uint8_t client) {
    std::lock_guard<std::mutex> lk(g_pb_mu);
    if (g_pb.client == client) g_pb.paused.store(0);
}
