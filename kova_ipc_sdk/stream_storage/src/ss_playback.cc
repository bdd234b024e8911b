// Playback and download of the SD recordings: ten slots, each with a paced
// playback thread and a download thread, and the month and day queries.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "kova_ring_buffer.h"
#include "kova_stream_storage.h"
#include "kova_ipc_p2p.h"
#include "ss_file_ops.h"
#include "ss_state.h"
#include "uni_log.h"

namespace kova_ss {
namespace {

// Plays recorded events, sends them for download and lists what is recorded. In a slot, mu goes
// with playback and dl_mu with download, and atomics tell the two threads to stop. Playback takes
// a start call and then a seek, which opens a slice; until then its thread idles. The thread reads
// record after record, crosses into the next slice or event by itself, and runs the frame
// callbacks without the lock. A download has to be prepared before its start command. The day
// query also matters to playback, as it sets where a later start will stop.
constexpr uint32_t kDefaultMaxFrame = 307200;
constexpr uint32_t kSeekMaxFrame = 512000;
constexpr int kSeekMaxKeyFrames = 50;
constexpr uint32_t kNextEventMaxDuration = 3600;
constexpr int kMaxTypeErrors = 500;
constexpr uint32_t kPaceSlackMs = 8;
constexpr uint32_t kPaceMaxMs = 100;
constexpr uint32_t kH265 = MEDIA_VIDEO_CODEC_H265;

struct Slot {
    std::mutex mu;  // playback fields; lives as long as the table

    // Playback.
    bool in_use = false;
    ss_pb_end_cb end_cb = nullptr;
    ss_pb_frame_cb video_cb = nullptr;
    ss_pb_frame_cb audio_cb = nullptr;
    uint32_t codec = MEDIA_VIDEO_CODEC_H264;
    std::thread thread;
    std::atomic<int> run{0};  // 1 running, 2 stop
    SsPbFragment frag{};
    bool has_frag = false;
    bool mute = false;
    bool pause = false;
    void *file = nullptr;
    std::string day_dir, event_name;
    uint32_t slice_no = 0;
    uint32_t event_dur = 0;
    // Sized when playback starts. Frames handed to the callbacks point into it, so their data
    // holds only until the callback returns.
    std::vector<uint8_t> buf;
    // In seconds; 0 means that playback has no end time.
    uint32_t play_end = 0;
    long saved_off = 0;
    // 0 means no earlier frame, so the first frame after a start or seek is not paced.
    uint64_t prev_ts = 0;
    // How long the last callback took; it is taken off the next wait.
    uint64_t cb_ms = 0;
    bool skip_to_i = false;
    int type_errors = 0;
    uint32_t video_cnt = 0, audio_cnt = 0;

    // Download.
    std::mutex dl_mu;
    // Atomic because the download thread clears it without holding dl_mu.
    std::atomic<bool> dl_in_use{false};
    std::atomic<uint32_t> dl_state{0};
    std::atomic<bool> dl_run{false};
    std::thread dl_thread;
    std::string dl_dir;  // the event directory
    std::string dl_event_name;
    uint32_t dl_slices = 0;

    // Atomic because the day query stores it without taking the slot's lock.
    std::atomic<uint32_t> query_end{0};
};

Slot g_slots[SS_PB_SLOTS];
std::atomic<ss_download_end_cb> g_download_end_cb{nullptr};

uint32_t max_frame() {
    int m = kova_ipc_ring_buffer_get_max_frame_size();
    return m > 0 ? static_cast<uint32_t>(m) : kDefaultMaxFrame;
}

void close_file(Slot &s) {
    if (s.file) ops().close(s.file);
    // Null is what read_step takes as nothing to play, and it makes a second close harmless.
    s.file = nullptr;
}

uint32_t read_codec(const std::string &dir) {
    uint32_t type, codec;
    return read_info(dir, &type, &codec) ? codec : MEDIA_VIDEO_CODEC_H264;
}

bool open_slice(Slot &s, uint32_t n) {
    // The old file is closed first, so after a failed open the slot has no file, and slice_no
    // still names the old slice.
    close_file(s);
    const std::string p = slice_file(s.day_dir + "/" + s.event_name, n);
    s.file = ops().open(p.c_str(), "rb");
    if (!s.file) return false;
    PR_DEBUG("open new file %s", p.c_str());
    s.slice_no = n;
    return true;
}

// Positions the open slice at the last key frame before `time` (s).
bool seek_in_file(Slot &s, uint32_t time) {
    long offs[kSeekMaxKeyFrames];
    uint64_t ts[kSeekMaxKeyFrames];
    int count = 0;
    long off = 0;
    uint8_t head[MEDIA_FRAME_HEADER_SIZE];
    // Reads headers only and jumps over the payloads; a short read, at the end or in a torn
    // header, ends the walk.
    while (ops().seek(s.file, off, SEEK_SET) == 0 && ops().read(head, sizeof head, s.file) == sizeof head) {
        MediaFrameHeader h;
        media_frame_header_decode(head, sizeof head, &h);
        // The next offset is computed from this size, so a damaged one would send the walk to a
        // meaningless place.
        if (h.size > kSeekMaxFrame) {
            PR_ERR("date too big [%u]", h.size);
            return false;
        }
        if (h.type == MEDIA_FRAME_TYPE_I) {
            // Key frames past the fiftieth are not noted, so a later time starts from the
            // fiftieth.
            if (count == kSeekMaxKeyFrames) {
                PR_WARN("INum[%d] overflow max[%d]", count, kSeekMaxKeyFrames);
                break;
            }
            offs[count] = off;
            ts[count++] = h.ts_ms;
        }
        off += MEDIA_FRAME_HEADER_SIZE + static_cast<long>(h.size);
    }
    // Key frames at 100.2, 102.2 and 104.2 s with time 104 pick the one at 102.2: the comparison
    // is strict and in whole seconds, so play starts a little early. Time 0 is above none and
    // leaves the first key frame; with no key frame the slice plays from its start.
    int pick = 0;
    for (int i = 0; i < count; ++i)
        if (ts[i] / 1000 < time) pick = i;
    return ops().seek(s.file, count ? offs[pick] : 0, SEEK_SET) == 0;
}

// The next slice of the event, else the event that follows it directly.
bool move_to_next_file(Slot &s) {
    const std::string dir = s.day_dir + "/" + s.event_name;
    // Listed anew at each change of slice, so slices added since the last look are found. One that
    // cannot be opened is passed over for the next.
    for (uint32_t n : list_slices(dir))
        if (n > s.slice_no && open_slice(s, n)) return true;
    // The second at which this event ends: start 1000 and length 60 look for an event at 1060.
    const uint32_t key = s.frag.start + s.event_dur;
    PR_DEBUG("searchKey = %u", key);
    std::string day, name;
    uint32_t dur = 0;
    // The next event may lie in the next day's folder (a midnight split).
    if (!locate_event(key, &day, &name, &dur)) {
        PR_DEBUG("cant find file time[%u]", key);
        return false;
    }
    // A length of 0 would make the next search key the same as this one, and the walk would not
    // advance.
    if (dur == 0 || dur > kNextEventMaxDuration) {
        PR_ERR("curFileTimeSize[%u]  error", dur);
        return false;
    }
    auto slices = list_slices(day + "/" + name);
    s.day_dir = day;
    s.event_name = name;
    s.event_dur = dur;
    s.codec = read_codec(day + "/" + name);
    if (slices.empty() || !open_slice(s, slices.front())) return false;
    // Changed only once the slice is open, so that after a failure end_fragment still reports the
    // fragment that was played.
    s.frag.start = key;
    s.frag.end = key + dur;
    PR_NOTICE("next fragment info [%u-%u]", s.frag.start, s.frag.end);
    return true;
}

// Tells the peer that the fragment is over. The slot's number is its position in g_slots. With the
// file closed, later steps idle until a seek opens another.
void end_fragment(Slot &s) {
    PbFragmentEnd fe{s.frag.start, s.frag.end};
    kova_ipc_playback_send_fragment_end(static_cast<uint32_t>(&s - g_slots), &fe);
    close_file(s);
}

void sleep_while_running(Slot &s, uint32_t ms) {
    // Pieces of at most 50 ms let a stop through quickly: a 200 ms idle looks at run four times.
    for (uint32_t i = 0; i < ms && s.run.load() == 1; i += 50) board_sleep_ms(std::min<uint32_t>(50, ms - i));
}

// One playback step; the frame to hand out (empty when none) and the pause.
enum class Step { kIdle, kFrame, kEnd, kQuit };

// Holds the slot's lock for the whole step, so a seek, pause or resume falls between two records.
// The loop passes over records that cannot be played and leaves with one frame, or when there is
// nothing more to read.
Step read_step(Slot &s, MediaFrame *frame, uint32_t *pace_ms) {
    std::lock_guard<std::mutex> lk(s.mu);
    const uint32_t idx = static_cast<uint32_t>(&s - g_slots);
    if (s.pause || !s.file) return Step::kIdle;
    uint8_t head[MEDIA_FRAME_HEADER_SIZE];
    MediaFrameHeader h;
    for (;;) {
        // A short header is taken as the end of the slice; after a move the loop reads the first
        // header of the new file.
        if (ops().read(head, sizeof head, s.file) != sizeof head) {
            PR_DEBUG("video cfg read failed. maybe reach the end");
            if (!move_to_next_file(s)) {
                end_fragment(s);
                return Step::kIdle;
            }
            continue;
        }
        media_frame_header_decode(head, sizeof head, &h);
        const bool known = h.type == MEDIA_FRAME_TYPE_I || h.type == MEDIA_FRAME_TYPE_P ||
                           h.type == MEDIA_FRAME_TYPE_AUDIO;
        // Checked before the payload is read, which would otherwise run past buf. Both limits
        // count, since max_frame() is asked again here and may differ from when buf was sized.
        if (h.size > max_frame() || h.size > s.buf.size()) {
            PR_WARN("pb[%u] frame size too big[%u], max frame size[%u] sendbBuf size[%zu], should skip", idx, h.size,
                    max_frame(), s.buf.size());
            s.skip_to_i = true;
            // With a known type the size is believed and the payload jumped over. With an unknown
            // type the header itself is in doubt, so the rest of the slice is given up.
            if (!known || ops().seek(s.file, static_cast<long>(h.size), SEEK_CUR) != 0) close_file(s);
            if (!s.file && !move_to_next_file(s)) {
                end_fragment(s);
                return Step::kIdle;
            }
            continue;
        }
        // A record cut short (the card lost power mid-write) ends the slice.
        if (h.size && ops().read(s.buf.data(), h.size, s.file) != h.size) {
            close_file(s);
            if (!move_to_next_file(s)) {
                end_fragment(s);
                return Step::kIdle;
            }
            continue;
        }
        if (!known) {
            PR_ERR("not support type = %u", h.type);
            // The payload is already read, so the next turn starts at a header. The count runs
            // from the start call and good records do not reset it; the 500th ends the thread.
            if (++s.type_errors >= kMaxTypeErrors) {
                PR_ERR("error num = %d,exit", s.type_errors);
                return Step::kQuit;
            }
            continue;
        }
        // Audio is still let through while P frames are being dropped.
        if (s.skip_to_i && h.type == MEDIA_FRAME_TYPE_P) {
            PR_DEBUG("pb[%u] skip_to_I_frame, skip frame type[%u]", idx, h.type);
            continue;
        }
        if (h.type == MEDIA_FRAME_TYPE_I) s.skip_to_i = false;
        break;
    }
    // play_end is in seconds and the stamps in milliseconds: 1000 stops at the first frame stamped
    // 1000000 or later. The cast keeps the product from overflowing 32 bits.
    if (s.play_end && h.ts_ms >= static_cast<uint64_t>(s.play_end) * 1000) {
        PR_NOTICE("play over time1[%llu] time2[%u]", static_cast<unsigned long long>(h.ts_ms), s.play_end);
        close_file(s);
        // Makes the next seek locate its event again, even for the same fragment.
        s.has_frag = false;
        return Step::kEnd;
    }
    uint64_t diff = s.prev_ts && h.ts_ms > s.prev_ts ? h.ts_ms - s.prev_ts : 0;
    // Frames 40 ms apart after a 5 ms callback give 40 - 5 - 8 = 27 ms of wait. A stamp that goes
    // back gives a negative value and so no wait. A gap of 500 ms gives 487, above kPaceMaxMs, and
    // is not waited out either.
    int64_t pace = static_cast<int64_t>(diff) - static_cast<int64_t>(s.cb_ms) - kPaceSlackMs;
    *pace_ms = pace < 0 || pace > kPaceMaxMs ? 0 : static_cast<uint32_t>(pace);
    s.prev_ts = h.ts_ms;
    frame->type = h.type;
    // H.265 video is marked by adding 0x100 to the type. Audio keeps its plain type, which the
    // playback thread compares against.
    if (h.type != MEDIA_FRAME_TYPE_AUDIO && s.codec == kH265) frame->type += 0x100;
    frame->data = s.buf.data();
    frame->size = h.size;
    frame->pts = h.pts_us;
    frame->timestamp = h.ts_ms;
    return Step::kFrame;
}

void playback_thread(Slot *sp) {
    Slot &s = *sp;
    const uint32_t idx = static_cast<uint32_t>(sp - g_slots);
    char name[16];
    snprintf(name, sizeof name, "ss_pb_%u", idx);
    pthread_setname_np(pthread_self(), name);
    PR_NOTICE("pb:%u video task start", idx);
    while (s.run.load() == 1) {
        MediaFrame f{};
        uint32_t pace = 0;
        Step st = read_step(s, &f, &pace);
        // The thread ends here, but in_use stays set until the stop call has joined it.
        if (st == Step::kQuit) {
            if (s.end_cb) s.end_cb(idx, 0, 0);
            break;
        }
        // The step has closed the file, so the loop goes on idling and a later seek can resume
        // play.
        if (st == Step::kEnd) {
            if (s.end_cb) s.end_cb(idx, 0, 0);
            continue;
        }
        if (st == Step::kIdle) {
            sleep_while_running(s, 200);
            continue;
        }
        // The wait and the callbacks run without the lock, so control calls are not held up by a
        // slow receiver. The frame's data stays in place, because buf is freed only after this
        // thread is joined.
        if (pace) board_sleep_ms(pace);
        const uint64_t t0 = board_monotonic_ms();
        if (f.type == MEDIA_FRAME_TYPE_AUDIO) {
            bool mute;
            {
                std::lock_guard<std::mutex> lk(s.mu);
                mute = s.mute;
            }
            // The callbacks are read without the lock: they are set before the thread starts and
            // cleared after it is joined.
            if (!mute && s.audio_cb) s.audio_cb(idx, &f);
            s.audio_cnt++;
        } else {
            if (s.video_cb) s.video_cb(idx, &f);
            if (++s.video_cnt % 200 == 0) PR_DEBUG("PB send videoCnt = %u audioCnt = %u", s.video_cnt, s.audio_cnt);
        }
        std::lock_guard<std::mutex> lk(s.mu);
        s.cb_ms = board_monotonic_ms() - t0;
    }
    PR_NOTICE("pb:%u video quit while", idx);
    // Only the playback fields are the thread's to clear: a download may
    // run on the same slot, and the stop call still joins this thread.
    std::lock_guard<std::mutex> lk(s.mu);
    close_file(s);
    s.has_frag = false;
}

bool valid_slot(uint32_t slot) { return slot < SS_PB_SLOTS; }

// Download thread: every existing slice of the event, in number order.
void download_thread(Slot *sp) {
    Slot &s = *sp;
    const uint32_t idx = static_cast<uint32_t>(sp - g_slots);
    pthread_setname_np(pthread_self(), "ss_download");
    std::vector<uint8_t> buf(max_frame());
    // failed means that slices are missing and the peer must be told; send_failed means that
    // sending broke off and no status follows.
    bool failed = false, send_failed = false;
    // Read without dl_mu: the calls that change dl_dir join this thread first.
    auto slices = list_slices(s.dl_dir);
    if (slices.empty() || !is_dir(s.dl_dir.c_str())) failed = true;
    for (size_t i = 0; i < slices.size() && !failed && !send_failed && s.dl_run.load(); ++i) {
        const std::string p = slice_file(s.dl_dir, slices[i]);
        void *f = ops().open(p.c_str(), "rb");
        if (!f) {
            PR_ERR("download: slice %s gone", p.c_str());
            failed = true;
            break;
        }
        PR_DEBUG("open new file %s", p.c_str());
        uint8_t head[MEDIA_FRAME_HEADER_SIZE];
        while (s.dl_run.load()) {
            // The file stays open at its position during a pause, so the transfer goes on with the
            // next record.
            if (s.dl_state.load() == SS_DL_PAUSE) {
                board_sleep_ms(50);
                continue;
            }
            if (ops().read(head, sizeof head, f) != sizeof head) break;
            MediaFrameHeader h;
            media_frame_header_decode(head, sizeof head, &h);
            // Ends this slice only, as a torn tail does; the outer loop goes on with the next one.
            if (h.size > buf.size()) {
                PR_ERR("frame size too big[%u]", h.size);
                break;
            }
            if (h.size && ops().read(buf.data(), h.size, f) != h.size) break;  // torn tail
            if (kova_ipc_4_app_download_data(idx, &h, buf.data()) != 0) {
                // The session server has told the peer already.
                PR_ERR("download data failed, exit task");
                send_failed = true;
                break;
            }
            board_sleep_ms(5);
        }
        ops().close(f);
    }
    if (!s.dl_run.load()) return;  // cancelled: the canceller clears the slot
    if (send_failed) {
        // nothing more to say
    } else if (failed || !is_dir(s.dl_dir.c_str())) {
        PR_ERR("download of %s failed: slices missing", s.dl_dir.c_str());
        kova_ipc_4_app_download_status(idx, SS_DL_STATUS_FAILED);
    } else {
        PR_NOTICE("send stop to app");
        kova_ipc_4_app_download_status(idx, SS_DL_STATUS_COMPLETE);
    }
    s.dl_state = 0;
    s.dl_in_use = false;  // the event may be deleted again
    s.dl_run = false;
    // Called last, when the slot's marks are already clear. It must not prepare, start or stop a
    // download on this slot: those calls join this thread, which cannot wait for itself.
    if (ss_download_end_cb cb = g_download_end_cb.load()) cb(idx);
}

// Ends a slot's download thread and clears its fields (dl_mu held).
void download_end(Slot &s) {
    // Cleared before the join, which would otherwise wait for the whole transfer. Joining with
    // dl_mu held works because the thread does not take that lock.
    s.dl_run = false;
    if (s.dl_thread.joinable()) s.dl_thread.join();
    s.dl_state = 0;
    s.dl_in_use = false;
    s.dl_dir.clear();
    s.dl_event_name.clear();
    s.dl_slices = 0;
}

}  // namespace

// Tells the deletion code whether an event must be kept. The two locks are taken one after the
// other and not together, so no lock order arises. A playback slot keeps its event's name until it
// stops or moves on, so an event counts as in use even when paused or played out.
bool event_in_use_by_slots(const std::string &event_name) {
    for (Slot &s : g_slots) {
        {
            std::lock_guard<std::mutex> lk(s.mu);
            if (s.in_use && s.event_name == event_name) return true;
        }
        std::lock_guard<std::mutex> lk(s.dl_mu);
        if (s.dl_in_use && s.dl_event_name == event_name) return true;
    }
    return false;
}

void pb_stop_all_slots() {
    for (uint32_t i = 0; i < SS_PB_SLOTS; ++i) {
        // Called before dl_mu is taken; it locks mu by itself and leaves the slot's download
        // alone.
        kova_ipc_ss_pb_stop(i);
        std::lock_guard<std::mutex> lk(g_slots[i].dl_mu);
        download_end(g_slots[i]);
    }
}

namespace {

bool starts_on_day(uint32_t start, uint32_t year, uint32_t month, uint32_t day) {
    const LocalDate d = local_date(start);
    return static_cast<uint32_t>(d.year) == year && static_cast<uint32_t>(d.month) == month &&
           static_cast<uint32_t>(d.day) == day;
}

// The events of one day folder that can be played: start and end (an
// unfinished one ends at its largest slice; one with nothing recorded, or
// ending past the card's 32-bit seconds, is left out).
struct Listed {
    std::string name;
    uint32_t start, end;
};
std::vector<Listed> playable_events(const std::string &dir) {
    std::vector<DirEntry> entries;
    std::vector<Listed> out;
    if (mgr().dcim_path.empty() || ops().list(dir.c_str(), &entries) != 0) return out;
    for (const auto &e : entries) {
        uint32_t start, dur;
        if (!e.is_dir || !parse_event_name(e.name, &start, &dur)) continue;
        // A length of 0 in the name stands for an unfinished event. Slices 0, 10 and 20 give it
        // length 20; slice 0 alone still gives 0, and the event is left out.
        if (dur == 0) {
            auto sl = list_slices(dir + "/" + e.name);
            dur = sl.empty() ? 0 : sl.back();
        }
        if (dur == 0) continue;
        // Added in 64 bits: in 32 bits an end past the limit would wrap to a small number and go
        // unnoticed.
        const uint64_t end = static_cast<uint64_t>(start) + dur;
        if (end > UINT32_MAX) {
            PR_NOTICE("event %s ends past the card's times: not listed", e.name.c_str());
            continue;
        }
        out.push_back({e.name, start, static_cast<uint32_t>(end)});
    }
    return out;
}

}  // namespace

}  // namespace kova_ss

using namespace kova_ss;

// A day is marked when an event starts on it in the zone the station is in
// now: events are filed by the local date of their start when they were
// recorded, so the folders of the days around the month are looked at too.
extern "C" int kova_ipc_pb_query_by_month(uint32_t year, uint32_t month, uint32_t *day_bits) {
    if (!day_bits) return 0;
    *day_bits = 0;
    // An impossible month gives 0 with an empty mask, just as a month without recordings does.
    if (mgr().dcim_path.empty() || month < 1 || month > 12 || year < 1970 || year > 2200) return 0;
    const int y = static_cast<int>(year), mo = static_cast<int>(month);
    // Day 0 is the last of the month before; past the month's end come the
    // first days of the next.
    for (int d = 0; d <= 32; ++d) {
        for (const Listed &e : playable_events(day_dir_of_date(y, mo, d))) {
            const LocalDate ld = local_date(e.start);
            // Bit numbers are day numbers: the 1st sets bit 1, the 31st bit 31, and bit 0 stays
            // clear. Events that the neighbouring folders hold for other months are dropped by the
            // test.
            if (ld.year == y && ld.month == mo) *day_bits |= 1u << ld.day;
        }
    }
    return 0;
}

// The events that start on the day in the zone the station is in now,
// from that day's folder and its neighbours'.
extern "C" int kova_ipc_pb_query_by_day(uint32_t slot, uint32_t year, uint32_t month, uint32_t day,
                                        SsPbDayList **out) {
    if (!out || !valid_slot(slot)) return -2;
    char sub[32];
    snprintf(sub, sizeof sub, "/%04u/%02u/%02u", year, month, day);
    std::vector<SsPbEvent> events;
    // An impossible date gives an empty list and no error.
    if (year <= 2200 && month <= 12 && day <= 31) {
        for (int shift : {0, -1, 1}) {
            const std::string dir = day_dir_of_date(static_cast<int>(year), static_cast<int>(month),
                                                    static_cast<int>(day) + shift);
            for (const Listed &e : playable_events(dir)) {
                if (!starts_on_day(e.start, year, month, day)) continue;
                uint32_t type = 1, codec = 0;
                // Without readable info the event is still listed, as type 1.
                if (!read_info(dir + "/" + e.name, &type, &codec)) type = 1;
                events.push_back({type, e.start, e.end});
            }
        }
    }
    // Too many events fail the whole query instead of cutting the list short; neither the caller's
    // pointer nor query_end is changed.
    if (events.size() > mgr().max_events_per_day) {
        PR_ERR("too many events %zu in %s", events.size(), sub);
        return -1;
    }
    // Needed because the folders are read in the order day, day before, day after.
    std::sort(events.begin(), events.end(), [](const SsPbEvent &a, const SsPbEvent &b) { return a.start < b.start; });
    // The count and the events share one block, so a single free releases them; the caller gives
    // it back through kova_ipc_pb_query_free_ts_arr.
    auto *list = static_cast<SsPbDayList *>(malloc(sizeof(SsPbDayList) + events.size() * sizeof(SsPbEvent)));
    if (!list) return -3;
    list->count = static_cast<uint32_t>(events.size());
    uint32_t end = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        list->events[i] = events[i];
        end = std::max(end, events[i].end);
    }
    // The next start on this slot takes this as its play_end. A day without events stores 0, which
    // means no end time.
    g_slots[slot].query_end = end;
    PR_DEBUG("Get Success. Final Cnt:%u", list->count);
    *out = list;
    return 0;
}

extern "C" int kova_ipc_pb_query_free_ts_arr(SsPbDayList *list) {
    if (!list) {
        PR_ERR("Input Is NULL");
        return -2;
    }
    free(list);
    return 0;
}

extern "C" int kova_ipc_ss_pb_start(uint32_t slot, ss_pb_end_cb end_cb, ss_pb_frame_cb video_cb,
                                    ss_pb_frame_cb audio_cb) {
    if (!valid_slot(slot)) return -2;
    Slot &s = g_slots[slot];
    std::lock_guard<std::mutex> lk(s.mu);
    // A second start keeps the running thread and its callbacks, ignores the ones passed in, and
    // takes over the end of the latest day query.
    if (s.in_use) {
        PR_NOTICE("pb[%u] already start", slot);
        s.play_end = s.query_end.load();
        s.pause = false;
        return 0;
    }
    s.end_cb = end_cb;
    s.video_cb = video_cb;
    s.audio_cb = audio_cb;
    try {
        s.buf.assign(max_frame(), 0);
    } catch (...) {
        PR_ERR("malloc failed");
        return -1;
    }
    s.play_end = s.query_end.load();
    s.mute = s.pause = s.skip_to_i = false;
    s.type_errors = 0;
    s.prev_ts = s.cb_ms = 0;
    // Must be set before the thread exists, since its loop ends at once when run is not 1.
    s.run = 1;
    try {
        // No joinable thread may be left here, as assigning over one terminates the process. That
        // holds because in_use is cleared only after the join in kova_ipc_ss_pb_stop.
        s.thread = std::thread(playback_thread, &s);
    } catch (...) {
        PR_ERR("Create PB Video Thread Fail. %d %u", -1, slot);
        s.run = 0;
        s.buf.clear();
        return -1;
    }
    s.in_use = true;
    PR_NOTICE("start pb:%u success", slot);
    return 0;
}

extern "C" int kova_ipc_ss_pb_seek(uint32_t slot, const SsPbFragment *fragment, uint32_t time) {
    if (!valid_slot(slot) || !fragment) {
        PR_ERR("null input");
        return -2;
    }
    Slot &s = g_slots[slot];
    std::lock_guard<std::mutex> lk(s.mu);
    if (!s.in_use) {
        PR_ERR("curr pb %u not inited.", slot);
        return -2;
    }
    if (time < fragment->start || time > fragment->end) {
        PR_ERR("seek pb:%u to %u [%u %u] param error", slot, time, fragment->start, fragment->end);
        return -1;
    }
    // A seek within the same fragment keeps the located event and only picks the slice and
    // position anew.
    if (!s.has_frag || s.frag.start != fragment->start || s.frag.end != fragment->end) {
        PR_DEBUG("seek to anothere file.");
        close_file(s);
        s.has_frag = false;
        std::string day, name;
        uint32_t dur = 0;
        if (!locate_event(fragment->start, &day, &name, &dur)) {
            PR_ERR("cant find file time[%u]", fragment->start);
            return -1;
        }
        // Refuses an event without length, or longer than the longest event plus one slice.
        if (dur > mgr().max_event_duration.load() + mgr().slice_duration || dur == 0) {
            PR_ERR("pb_idx[%u]curFileTimeSize[%u]  error", slot, dur);
            return -1;
        }
        s.day_dir = day;
        s.event_name = name;
        s.event_dur = dur;
        s.codec = read_codec(day + "/" + name);
    }
    // The slice holding the time: the largest slice number not after it
    // (slices need not be ten seconds long).
    const uint32_t offset = time - fragment->start;
    // Slice numbers are compared with seconds from the fragment's start: offset 25 with slices 0,
    // 10 and 20 picks 20. If all are later, the first is used.
    auto slices = list_slices(s.day_dir + "/" + s.event_name);
    uint32_t pick = slices.empty() ? 0 : slices.front();
    for (uint32_t n : slices)
        if (n <= offset) pick = n;
    // From the fragment's start the event plays from its first key frame
    // (an event named by the second after its first frame's included).
    if (!open_slice(s, pick) || !seek_in_file(s, time == fragment->start ? 0 : time)) {
        close_file(s);
        return -1;
    }
    s.frag = *fragment;
    s.has_frag = true;
    // Without this the jump in time would count as the gap between two frames and could delay the
    // first one.
    s.prev_ts = 0;
    s.skip_to_i = false;
    PR_NOTICE("pb_idx[%u]seek success", slot);
    return 0;
}

extern "C" int kova_ipc_ss_pb_set_status(uint32_t slot, uint32_t status) {
    if (!valid_slot(slot)) return -2;
    Slot &s = g_slots[slot];
    std::lock_guard<std::mutex> lk(s.mu);
    if (!s.in_use) return -2;
    switch (status) {
    case 0:
        s.mute = true;
        break;
    case 1:
        s.mute = false;
        break;
    case 2:
        // A second pause must change nothing: the file is closed by then, and saved_off would be
        // overwritten with 0.
        if (s.pause) break;
        s.pause = true;
        s.saved_off = s.file ? ftell(static_cast<FILE *>(s.file)) : 0;
        PR_DEBUG("curPbFileSeek[%ld]", s.saved_off);
        close_file(s);
        break;
    case 3:
        if (!s.pause) break;
        s.pause = false;
        // The pause closed the file, so the slice is opened again by its number and set back to
        // the saved offset. Without a fragment there is nothing to reopen.
        if (s.has_frag) {
            const std::string p = slice_file(s.day_dir + "/" + s.event_name, s.slice_no);
            PR_DEBUG("abs file[%s] seek[%ld]", p.c_str(), s.saved_off);
            if (open_slice(s, s.slice_no) && ops().seek(s.file, s.saved_off, SEEK_SET) != 0) close_file(s);
        }
        break;
    default:
        PR_ERR("pb:%u status err %u", slot, status);
    }
    return 0;
}

extern "C" int kova_ipc_ss_pb_stop(uint32_t slot) {
    if (!valid_slot(slot)) return -2;
    Slot &s = g_slots[slot];
    // Join first, then clear: the thread may still be inside a step.
    s.run = 2;
    // Joined without holding mu, because the thread needs that lock to finish its step. For the
    // same reason a playback callback must not call this: the thread would be joining itself.
    if (s.thread.joinable()) {
        s.thread.join();
        PR_NOTICE("video task stop over");
    }
    std::lock_guard<std::mutex> lk(s.mu);
    close_file(s);
    s.in_use = false;
    s.run = 0;
    s.has_frag = false;
    s.pause = s.mute = false;
    s.event_name.clear();
    s.day_dir.clear();
    s.buf.clear();
    // clear() alone would keep the memory of a whole frame in each stopped slot.
    s.buf.shrink_to_fit();
    s.end_cb = nullptr;
    s.video_cb = s.audio_cb = nullptr;
    return 0;
}

// Stops playback only; downloads run on, unlike in pb_stop_all_slots.
extern "C" int kova_ipc_ss_pb_stop_all(void) {
    PR_NOTICE("stop all pb videos");
    for (uint32_t i = 0; i < SS_PB_SLOTS; ++i) kova_ipc_ss_pb_stop(i);
    return 0;
}

extern "C" int kova_ipc_ss_donwload_pre(uint32_t slot, const SsPbFragment *request) {
    if (!valid_slot(slot)) return -2;
    if (!request) return -1;
    Slot &s = g_slots[slot];
    std::lock_guard<std::mutex> lk(s.dl_mu);
    // Refused while a transfer is under way, since the thread reads the fields that are replaced
    // below.
    if (s.dl_state.load() != 0 && s.dl_run.load()) {
        PR_ERR("curr pb %u already start[%u].", slot, s.dl_state.load());
        return -2;
    }
    if (s.dl_thread.joinable()) s.dl_thread.join();  // a download that ended by itself
    std::string day, name;
    uint32_t dur = 0;
    if (!locate_event(request->start, &day, &name, &dur)) {
        PR_ERR("cant find file time[%u]", request->start);
        return -1;
    }
    s.dl_dir = day + "/" + name;
    // event_in_use_by_slots compares this name, so the event is kept from deletion from the
    // preparation on, before any data is sent.
    s.dl_event_name = name;
    s.dl_slices = dur;
    s.dl_state = 0;
    // The download's own in-use mark: downloads need no playback start.
    s.dl_in_use = true;
    PR_NOTICE("dlEventSize [%u]", dur);
    return 0;
}

extern "C" void kova_ipc_ss_download_set_end_cb(ss_download_end_cb cb) { g_download_end_cb.store(cb); }

extern "C" int kova_ipc_ss_download_set_status(uint32_t slot, uint32_t state) {
    if (!valid_slot(slot)) return -2;
    Slot &s = g_slots[slot];
    std::lock_guard<std::mutex> lk(s.dl_mu);
    // The event must have been prepared first; a download that ended or was stopped needs a new
    // preparation.
    if (!s.dl_in_use) {
        PR_ERR("pb index[%u] not init", slot);
        return -2;
    }
    if (s.dl_state.load() == state) {
        PR_ERR("stat already set [%u]", state);
        return -1;
    }
    PR_NOTICE("index[%u] recv cmd[%u]", slot, state);
    switch (state) {
    case SS_DL_START:
        if (s.dl_thread.joinable()) s.dl_thread.join();
        // Both are set before the thread is created, because it reads them straight away and would
        // take a cleared dl_run for a cancel.
        s.dl_run = true;
        s.dl_state = SS_DL_START;
        try {
            s.dl_thread = std::thread(download_thread, &s);
        } catch (...) {
            PR_ERR("task create failed");
            s.dl_run = false;
            s.dl_state = 0;
            return -1;
        }
        return 0;
    case SS_DL_PAUSE:
        s.dl_state = SS_DL_PAUSE;
        return 0;
    case SS_DL_RESUME:
        // Resuming is accepted from a pause only; the thread's polling then sees a state other
        // than SS_DL_PAUSE and reads on.
        if (s.dl_state.load() != SS_DL_PAUSE) {
            PR_ERR("index [%u] cur not in pause", slot);
            return -1;
        }
        s.dl_state = SS_DL_RESUME;
        return 0;
    case SS_DL_STOP:
    case SS_DL_CANCEL:
        // A stop ends the transfer as a cancel does (it used to run on).
        download_end(s);
        return 0;
    default:
        PR_ERR("not support stat[%u]", state);
        return -1;
    }
}
