// MP4 recording: the control thread that takes the indoor unit's orders,
// start and stop, and the writers the capture threads hand samples to.
//
// Every writer, start and stop takes the record lock, so samples of
// different tracks never interleave inside the MP4 writer, and each writer
// checks under it that the recording still runs (the capture threads test
// the recording flag without the lock). A recording is closed outside the
// record lock and never on a capture thread: its file is closed, checked,
// synced, and only then given its final name, and the directory is synced.
#include "app_audio.h"
#include "app_device_state.h"
#include "app_log.h"
#include "app_record.h"
#include "app_sd_card.h"
#include "app_time_task.h"
#include "app_video.h"
#include "app_video_internal.h"
#include "board/board.h"
#include "compat_mp4.h"
#include "record_codec.h"
#include "record_internal.h"
#include "record_test_hooks.h"
#include "uni_time.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <kova/byte_order.h>

namespace record {

namespace {

enum : uint8_t { kOrderStop = 0, kOrderStart = 1, kOrderRestart = 2 };
enum : uint8_t { kActivityIdle = 0, kActivityRecording = 2 };
enum : uint8_t { kCmdRecordState = 35, kCmdRecordStopped = 37 };
enum : uint32_t { kNalSlice = 1, kNalIdr = 5, kNalSps = 7, kNalPps = 8 };

constexpr uint32_t kMovieTimeScale = 90000;
constexpr uint32_t kAudioRate = 8000;
constexpr uint32_t kAacFrameSamples = 1024;
constexpr uint16_t kJpegWidth = 1024, kJpegHeight = 600;
constexpr uint8_t kAudioProfileLevel = 2;
constexpr uint8_t kVideoProfileLevel = 15;
constexpr uint8_t kAacConfig[2] = {0x15, 0x88};  // AAC LC, 8000 Hz, one channel
constexpr uint8_t kAacFramesDropped = 4;
constexpr uint16_t kRecordTicks = 6500;  // 65 s
constexpr int kCardWaitTries = 10;
constexpr uint32_t kCardWaitMs = 1000;
constexpr uint32_t kPassMs = 10;
constexpr uint16_t kRestartWidth = 1280, kRestartHeight = 720;
// No frame lasts longer than a recording may.
constexpr uint64_t kLongestFrameUs = uint64_t{kRecordTicks} * 10000u;
// The running file is synced this often: a power cut loses at most the
// last interval of it, and what the kernel had not yet written of it
// reaches the card in whatever order it picks only within that interval.
// A sync writes what the kernel would write later anyway, plus the
// cluster chain and the directory entry (a few small writes per sync).
constexpr uint64_t kSyncEveryMs = 2000;
// Seconds a new file's name may move past the time now to be free (two
// minutes of names taken: the recording does not begin).
constexpr int kNameTries = 120;

// A recording taken off the writers, waiting to be closed and named.
struct Closing {
    MP4FileHandle file = MP4_INVALID_FILE_HANDLE;
    std::string directory, file_name, extension;
};

// The last frame given to a video track, held until the next one's capture
// time tells how long it lasts.
struct HeldFrame {
    bool held = false;
    std::vector<uint8_t> bytes;
    bool sync = false;
    uint64_t pts = 0;  // capture time, microseconds; 0: none given
    int64_t ahead = 0;  // ticks the track's time runs ahead of the capture times
};

struct RecordState {
    std::mutex mu;
    std::atomic<uint8_t> recording{0};
    MP4FileHandle file = MP4_INVALID_FILE_HANDLE;
    MP4TrackId h264 = MP4_INVALID_TRACK_ID, jpeg = MP4_INVALID_TRACK_ID, aac = MP4_INVALID_TRACK_ID,
               pcm = MP4_INVALID_TRACK_ID;
    std::string directory, file_name, extension;
    bool sps_written = false, pps_written = false;
    // the file's H.264 track has begun: its first key frame came
    bool keyed = false;
    // the parameter sets the file's H.264 track declares
    std::vector<uint8_t> sps, pps;
    uint8_t aac_drop = 0;
    HeldFrame held_h264, held_jpeg;
    // a recording whose write failed, for the control thread to close
    Closing failed;
    // files ended at an encoder rebuild, for the control thread to close
    std::vector<Closing> cut;
};

RecordState g_rec;
// Serialises closing with starting: a start never creates or deletes a
// file while another recording is being closed. Taken before g_rec.mu.
std::mutex g_close_mu;

uint32_t video_tick() {
    const uint8_t fps = video::g_profile.fps.load();
    return kMovieTimeScale / (fps ? fps : video::kFullRate);
}

// Ticks of the movie time scale from a frame's capture time to the next
// frame's (microseconds); the profile's frame time when the times tell
// nothing: none given, not rising, or further apart than a recording lasts.
uint32_t frame_ticks(uint64_t pts, uint64_t next) {
    if (pts == 0 || next <= pts || next - pts > kLongestFrameUs) return video_tick();
    const uint64_t ticks = ((next - pts) * (kMovieTimeScale / 1000u) + 500u) / 1000u;
    return ticks > 0 ? static_cast<uint32_t>(ticks) : 1u;
}

// Writes the frame held for a track, lasting until the frame captured at
// next_pts; the last one of its file (next_pts 0) lasts the profile's frame
// time. False when the write failed.
bool write_held_locked(HeldFrame *h, MP4TrackId track, uint64_t next_pts) {
    if (!h->held) return true;
    h->held = false;
    const int64_t gap = next_pts ? frame_ticks(h->pts, next_pts) : video_tick();
    // A frame lasts a whole number of the profile's frame times, at least
    // one: a player that steps by the frame time finds every frame on its
    // own step (capture times jitter, and frames handed over in a burst come
    // close together). What the rounding adds or takes is carried to the
    // frames after it, so the track stays with the capture times.
    const int64_t tick = video_tick();
    const int64_t steps = std::max<int64_t>((gap - h->ahead + tick / 2) / tick, 1);
    const uint32_t ticks = static_cast<uint32_t>(steps * tick);
    h->ahead = next_pts ? h->ahead + static_cast<int64_t>(ticks) - gap : 0;
    return MP4WriteSample(g_rec.file, track, h->bytes.data(), static_cast<uint32_t>(h->bytes.size()), ticks, 0,
                          h->sync);
}

// The running file's last frames go in: it ends where the frame captured
// at next_pts (0: none) begins.
void end_frames_locked(uint64_t next_pts) {
    if (!write_held_locked(&g_rec.held_h264, g_rec.h264, next_pts)) APP_ERR("last H.264 frame not written");
    if (!write_held_locked(&g_rec.held_jpeg, g_rec.jpeg, next_pts)) APP_ERR("last picture not written");
    // the next file's tracks start at its own first frames
    g_rec.held_h264.ahead = g_rec.held_jpeg.ahead = 0;
}

Closing detach_locked() {
    end_frames_locked(0);
    Closing c;
    c.file = g_rec.file;
    c.directory = g_rec.directory;
    c.file_name = g_rec.file_name;
    c.extension = g_rec.extension;
    g_rec.recording.store(0);
    g_rec.file = MP4_INVALID_FILE_HANDLE;
    g_rec.h264 = g_rec.jpeg = g_rec.aac = g_rec.pcm = MP4_INVALID_TRACK_ID;
    g_rec.sps_written = g_rec.pps_written = g_rec.keyed = false;
    g_rec.sps.clear();
    g_rec.pps.clear();
    return c;
}

bool card_usable() { return DeviceState.sd_state.load() == SD_STATE_USABLE; }

// True for a file the recorder still has open: the running one, one cut at
// an encoder rebuild or one whose write failed, not yet closed.
bool held_locked(const std::string &path) {
    const auto is = [&path](const std::string &dir, const std::string &name, MP4FileHandle f) {
        return f != MP4_INVALID_FILE_HANDLE && dir + "/" + name == path;
    };
    for (const Closing &c : g_rec.cut)
        if (is(c.directory, c.file_name, c.file)) return true;
    return is(g_rec.failed.directory, g_rec.failed.file_name, g_rec.failed.file) ||
           is(g_rec.directory, g_rec.file_name, g_rec.file);
}

// Seconds a file being written lasts: its longest track.
double content_seconds(MP4FileHandle f) {
    double seconds = 0;
    for (uint16_t i = 0; i < MP4GetNumberOfTracks(f); ++i) {
        const MP4TrackId id = MP4FindTrackId(f, i);
        const uint32_t scale = MP4GetTrackTimeScale(f, id);
        if (scale) seconds = std::max(seconds, static_cast<double>(MP4GetTrackDuration(f, id)) / scale);
    }
    return seconds;
}

// True when a file being written holds a picture: an H.264 frame or a JPEG
// picture (its first key frame may come late, or never before the stop).
bool holds_picture(MP4FileHandle f) {
    for (uint16_t i = 0; i < MP4GetNumberOfTracks(f, MP4_VIDEO_TRACK_TYPE); ++i)
        if (MP4GetTrackNumberOfSamples(f, MP4FindTrackId(f, i, MP4_VIDEO_TRACK_TYPE)) > 0) return true;
    return false;
}

// Closes a recording and, when the card is usable and the file reads back
// whole, gives it its final name "HHMMSS_HHMMSS.mp4": its start and the
// start plus what it holds, whatever the clock did meanwhile. A file that
// does not get it keeps its start name: unfinished, never listed, cleaned
// up first. One without a single picture, of either kind, is deleted.
void MP4Encoder_FileClose(Closing c) {
    if (c.file == MP4_INVALID_FILE_HANDLE) return;
    const bool pictures = holds_picture(c.file);
    const double seconds = content_seconds(c.file);
    MP4Close(c.file);
    const std::string path = c.directory + "/" + c.file_name;
    if (!pictures) {
        if (!card_usable()) return;
        APP_INFO("%s holds no picture: deleted", path.c_str());
        if (board_unlink(path.c_str()) != 0) APP_ERR("%s not deleted: %s", path.c_str(), strerror(errno));
        return;
    }
    uint32_t start = 0;
    if (!ParseClock(c.file_name.c_str(), &start)) {
        APP_ERR("%s: no start time in its name", path.c_str());
        return;
    }
    NameFinishedRecording(c.directory, c.file_name, EndClock(start, seconds), c.extension);
}

// Hands a recording whose sample write failed to the control thread.
void fail_locked() {
    APP_ERR("sample write failed: the recording ends");
    Closing c = detach_locked();
    if (g_rec.failed.file != MP4_INVALID_FILE_HANDLE) {
        // cannot happen while one recording runs at a time; never leak
        MP4Close(c.file);
        return;
    }
    g_rec.failed = std::move(c);
}

Closing take_failed() {
    std::lock_guard<std::mutex> lk(g_rec.mu);
    Closing c = std::move(g_rec.failed);
    g_rec.failed = Closing();
    return c;
}

// Closes and names the files cut at encoder rebuilds (under g_close_mu).
void close_cut_files() {
    std::vector<Closing> cut;
    {
        std::lock_guard<std::mutex> lk(g_rec.mu);
        cut.swap(g_rec.cut);
    }
    for (Closing &c : cut) MP4Encoder_FileClose(std::move(c));
}

bool same_unit(const std::vector<uint8_t> &kept, const uint8_t *p, uint32_t n) {
    return kept.size() == n && std::memcmp(kept.data(), p, n) == 0;
}

// The unit after its start code (3 or 4 bytes); false when there is none.
bool unit_payload(const uint8_t *nal, uint32_t len, const uint8_t **p, uint32_t *n) {
    uint32_t sc = 0;
    if (len >= 4 && nal[0] == 0 && nal[1] == 0 && nal[2] == 0 && nal[3] == 1)
        sc = 4;
    else if (len >= 3 && nal[0] == 0 && nal[1] == 0 && nal[2] == 1)
        sc = 3;
    if (sc == 0 || len == sc) return false;
    *p = nal + sc;
    *n = len - sc;
    return true;
}

void add_h264_track_locked(const uint8_t *sps, uint32_t n) {
    // the SPS's profile, compatibility and level bytes follow its header
    if (n < 4 || n > 0xFFFF) {
        APP_ERR("SPS of %u bytes not taken", n);
        return;
    }
    // the track declares the size the stream has, whatever profile it
    // was built for
    PictureSize size;
    if (!SpsPictureSize(sps, n, &size)) {
        size.width = video::g_profile.record_w.load();
        size.height = video::g_profile.record_h.load();
        APP_ERR("SPS without a readable size: %ux%u taken", size.width, size.height);
    }
    MP4TrackId id = MP4AddH264VideoTrack(g_rec.file, kMovieTimeScale, video_tick(), static_cast<uint16_t>(size.width),
                                         static_cast<uint16_t>(size.height), sps[1], sps[2], sps[3], 3);
    if (id == MP4_INVALID_TRACK_ID) {
        APP_ERR("no H.264 track");
        return;
    }
    g_rec.h264 = id;
    g_rec.sps_written = true;
    g_rec.sps.assign(sps, sps + n);
    MP4SetVideoProfileLevel(g_rec.file, kVideoProfileLevel);
    MP4AddH264SequenceParameterSet(g_rec.file, id, sps, static_cast<uint16_t>(n));
}

// The slice before this one goes in, lasting until this one's capture;
// this one is held.
void write_slice_locked(const uint8_t *p, uint32_t n, bool sync, uint64_t pts) {
    if (!write_held_locked(&g_rec.held_h264, g_rec.h264, pts)) {
        fail_locked();
        return;
    }
    HeldFrame &h = g_rec.held_h264;
    h.bytes.resize(4 + static_cast<size_t>(n));
    kova::store_be32(h.bytes.data(), n);
    std::memcpy(h.bytes.data() + 4, p, n);
    h.sync = sync;
    h.pts = pts;
    h.held = true;
}

// Seconds of the day at which the recordings in a day directory start,
// finished or not.
std::set<uint32_t> starts_in(const std::string &directory) {
    std::set<uint32_t> taken;
    std::unique_ptr<DIR, int (*)(DIR *)> d(board_opendir(directory.c_str()), closedir);
    if (!d) return taken;
    while (const dirent *e = readdir(d.get())) {
        uint32_t start = 0;
        bool finished = false;
        if (ParseFileStart(e->d_name, ".mp4", true, &start, &finished)) taken.insert(start);
    }
    return taken;
}

// Creates a new recording file from the local time now: the day directory
// (made when missing) and "HHMMSS.mp4". A second that starts a recording
// already (one cut at an encoder rebuild in the same second, one closed
// just before) is never taken again: the next free second is. Null when
// none is free.
MP4FileHandle create_file(MediaPathRecord *name) {
    const time_t now = static_cast<time_t>(board_wall_ms() / 1000u);
    std::string scanned;
    std::set<uint32_t> taken;
    for (int later = 0; later < kNameTries; ++later) {
        const time_t t = now + later;
        struct tm tm;
        std::memset(&tm, 0, sizeof tm);
        gmtime_r(&t, &tm);
        MediaPathAt(0, tm, name);
        if (scanned != name->directory) {
            scanned = name->directory;
            struct stat st;
            if (board_stat(name->directory, &st) != 0 || !S_ISDIR(st.st_mode)) board_mkdirs(name->directory, 0755);
            taken = starts_in(scanned);
        }
        if (taken.count(static_cast<uint32_t>(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec))) continue;
        const std::string path = scanned + "/" + name->file_name;
        // with the journal: a power cut leaves a file that can be finished
        MP4FileHandle f = MP4CreateEx(path.c_str(), MP4_CREATE_JOURNAL, 1, 1, nullptr, 0, nullptr, 0);
        if (f != MP4_INVALID_FILE_HANDLE) {
            APP_INFO("MP4 File Path: %s", name->directory);
            APP_INFO("MP4 File Name: %s", path.c_str());
            return f;
        }
        // made by someone else since the scan: the next second
        if (errno != EEXIST) return MP4_INVALID_FILE_HANDLE;
    }
    errno = EEXIST;
    return MP4_INVALID_FILE_HANDLE;
}

// Opens a new file with the JPEG, AAC and "priv" tracks and makes it the
// running one (the H.264 track follows with its key frame).
bool open_file_locked() {
    MediaPathRecord name{};
    MP4FileHandle f = create_file(&name);
    if (f == MP4_INVALID_FILE_HANDLE) {
        APP_ERR("MP4Encoder_FileOpen Fail: %s", strerror(errno));
        return false;
    }
    MP4SetTimeScale(f, kMovieTimeScale);
    MP4SetCreationTime(f, uni_time_get_frame_ms() / 1000u);  // UTC: the day query lists it by this
    g_rec.jpeg = MP4AddVideoTrack(f, kMovieTimeScale, video_tick(), kJpegWidth, kJpegHeight, MP4_JPEG_VIDEO_TYPE);
    g_rec.aac = MP4AddAudioTrack(f, kAudioRate, kAacFrameSamples, MP4_MPEG4_AUDIO_TYPE);
    MP4SetAudioProfileLevel(f, kAudioProfileLevel);
    MP4SetTrackESConfiguration(f, g_rec.aac, kAacConfig, sizeof kAacConfig);
    g_rec.pcm = MP4AddTrack(f, "priv", kAudioRate);
    g_rec.file = f;
    g_rec.directory = name.directory;
    g_rec.file_name = name.file_name;
    g_rec.extension = name.extension;
    g_rec.h264 = MP4_INVALID_TRACK_ID;
    g_rec.sps_written = g_rec.pps_written = g_rec.keyed = false;
    g_rec.sps.clear();
    g_rec.pps.clear();
    return true;
}

// The encoder was rebuilt (new parameter sets): the running file ends
// here, with every frame it declares, and the recording goes on in a new
// file from this key frame with the new parameter sets. A file never holds
// a frame of a parameter set it does not declare.
void cut_locked(const std::vector<uint8_t> &sps, uint64_t pts) {
    APP_INFO("parameter sets changed: %s/%s ends here", g_rec.directory.c_str(), g_rec.file_name.c_str());
    // its last frames last until the key frame that begins the next file
    end_frames_locked(pts);
    Closing old;
    old.file = g_rec.file;
    old.directory = g_rec.directory;
    old.file_name = g_rec.file_name;
    old.extension = g_rec.extension;
    if (!open_file_locked()) {
        // the recording ends here as after a failed write, its file whole
        fail_locked();
        return;
    }
    g_rec.cut.push_back(std::move(old));
    add_h264_track_locked(sps.data(), static_cast<uint32_t>(sps.size()));
}

// True, with the lock held, while samples of the other tracks may go in:
// a recording runs and its H.264 track has begun.
bool media_open(std::unique_lock<std::mutex> *lk) {
    if (!g_rec.recording.load()) return false;
    *lk = std::unique_lock<std::mutex>(g_rec.mu);
    return g_rec.recording.load() && g_rec.file != MP4_INVALID_FILE_HANDLE && g_rec.pps_written;
}

void start_order() {
    if (DeviceState.activity_mode.load() == kActivityRecording) {
        APP_INFO_AS("Mp4ProcessThread", "Video Rec start already");
        return;
    }
    if (DeviceState.sd_state.load() == SD_STATE_UNKNOWN) {
        for (int tries = kCardWaitTries; tries > 0 && DeviceState.sd_state.load() != SD_STATE_USABLE; --tries) {
            APP_INFO_AS("Mp4ProcessThread", "wait %d %u", tries, DeviceState.sd_state.load());
            board_sleep_ms(kCardWaitMs);
        }
    }
    DeviceState.activity_mode.store(kActivityRecording);
    SetVideoDynamicsInfo(1);
    if (DeviceState.sd_state.load() != SD_STATE_UNKNOWN && MP4RecordStart() == 0) {
        APP_INFO_AS("Mp4ProcessThread", "---> Record Start OK");
        PostIndoorCmd(kCmdRecordState, 1, 0, 0);
    } else {
        APP_INFO_AS("Mp4ProcessThread", "---> Record Start Fail");
        DeviceState.activity_mode.store(kActivityIdle);
        PostIndoorCmd(kCmdRecordState, 0, 0, 0);
    }
}

void leave_recording_mode() {
    uint8_t recording = kActivityRecording;
    DeviceState.activity_mode.compare_exchange_strong(recording, kActivityIdle);
}

// Each time the card becomes usable (at start, and when it comes back)
// the recordings a power cut, a crash or a card pull left unfinished are
// finished where their media data can be read.
std::atomic<bool> g_card_seen_up{false};

void recover_when_card_arrives() {
    const bool usable = card_usable();
    if (usable && !g_card_seen_up.load()) Mp4RecoverUnfinished();
    g_card_seen_up.store(usable);
}

// What the last sync of a running file reached (tests).
std::mutex g_synced_mu;
SyncedFile g_synced;

// Syncs the running file once the interval since the last sync is over.
// The lock is held only to take its name: a sync may wait on the card for
// a while, and the capture threads write meanwhile.
void sync_running_file(uint64_t *last_ms) {
    const uint64_t now = board_monotonic_ms();
    if (now - *last_ms < kSyncEveryMs) return;
    *last_ms = now;
    std::string path;
    {
        std::lock_guard<std::mutex> lk(g_rec.mu);
        if (!g_rec.recording.load() || g_rec.file == MP4_INVALID_FILE_HANDLE) return;
        path = g_rec.directory + "/" + g_rec.file_name;
    }
    struct stat st;
    if (board_stat(path.c_str(), &st) != 0) return;  // closed and named meanwhile
    if (SyncPath(path.c_str()) != 0) {
        if (errno != ENOENT) APP_ERR("%s not synced: %s", path.c_str(), strerror(errno));
        return;
    }
    std::lock_guard<std::mutex> lk(g_synced_mu);
    g_synced.path = path;
    g_synced.size = static_cast<uint64_t>(st.st_size);
    g_synced.at_ms = board_monotonic_ms();
    ++g_synced.count;
}

void *Mp4ProcessThread(void *) {
    pthread_detach(pthread_self());
    AppThreadStart("Mp4ProcessThread");
    uint64_t last_sync_ms = board_monotonic_ms();
    for (;;) {
        recover_when_card_arrives();
        Mp4FinishFailedRecording();
        sync_running_file(&last_sync_ms);
        Mp4CtrlMsg m{};
        if (TakeMp4CtrlMsg(&m) == 1) Mp4HandleOrder(m);
        board_sleep_ms(kPassMs);
    }
    return nullptr;
}

}  // namespace

void Mp4HandleOrder(const Mp4CtrlMsg &m) {
    switch (m.order) {
    case kOrderStart:
        start_order();
        break;
    case kOrderStop:
        MP4RecordStop();
        leave_recording_mode();
        if (m.feedback) {
            PostIndoorCmd(kCmdRecordStopped, 1, 0, 0);
            APP_INFO_AS("Mp4ProcessThread", "MP4 Stop && Feedback Msg");
        }
        if (m.disconnect) {
            DisconnectSDCard();
            APP_INFO_AS("Mp4ProcessThread", "MP4 Stop && Disconnect");
        }
        APP_INFO_AS("Mp4ProcessThread", "MP4 Stoped");
        break;
    case kOrderRestart:
        MP4RecordStop();
        leave_recording_mode();
        APP_INFO_AS("Mp4ProcessThread", "MP4 Restart");
        if (video::g_profile.record_w.load() != kRestartWidth) {
            video::g_profile.record_w.store(kRestartWidth);
            video::g_profile.record_h.store(kRestartHeight);
            MP4RecordStart();
        }
        break;
    default:
        APP_ERR("MP4 order %u unknown", m.order);
        break;
    }
}

void Mp4FinishFailedRecording() {
    std::lock_guard<std::mutex> close_lk(g_close_mu);
    close_cut_files();
    Closing c = take_failed();
    if (c.file == MP4_INVALID_FILE_HANDLE) return;
    MP4Encoder_FileClose(std::move(c));
    // The recording is over as after a stop order: its stop slot and the
    // activity mode go, so the next start order is obeyed, and the indoor
    // unit learns that it ended.
    TimeTaskSet(TT_RECORD_STOP, TT_STOPPED);
    leave_recording_mode();
    PostIndoorCmd(kCmdRecordStopped, 1, 0, 0);
    APP_INFO_AS("Mp4ProcessThread", "MP4 Stoped after a failed write");
}

bool NameFinishedRecording(const std::string &directory, const std::string &file_name, const std::string &end,
                           const std::string &extension) {
    const std::string old_path = directory + "/" + file_name;
    if (!card_usable()) {
        APP_ERR("card not usable: %s stays unfinished", old_path.c_str());
        return false;
    }
    MP4FileHandle check = MP4Read(old_path.c_str());
    if (check == MP4_INVALID_FILE_HANDLE) {
        APP_ERR("%s does not read back whole: it stays unfinished", old_path.c_str());
        return false;
    }
    MP4Close(check);
    if (SyncPath(old_path.c_str()) != 0) {
        APP_ERR("%s not synced (%s): it stays unfinished", old_path.c_str(), strerror(errno));
        return false;
    }
    const size_t dot = old_path.rfind(".mp4");
    const std::string new_path = old_path.substr(0, dot) + "_" + end + "." + extension;
    struct stat st;
    if (board_stat(new_path.c_str(), &st) == 0) {
        // never over a recording that has this name already
        APP_ERR("%s exists: %s stays unfinished", new_path.c_str(), old_path.c_str());
        return false;
    }
    APP_INFO_AS("MP4Encoder_FileClose", "%s", new_path.c_str());
    if (board_rename(old_path.c_str(), new_path.c_str()) != 0) {
        APP_ERR("rename %s: %s", old_path.c_str(), strerror(errno));
        return false;
    }
    if (SyncPath(directory.c_str()) != 0) APP_ERR("%s not synced: %s", directory.c_str(), strerror(errno));
    board_system("echo 3 > /proc/sys/vm/drop_caches");
    return true;
}

bool CardSeenUpForTest() { return g_card_seen_up.load(); }

SyncedFile SyncedForTest() {
    std::lock_guard<std::mutex> lk(g_synced_mu);
    return g_synced;
}

void Mp4RecoverUnfinished() {
    std::lock_guard<std::mutex> close_lk(g_close_mu);
    RecoverUnfinishedRecordings([](const std::string &path) {
        std::lock_guard<std::mutex> lk(g_rec.mu);
        return held_locked(path);
    });
}

}  // namespace record

using namespace record;

extern "C" int BuildMediaPath(uint32_t kind, MediaPathRecord *r) {
    if (!r || kind > 1) return -1;
    MediaPathAt(kind, LocalNow(), r);
    return 0;
}

void record::MediaPathAt(uint32_t kind, const struct tm &t, MediaPathRecord *r) {
    const char *base = kind == 0 ? kDvrDir : kDcimDir;
    const char *ext = kind == 0 ? "mp4" : "BMP";
    std::snprintf(r->directory, sizeof r->directory, "%s/%04d%02d%02d", base, t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday);
    std::snprintf(r->file_name, sizeof r->file_name, "%02d%02d%02d.%s", t.tm_hour, t.tm_min, t.tm_sec, ext);
    std::snprintf(r->extension, sizeof r->extension, "%s", ext);
}

extern "C" int IsMp4Recording(void) { return g_rec.recording.load() ? 1 : 0; }

extern "C" int MP4RecordStart(void) {
    std::lock_guard<std::mutex> close_lk(g_close_mu);
    close_cut_files();
    MP4Encoder_FileClose(take_failed());
    if (g_rec.recording.load()) return -1;
    APP_INFO("MP4RecordStart");
    {
        std::lock_guard<std::mutex> lk(g_rec.mu);
        APP_INFO("%d %d", g_rec.sps_written, g_rec.pps_written);
    }
    // The recovery, the clean-up and the directory come before the record
    // lock: they may take a while, and deleting needs no writer held off.
    // What a power cut, a crash or a full card left unfinished is finished
    // first; the clean-up makes room from the oldest closed recordings and
    // keeps what is still unfinished (a full card had no room for its
    // index), which is finished once the room is there.
    const auto held = [](const std::string &path) {
        std::lock_guard<std::mutex> lk(g_rec.mu);
        return held_locked(path);
    };
    RecoverUnfinishedRecordings(held);
    if (FreeSize(0) == -1) {
        APP_ERR("free size error");
        return -1;
    }
    RecoverUnfinishedRecordings(held);
    InitAACEncoder();
    std::lock_guard<std::mutex> lk(g_rec.mu);
    if (!open_file_locked()) {
        CloseAACEncoder();
        return -1;
    }
    TimeTaskSet(TT_RECORD_STOP, kRecordTicks);
    g_rec.aac_drop = kAacFramesDropped;
    g_rec.recording.store(1);
    // the H.264 track begins with a key frame: ask for one now
    RequestKeyFrames();
    return 0;
}

extern "C" void MP4RecordStop(void) {
    std::lock_guard<std::mutex> close_lk(g_close_mu);
    close_cut_files();
    MP4Encoder_FileClose(take_failed());
    Closing c;
    {
        std::lock_guard<std::mutex> lk(g_rec.mu);
        // the writer is released whatever the card's state: a recording
        // that cannot be finished keeps its start name
        if (g_rec.file != MP4_INVALID_FILE_HANDLE) c = detach_locked();
        g_rec.recording.store(0);
        TimeTaskSet(TT_RECORD_STOP, TT_STOPPED);
    }
    MP4Encoder_FileClose(std::move(c));
    CloseAACEncoder();
}

extern "C" int MP4RecordStopForExit(uint32_t within_ms) {
    // The close runs on its own thread: the caller goes on after the bound
    // even when the card hangs in a write.
    struct Wait {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    auto wait = std::make_shared<Wait>();
    try {
        std::thread([wait] {
            MP4RecordStop();
            std::lock_guard<std::mutex> lk(wait->mu);
            wait->done = true;
            wait->cv.notify_all();
        }).detach();
    } catch (const std::system_error &e) {
        APP_ERR("no thread for the close (%s): closed here", e.what());
        MP4RecordStop();
        return 0;
    }
    std::unique_lock<std::mutex> lk(wait->mu);
    if (wait->cv.wait_for(lk, std::chrono::milliseconds(within_ms), [&] { return wait->done; })) return 0;
    APP_ERR("the recording did not close within %u ms", within_ms);
    return -1;
}

extern "C" void Mp4ReleaseCard(int feedback) {
    StopPlayback();
    const bool was_recording = IsMp4Recording() != 0;
    MP4RecordStop();
    if (!was_recording) return;
    leave_recording_mode();
    if (feedback) PostIndoorCmd(kCmdRecordStopped, 1, 0, 0);
}

extern "C" void Mp4WriteH264(const uint8_t *nal, uint32_t len, uint32_t nal_type, uint64_t pts) {
    if (!g_rec.recording.load() || !nal || nal_type < kNalSlice || nal_type > kNalPps) return;
    const uint8_t *p = nullptr;
    uint32_t n = 0;
    if (!unit_payload(nal, len, &p, &n)) return;
    std::lock_guard<std::mutex> lk(g_rec.mu);
    if (!g_rec.recording.load() || g_rec.file == MP4_INVALID_FILE_HANDLE) return;
    switch (nal_type) {
    case kNalSps:
        if (!g_rec.sps_written)
            add_h264_track_locked(p, n);
        else if (!same_unit(g_rec.sps, p, n))
            cut_locked(std::vector<uint8_t>(p, p + n), pts);
        break;
    case kNalPps:
        // only into an H.264 track that exists (a PPS before any SPS waits
        // for the next key frame)
        if (!g_rec.sps_written || n > 0xFFFF) break;
        if (g_rec.pps_written) {
            if (same_unit(g_rec.pps, p, n)) break;
            cut_locked(std::vector<uint8_t>(g_rec.sps), pts);
            if (!g_rec.sps_written) break;
        }
        g_rec.pps_written = true;
        g_rec.pps.assign(p, p + n);
        MP4AddH264PictureParameterSet(g_rec.file, g_rec.h264, p, static_cast<uint16_t>(n));
        break;
    case kNalSlice:
    case kNalIdr:
        // the track begins with a key frame: a picture before it refers to
        // one the file does not hold, and no reader could show it
        if (!g_rec.sps_written || !g_rec.pps_written || (nal_type == kNalSlice && !g_rec.keyed)) break;
        g_rec.keyed = true;
        write_slice_locked(p, n, nal_type == kNalIdr, pts);
        break;
    default:
        break;
    }
}

extern "C" void Mp4WriteJpeg(const uint8_t *picture, uint32_t len, uint64_t pts) {
    std::unique_lock<std::mutex> lk;
    if (!picture || len == 0 || !media_open(&lk)) return;
    // the picture before this one lasts until this one's capture
    if (!write_held_locked(&g_rec.held_jpeg, g_rec.jpeg, pts)) APP_ERR("picture not written");
    HeldFrame &h = g_rec.held_jpeg;
    h.bytes.assign(picture, picture + len);
    h.sync = true;
    h.pts = pts;
    h.held = true;
}

extern "C" void Mp4WriteAac(const uint8_t *frame, uint32_t len) {
    std::unique_lock<std::mutex> lk;
    if (!frame || !media_open(&lk)) return;
    if (g_rec.aac_drop > 0) {
        --g_rec.aac_drop;
        return;
    }
    // ADTS: 7 header bytes, 9 when a CRC follows (protection_absent 0)
    if (len < 7 || frame[0] != 0xFF || (frame[1] & 0xF0) != 0xF0) return;
    const uint32_t header = (frame[1] & 1) ? 7 : 9;
    if (len <= header) return;
    if (!MP4WriteSample(g_rec.file, g_rec.aac, frame + header, len - header, kAacFrameSamples, 0, true))
        APP_ERR("AAC frame not written");
}

extern "C" void Mp4WritePcm(const uint8_t *pcm, uint32_t len) {
    std::unique_lock<std::mutex> lk;
    if (!pcm || len < 2 || !media_open(&lk)) return;
    if (!MP4WriteSample(g_rec.file, g_rec.pcm, pcm, len, len / 2, 0, true)) APP_ERR("PCM frame not written");
}

extern "C" int Mp4Init(void) {
    pthread_t t;
    const int r = pthread_create(&t, nullptr, Mp4ProcessThread, nullptr);
    if (r != 0) {
        APP_ERR("Mp4ProcessThread not started: %s", strerror(r));
        return -1;
    }
    return 0;
}
