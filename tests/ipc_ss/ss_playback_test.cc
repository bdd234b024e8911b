// SD playback and download: queries, seek, continuation across slices and
// events, downloads reassembled byte for byte, their controls, and corrupt
// cards read under the sanitizers.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "kova_stream_storage.h"
#include "kova_ipc_p2p.h"
#include "ss_state.h"
#include "ss_test_hooks.h"
#include "ss_test_util.h"
#include "test_board.h"
#include "uni_time.h"

using namespace ss_test;
namespace fs = std::filesystem;

namespace {

// What the media session server was handed.
struct Peer {
    // Guards the plain members, which the storage's threads fill through the callbacks while the
    // test thread reads them.
    std::mutex mu;
    std::vector<std::pair<uint32_t, uint64_t>> video;  // (type, ts)
    std::vector<uint64_t> audio;
    int end_calls = 0;
    std::vector<PbFragmentEnd> fragment_ends;
    // Header and data of each frame received, joined exactly as they lie in a slice file, so the
    // string can be compared with the card's contents.
    std::string dl_bytes;
    std::vector<int> dl_status;
    // Counts the frames offered, including the one that is refused.
    int dl_frames = 0;
    // Zero-based number of the frame to refuse; -1 matches none.
    int dl_fail_at = -1;
    // Holds the sender inside the data callback while true. It is atomic and not under mu, because
    // the callback polls it before taking the lock.
    std::atomic<bool> dl_block{false};
    std::vector<uint32_t> dl_ended;  // slots whose download ended by itself

    // Takes mu itself, so it must not be called with the lock held. It leaves dl_block as the test
    // set it.
    void reset() {
        std::lock_guard<std::mutex> lk(mu);
        video.clear();
        audio.clear();
        end_calls = 0;
        fragment_ends.clear();
        dl_bytes.clear();
        dl_status.clear();
        dl_frames = 0;
        dl_fail_at = -1;
        dl_ended.clear();
    }
};
// The callbacks carry no pointer of the test's own, so they find the current fixture's Peer here.
// SetUp sets it before anything can play or download.
Peer *g_peer = nullptr;

}  // namespace

// The session server's calls, recorded (they stand in for the pending ones).
extern "C" int kova_ipc_playback_send_fragment_end(uint32_t, const PbFragmentEnd *f) {
    // The structure is copied, so the record does not depend on how long the caller keeps it.
    std::lock_guard<std::mutex> lk(g_peer->mu);
    g_peer->fragment_ends.push_back(*f);
    return 0;
}
extern "C" int kova_ipc_4_app_download_data(uint32_t, const MediaFrameHeader *h, const uint8_t *data) {
    while (g_peer->dl_block.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Locked only after the wait above. A blocked sender holding mu would keep the test from
    // looking at the results.
    std::lock_guard<std::mutex> lk(g_peer->mu);
    // The count goes up even for the refused frame. With dl_fail_at at 10, frames 0 to 9 are
    // stored, the eleventh call fails and dl_frames ends at 11.
    if (g_peer->dl_frames++ == g_peer->dl_fail_at) return -1;
    uint8_t b[24];
    // Encoded again into the 24 bytes used on the card, so that dl_bytes matches the slices byte
    // for byte.
    media_frame_header_encode(h, b);
    g_peer->dl_bytes.append(reinterpret_cast<char *>(b), 24);
    g_peer->dl_bytes.append(reinterpret_cast<const char *>(data), h->size);
    return 0;
}
extern "C" int kova_ipc_4_app_download_status(uint32_t, int status) {
    std::lock_guard<std::mutex> lk(g_peer->mu);
    g_peer->dl_status.push_back(status);
    return 0;
}

namespace {

constexpr uint64_t kT0 = 1700000000000ull;  // 2023-11-14 22:13:20 UTC
// The same instant in seconds, the form used by event folder names and fragments.
constexpr uint32_t kS0 = 1700000000u;

// Wall time stands still; sleeps are short real pauses, so playback runs
// far faster than real time.
struct FastClock {
    // The wall clock is fixed at 1750000000 seconds, well after the recorded events. A sleep of
    // one 40 ms frame is cut to 0.2 ms, which still gives other threads a turn.
    FastClock() {
        ops.wall_ns = [](void *) -> uint64_t { return 1750000000ull * 1000000000ull; };
        ops.sleep_ns = [](void *, uint64_t ns) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<uint64_t>(ns, 200000)));
        };
        board_set_clock(&ops);
    }
    // Takes the table out before ops, a member of this object, goes away.
    ~FastClock() { board_set_clock(nullptr); }
    board_clock_ops ops{};
};

// Polls about once a millisecond and returns false when the tries are used up. The condition runs
// with the peer's lock held, so it may read the members directly but must not lock mu again.
bool wait_for(const std::function<bool()> &done, int ms = 20000) {
    for (int i = 0; i < ms; ++i) {
        {
            std::lock_guard<std::mutex> lk(g_peer->mu);
            if (done()) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void on_end(uint32_t, uint32_t, uint32_t) {
    std::lock_guard<std::mutex> lk(g_peer->mu);
    g_peer->end_calls++;
}
// Keeps type and time only, by value; the frame itself is not used after the callback returns.
void on_video(uint32_t, const MediaFrame *f) {
    std::lock_guard<std::mutex> lk(g_peer->mu);
    g_peer->video.emplace_back(f->type, f->timestamp);
}
void on_audio(uint32_t, const MediaFrame *f) {
    std::lock_guard<std::mutex> lk(g_peer->mu);
    g_peer->audio.push_back(f->timestamp);
}

// Records with the real recorder: `secs` seconds from ts, gop frames per
// key frame, then the event ends.
void record(uint64_t ts, uint32_t secs, uint32_t gop, const std::function<void(uint32_t)> &at_second = nullptr) {
    // Mode 2 records without an event being started, unlike mode 1, which waits for
    // kova_ipc_ss_start_event_by_type.
    kova_ipc_ss_set_write_mode(2);
    // Runs one frame past the end, because the recorder closes an event when a frame arrives. For
    // 20 seconds that is n = 0 to 500, with frame 500 at +20000 ms.
    for (uint32_t n = 0; n <= secs * 25; ++n, ts += 40) {
        // Called before the first frame of the second is fed, so a split asked for here falls on
        // that very frame.
        if (n % 25 == 0 && at_second) at_second(n / 25);
        // Switched off just before the extra frame, so that frame ends the event and is not part
        // of it: after 35 seconds the last picture on the card is the one at +34960 ms.
        if (n == secs * 25) kova_ipc_ss_set_write_mode(0);
        const uint32_t type = n % gop == 0 ? MEDIA_FRAME_TYPE_I : MEDIA_FRAME_TYPE_P;
        auto d = payload(type, ts);
        kova_ss::test_put_frame(type, d.data(), static_cast<uint32_t>(d.size()), ts, ts * 1000);
        // Audio lies 20 ms after each picture, halfway to the next, so the two kinds never share a
        // time.
        auto a = payload(MEDIA_FRAME_TYPE_AUDIO, ts + 20);
        kova_ss::test_put_frame(MEDIA_FRAME_TYPE_AUDIO, a.data(), 640, ts + 20, (ts + 20) * 1000);
    }
}

class SsPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        // Set first, since every callback below writes through it.
        g_peer = &peer;
        fs::create_directories(root.host("/mnt/sdcard"));
        kova_ss::set_dp110_sink([](int) {});
        kova_ipc_ss_download_set_end_cb([](uint32_t slot) {
            std::lock_guard<std::mutex> lk(g_peer->mu);
            g_peer->dl_ended.push_back(slot);
        });
    }
    void TearDown() override {
        // Everything that can call into peer is ended here, because peer is destroyed with the
        // fixture right after. The end callback goes first, so the teardown itself is not
        // recorded.
        kova_ipc_ss_download_set_end_cb(nullptr);
        kova_ipc_ss_pb_stop_all();
        kova_ss::test_reset();
        kova_ss::set_dp110_sink(nullptr);
    }
    // The gop tells the recorder how far apart key frames are, and the slice length depends on it:
    // 10 seconds at 25, 16 seconds at 200.
    void ready(uint32_t gop = 25) {
        StreamMediaInfo info = media_info(gop, 25);
        ASSERT_EQ(0, kova_ss::test_ready("/mnt/sdcard", &info, 500));
    }
    std::string day() const { return root.host("/mnt/sdcard/DCIM/2023/11/14"); }
    // Joins the slices without anything between them, which is also how a download delivers them.
    std::string slices_bytes(const std::string &dir) {
        std::string all;
        for (auto &s : slices_of(dir)) all += read_file(dir + "/" + s);
        return all;
    }

    kova_test::TempBoardRoot root;
    FastClock clock;
    Peer peer;
};

TEST_F(SsPlayback, QueriesListEachEventOnceAndNeverDelete) {
    ready();
    record(kT0, 20, 25, [](uint32_t s) {
        // Splits the 20 seconds in two: an event of type 0 from +0 to +12 and one of type 7 from
        // +12 to +20.
        if (s == 12) kova_ipc_ss_start_event_by_type(7);  // forced split: a new event of type 7
    });
    // An event a power cut left unfinished: counted by its largest slice.
    fs::create_directories(day() + "/1700000500_0000");
    std::ofstream(day() + "/1700000500_0000/0000.media") << "";
    // The largest slice name gives the length, so the event is listed as ending at 1700000510
    // although both files are empty.
    std::ofstream(day() + "/1700000500_0000/0010.media") << "";
    fs::create_directories(day() + "/1700000600_0000");  // nothing recorded: left out
    fs::create_directories(day() + "/170000070_0010");   // 14 characters
    fs::create_directories(day() + "/17000007xx_0010");  // not a number
    // Has a duration in its name, so it is listed without any slice; only its type has to come
    // from the unreadable .info.
    fs::create_directories(day() + "/1700000800_0010");
    std::ofstream(day() + "/1700000800_0010/.info") << "not json";
    fs::create_directories(root.host("/mnt/sdcard/DCIM/2023/11/02"));
    std::ofstream(root.host("/mnt/sdcard/DCIM/2023/11/20")) << "a file where a day should be";

    uint32_t bits = 0;
    EXPECT_EQ(0, kova_ipc_pb_query_by_month(2023, 11, &bits));
    // The bit number is the day of the month, so day 14 is bit 14 and bit 0 stands for no day.
    // Neither the empty folder of the 2nd nor the file named 20 sets a bit.
    EXPECT_EQ(1u << 14, bits) << "a day is marked by what plays on it, not by an empty folder";
    EXPECT_EQ(0, kova_ipc_pb_query_by_month(2023, 10, &bits));
    // The previous answer was not zero, so this also shows that the query overwrites the value for
    // a month without recordings.
    EXPECT_EQ(0u, bits);

    SsPbDayList *list = nullptr;
    // The query allocates the list and the caller gives it back with
    // kova_ipc_pb_query_free_ts_arr, also when it holds no events.
    ASSERT_EQ(0, kova_ipc_pb_query_by_day(0, 2023, 11, 14, &list));
    ASSERT_EQ(4u, list->count);
    EXPECT_EQ(0u, list->events[0].type);
    EXPECT_EQ(kS0, list->events[0].start);
    EXPECT_EQ(kS0 + 12, list->events[0].end);
    EXPECT_EQ(7u, list->events[1].type);
    EXPECT_EQ(kS0 + 12, list->events[1].start);
    EXPECT_EQ(kS0 + 20, list->events[1].end);
    EXPECT_EQ(1700000500u, list->events[2].start);
    EXPECT_EQ(1700000510u, list->events[2].end);
    EXPECT_EQ(1u, list->events[3].type) << "an unreadable .info counts as type 1";
    EXPECT_EQ(0, kova_ipc_pb_query_free_ts_arr(list));
    EXPECT_EQ(-2, kova_ipc_pb_query_free_ts_arr(nullptr));

    list = nullptr;
    // A day that is a plain file and, further down, a day without a folder both give success with
    // an empty list, not an error.
    ASSERT_EQ(0, kova_ipc_pb_query_by_day(0, 2023, 11, 20, &list));
    EXPECT_EQ(0u, list->count);
    kova_ipc_pb_query_free_ts_arr(list);
    EXPECT_TRUE(fs::exists(root.host("/mnt/sdcard/DCIM/2023/11/20"))) << "a query deletes nothing";
    ASSERT_EQ(0, kova_ipc_pb_query_by_day(0, 2023, 11, 21, &list));
    EXPECT_EQ(0u, list->count);
    kova_ipc_pb_query_free_ts_arr(list);
    // A slot out of range and a missing output pointer are both refused with -2.
    EXPECT_EQ(-2, kova_ipc_pb_query_by_day(10, 2023, 11, 14, &list));
    EXPECT_EQ(-2, kova_ipc_pb_query_by_day(0, 2023, 11, 14, nullptr));
}

TEST_F(SsPlayback, TheDayListsOnlyEventsStartingThatDayAndEndsNeverWrap) {
    struct Row {
        const char *zone;
        int32_t offset;
    };
    for (const Row &r : {Row{"+08:00", 8 * 3600}, Row{"-05:00", -5 * 3600}, Row{"+00:00", 0}}) {
        SCOPED_TRACE(r.zone);
        ASSERT_EQ(0, __get_time_zone(r.zone));
        // the UTC second of kS0's local midnight, and that local day's folder
        const int64_t local = int64_t{kS0} + r.offset;
        // At +08:00 kS0 is 06:13:20 on the 15th, 22400 seconds into the local day. Taking off
        // those seconds and then the offset of 28800 gives 1699977600, which is 16:00 UTC on the
        // 14th.
        const uint32_t midnight = static_cast<uint32_t>(local - local % 86400 - r.offset);
        const time_t day_start = static_cast<time_t>(local - local % 86400);
        // day_start is already shifted by the offset, so reading it as UTC yields the local
        // calendar date.
        struct tm d {};
        gmtime_r(&day_start, &d);
        char sub[64];
        snprintf(sub, sizeof sub, "/mnt/sdcard/DCIM/%04d/%02d/%02d", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday);
        const std::string dir = root.host(sub);
        fs::remove_all(root.host("/mnt/sdcard/DCIM"));
        // Takes 64 bits so that the arithmetic on large start times is done by the storage alone.
        // The folders stay empty: the listing works from the names.
        auto event = [&](uint64_t start, uint32_t dur) {
            char name[24];
            snprintf(name, sizeof name, "%010llu_%04u", static_cast<unsigned long long>(start), dur);
            fs::create_directories(dir + "/" + name);
        };
        event(midnight - 1, 10);       // the day before, filed here by a clock step
        event(midnight, 10);           // listed
        event(midnight + 86399, 30);   // listed: it starts this day
        event(midnight + 86400, 10);   // the next day
        event(4294967290ull, 49);      // would end at 43 in 32 bits
        ready();
        SsPbDayList *list = nullptr;
        ASSERT_EQ(0, kova_ipc_pb_query_by_day(0, d.tm_year + 1900, d.tm_mon + 1, d.tm_mday, &list));
        // Of the five folders, two start within the local day. The end is not limited to it: 86399
        // + 30 gives an end 29 seconds into the next day.
        ASSERT_EQ(2u, list->count);
        EXPECT_EQ(midnight, list->events[0].start);
        EXPECT_EQ(midnight + 10, list->events[0].end);
        EXPECT_EQ(midnight + 86399, list->events[1].start);
        EXPECT_EQ(midnight + 86429, list->events[1].end);
        kova_ipc_pb_query_free_ts_arr(list);
        kova_ss::test_reset();
    }
    // The zone is process-wide, so UTC is put back for the tests that count on it.
    __get_time_zone("+00:00");
}

TEST_F(SsPlayback, SeekOpensTheSliceHoldingTheTimeAndItsKeyFrame) {
    struct Row {
        uint32_t gop;      // 25: 10-s slices; 200: 16-s slices, a key frame every 8 s
        uint32_t offset;   // seconds after the event start
        uint32_t first;    // the first frame played, seconds after the start
    } rows[] = {{25, 0, 0}, {25, 5, 4}, {25, 25, 24}, {25, 39, 38},
                {200, 0, 0}, {200, 5, 0}, {200, 25, 24}, {200, 30, 24}, {200, 39, 32}};
    // Playback begins at the last key frame before the time asked for, even if one lies exactly on
    // it: with a key frame each second, +5 starts at +4. At +0 there is none before, so the first
    // is used. With key frames 8 seconds apart, +39 starts at +32.
    for (const Row &r : rows) {
        SCOPED_TRACE("gop " + std::to_string(r.gop) + " +" + std::to_string(r.offset));
        fs::remove_all(root.host("/mnt/sdcard/DCIM"));
        kova_ss::test_reset();
        ready(r.gop);
        record(kT0, 40, r.gop);
        ASSERT_EQ(0, kova_ipc_ss_pb_start(2, on_end, on_video, on_audio));
        SsPbFragment frag{0, kS0, kS0 + 40};
        {
            std::lock_guard<std::mutex> lk(peer.mu);
            // Empties the record before the seek, so that its first entry is this row's first
            // picture and not one left by the row before.
            peer.video.clear();
        }
        ASSERT_EQ(0, kova_ipc_ss_pb_seek(2, &frag, kS0 + r.offset));
        ASSERT_TRUE(wait_for([&] { return !peer.video.empty(); }));
        {
            std::lock_guard<std::mutex> lk(peer.mu);
            EXPECT_EQ(static_cast<uint32_t>(MEDIA_FRAME_TYPE_I), peer.video[0].first);
            EXPECT_EQ(kT0 + r.first * 1000ull, peer.video[0].second);
        }
        EXPECT_EQ(0, kova_ipc_ss_pb_stop(2));
    }
    ready();
    SsPbFragment frag{0, kS0, kS0 + 40};
    // The loop stopped slot 2, and a seek needs a started one.
    EXPECT_EQ(-2, kova_ipc_ss_pb_seek(2, &frag, kS0)) << "not started";
    ASSERT_EQ(0, kova_ipc_ss_pb_start(2, on_end, on_video, on_audio));
    // One second past the fragment's end. Times and fragments that lead to no event give -1; bad
    // arguments and slots give -2.
    EXPECT_EQ(-1, kova_ipc_ss_pb_seek(2, &frag, kS0 + 41));
    EXPECT_EQ(-2, kova_ipc_ss_pb_seek(2, nullptr, kS0));
    EXPECT_EQ(-2, kova_ipc_ss_pb_seek(29, &frag, kS0));
    SsPbFragment none{0, kS0 + 5000, kS0 + 5040};
    EXPECT_EQ(-1, kova_ipc_ss_pb_seek(2, &none, kS0 + 5001));
}

TEST_F(SsPlayback, PlaysOnAcrossSlicesIntoTheNextEventThenEndsTheFragment) {
    ready();
    record(kT0, 35, 25, [](uint32_t s) {
        // Ends the event at +20 while mode 2 goes on recording, so a second event follows without
        // a gap.
        if (s == 20) kova_ipc_ss_stop_event_by_type(0);  // a forced split
    });
    ASSERT_TRUE(fs::exists(day() + "/1700000000_0020"));
    ASSERT_TRUE(fs::exists(day() + "/1700000020_0015"));
    ASSERT_EQ(0, kova_ipc_ss_pb_start(1, on_end, on_video, on_audio));
    SsPbFragment frag{0, kS0, kS0 + 20};
    // Only the first event is named in the fragment. Playback runs on into the second by itself,
    // and the fragment end reported below carries the second one's times, +20 to +35.
    ASSERT_EQ(0, kova_ipc_ss_pb_seek(1, &frag, kS0 + 12));
    ASSERT_TRUE(wait_for([&] { return !peer.fragment_ends.empty(); }));
    std::lock_guard<std::mutex> lk(peer.mu);
    ASSERT_FALSE(peer.video.empty());
    EXPECT_EQ(kT0 + 11000, peer.video.front().second);
    EXPECT_EQ(kT0 + 34960, peer.video.back().second);
    // Equal steps of 40 ms over slice and event borders prove that no picture is lost, repeated or
    // out of order there.
    for (size_t i = 1; i < peer.video.size(); ++i) ASSERT_EQ(40u, peer.video[i].second - peer.video[i - 1].second) << i;
    EXPECT_FALSE(peer.audio.empty());
    EXPECT_EQ(kS0 + 20, peer.fragment_ends[0].start_time);
    EXPECT_EQ(kS0 + 35, peer.fragment_ends[0].end_time);
}

TEST_F(SsPlayback, MutedPlaybackSendsNoAudioAndPauseHolds) {
    ready();
    record(kT0, 12, 25);
    ASSERT_EQ(0, kova_ipc_ss_pb_start(4, on_end, on_video, on_audio));
    // Muted before the seek, so not even the first audio frame can slip through.
    EXPECT_EQ(0, kova_ipc_ss_pb_set_status(4, 0));
    SsPbFragment frag{0, kS0, kS0 + 12};
    ASSERT_EQ(0, kova_ipc_ss_pb_seek(4, &frag, kS0));
    ASSERT_TRUE(wait_for([&] { return peer.video.size() > 20; }));
    EXPECT_EQ(0, kova_ipc_ss_pb_set_status(4, 2));
    size_t paused_at;
    {
        std::lock_guard<std::mutex> lk(peer.mu);
        // Read after the pause was set. A frame already on its way to the callback may still
        // arrive, which is why one more is allowed below.
        paused_at = peer.video.size();
        EXPECT_TRUE(peer.audio.empty());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard<std::mutex> lk(peer.mu);
        EXPECT_LE(peer.video.size(), paused_at + 1) << "a paused slot sends nothing";
    }
    EXPECT_EQ(0, kova_ipc_ss_pb_set_status(4, 3));
    EXPECT_EQ(0, kova_ipc_ss_pb_set_status(4, 1));
    ASSERT_TRUE(wait_for([&] { return !peer.fragment_ends.empty(); }));
    std::lock_guard<std::mutex> lk(peer.mu);
    EXPECT_EQ(kT0 + 11960, peer.video.back().second) << "resumed where it paused, played to the end";
    // Also covers the pause: a picture dropped or sent twice around it would break the even steps.
    for (size_t i = 1; i < peer.video.size(); ++i) ASSERT_EQ(40u, peer.video[i].second - peer.video[i - 1].second);
    EXPECT_EQ(-2, kova_ipc_ss_pb_set_status(5, 0)) << "unused slot";
}

TEST_F(SsPlayback, PlayEndTimeOfTheDayQueryEndsPlayback) {
    ready();
    record(kT0, 25, 25);
    // Unfinished: the day query takes the largest slice (20) as its length.
    fs::rename(day() + "/1700000000_0025", day() + "/1700000000_0000");
    SsPbDayList *list = nullptr;
    // Asked on slot 6, the slot used for playing below, because the end time found here is kept
    // for that slot.
    ASSERT_EQ(0, kova_ipc_pb_query_by_day(6, 2023, 11, 14, &list));
    ASSERT_EQ(1u, list->count);
    EXPECT_EQ(kS0 + 20, list->events[0].end);
    kova_ipc_pb_query_free_ts_arr(list);
    ASSERT_EQ(0, kova_ipc_ss_pb_start(6, on_end, on_video, on_audio));
    SsPbFragment frag{0, kS0, kS0 + 20};
    ASSERT_EQ(0, kova_ipc_ss_pb_seek(6, &frag, kS0 + 15));
    // Stopping at the listed end is told through the end callback, not as a fragment end, and the
    // pictures from +20 on are not played.
    ASSERT_TRUE(wait_for([&] { return peer.end_calls == 1; }));
    std::lock_guard<std::mutex> lk(peer.mu);
    EXPECT_LT(peer.video.back().second, kT0 + 20000);
}

TEST_F(SsPlayback, DownloadReassemblesTheEventByteForByteWithoutAPlaybackStart) {
    ready();
    record(kT0, 25, 25);
    const std::string dir = day() + "/1700000000_0025";
    // 25 seconds fill two slices of 10 seconds and part of a third, so the comparison below
    // crosses two slice borders.
    ASSERT_EQ(3u, slices_of(dir).size());
    SsPbFragment req{0, kS0, kS0 + 25};
    ASSERT_EQ(-2, kova_ipc_ss_download_set_status(0, SS_DL_START)) << "no event chosen yet";
    // Chooses the event for the slot; a start without this step has nothing to send and returns
    // -2.
    ASSERT_EQ(0, kova_ipc_ss_donwload_pre(0, &req));
    ASSERT_EQ(0, kova_ipc_ss_download_set_status(0, SS_DL_START));
    EXPECT_EQ(-1, kova_ipc_ss_download_set_status(0, SS_DL_START)) << "already set";
    // The status goes to the peer and the end to the callback in separate calls, so each gets its
    // own wait.
    ASSERT_TRUE(wait_for([&] { return !peer.dl_status.empty(); }));
    // Sent whole: the end is told up as well.
    ASSERT_TRUE(wait_for([&] { return !peer.dl_ended.empty(); }));
    std::lock_guard<std::mutex> lk(peer.mu);
    EXPECT_EQ(std::vector<uint32_t>{0}, peer.dl_ended);
    EXPECT_EQ((std::vector<int>{SS_DL_STATUS_COMPLETE}), peer.dl_status);
    // Compared inside EXPECT_TRUE so that a mismatch prints the number of bytes and not the whole
    // recording.
    EXPECT_TRUE(peer.dl_bytes == slices_bytes(dir)) << peer.dl_bytes.size() << " bytes";
}

TEST_F(SsPlayback, DownloadOfAnUnfinishedEventCountsItsSlices) {
    ready();
    record(kT0, 25, 25);
    fs::rename(day() + "/1700000000_0025", day() + "/1700000000_0000");
    // The end is left at 0: the start second alone is enough to find the event.
    SsPbFragment req{0, kS0, 0};
    ASSERT_EQ(0, kova_ipc_ss_donwload_pre(9, &req));
    ASSERT_EQ(0, kova_ipc_ss_download_set_status(9, SS_DL_START));
    ASSERT_TRUE(wait_for([&] { return !peer.dl_status.empty(); }));
    std::lock_guard<std::mutex> lk(peer.mu);
    EXPECT_TRUE(peer.dl_bytes == slices_bytes(day() + "/1700000000_0000"));
}

TEST_F(SsPlayback, DownloadControls) {
    ready();
    record(kT0, 25, 25);
    SsPbFragment req{0, kS0, kS0 + 25};
    const std::string dir = day() + "/1700000000_0025";

    // Pause holds, resume finishes.
    ASSERT_EQ(0, kova_ipc_ss_donwload_pre(1, &req));
    // Set before the start, so the download thread is caught in its first frame and the calls
    // below meet a transfer that is surely still running.
    peer.dl_block = true;
    ASSERT_EQ(0, kova_ipc_ss_download_set_status(1, SS_DL_START));
    EXPECT_EQ(-1, kova_ipc_ss_download_set_status(1, SS_DL_RESUME)) << "not paused";
    ASSERT_EQ(0, kova_ipc_ss_download_set_status(1, SS_DL_PAUSE));
    peer.dl_block = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int held;
    {
        std::lock_guard<std::mutex> lk(peer.mu);
        held = peer.dl_frames;
        // The frame held in the callback may go through after the release; nothing may follow it
        // while paused.
        EXPECT_LE(held, 1);
    }
    ASSERT_EQ(0, kova_ipc_ss_download_set_status(1, SS_DL_RESUME));
    ASSERT_TRUE(wait_for([&] { return !peer.dl_status.empty() && !peer.dl_ended.empty(); }));
    {
        std::lock_guard<std::mutex> lk(peer.mu);
        EXPECT_EQ(std::vector<uint32_t>{1}, peer.dl_ended);
        // Cleared by hand because mu is held here and peer.reset() would lock it a second time.
        peer.dl_ended.clear();
        // The whole event arrived, so the pause neither dropped nor repeated a frame.
        EXPECT_TRUE(peer.dl_bytes == slices_bytes(dir));
        peer.dl_status.clear();
        peer.dl_bytes.clear();
        peer.dl_frames = 0;
    }

    // Stop ends the transfer at once, as cancel does; the slot is free again.
    for (uint32_t how : {SS_DL_STOP, SS_DL_CANCEL}) {
        ASSERT_EQ(0, kova_ipc_ss_donwload_pre(1, &req));
        peer.dl_block = true;
        ASSERT_EQ(0, kova_ipc_ss_download_set_status(1, SS_DL_START));
        // The call below waits for the download thread, and that thread waits for dl_block. A
        // second thread has to release it after 20 ms, or both would wait forever.
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            peer.dl_block = false;
        });
        ASSERT_EQ(0, kova_ipc_ss_download_set_status(1, how));  // joins the thread
        release.join();
        std::lock_guard<std::mutex> lk(peer.mu);
        EXPECT_LE(peer.dl_frames, 1);
        EXPECT_TRUE(peer.dl_status.empty()) << "no completion after " << how;
        EXPECT_TRUE(peer.dl_ended.empty()) << "a stop is the phone's own: not told up";
        peer.dl_frames = 0;
        peer.dl_bytes.clear();
    }
    // Stop and cancel also forget the chosen event, so a new start needs kova_ipc_ss_donwload_pre
    // again.
    EXPECT_EQ(-2, kova_ipc_ss_download_set_status(1, SS_DL_START)) << "cleared";

    // A failed send ends the task; the session server has told the peer.
    {
        std::lock_guard<std::mutex> lk(peer.mu);
        // Zero-based, so ten frames are accepted and the eleventh call fails, which is the count
        // waited for below.
        peer.dl_fail_at = 10;
    }
    ASSERT_EQ(0, kova_ipc_ss_donwload_pre(1, &req));
    ASSERT_EQ(0, kova_ipc_ss_download_set_status(1, SS_DL_START));
    ASSERT_TRUE(wait_for([&] { return peer.dl_frames == 11; }));
    ASSERT_TRUE(wait_for([&] { return !peer.dl_ended.empty(); })) << "a failed send ends the download";
    // Gives a sender that carried on after the failure time to show itself in dl_frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> lk(peer.mu);
        EXPECT_EQ(std::vector<uint32_t>{1}, peer.dl_ended);
        EXPECT_EQ(11, peer.dl_frames);
        EXPECT_TRUE(peer.dl_status.empty());
        peer.dl_fail_at = -1;
    }
    EXPECT_EQ(-2, kova_ipc_ss_download_set_status(12, SS_DL_START));
    EXPECT_EQ(-1, kova_ipc_ss_donwload_pre(1, nullptr));
    // Lies within the recorded event, but no event starts at this second, and a download is looked
    // up by the start.
    SsPbFragment none{0, kS0 + 7, 0};
    EXPECT_EQ(-1, kova_ipc_ss_donwload_pre(1, &none));
}

// An event recorded under another zone (or named by a device clock in local
// time) lies in the folder of another local date: it is still found.
TEST_F(SsPlayback, EventsInTheNeighbouringDayFolderAreFound) {
    ready();
    record(kT0, 25, 25);  // 22:13 UTC: the folder of the 14th, in UTC
    ASSERT_EQ(OPRT_OK, __get_time_zone("+08:00"));  // 06:13 on the 15th now
    SsPbFragment req{0, kS0, kS0 + 25};
    // Kept in a variable and checked only after the zone is back: a failing ASSERT returns at once
    // and would leave +08:00 set for later tests.
    const int pre = kova_ipc_ss_donwload_pre(0, &req);
    __get_time_zone("+00:00");
    ASSERT_EQ(0, pre);
    ASSERT_EQ(0, kova_ipc_ss_download_set_status(0, SS_DL_START));
    ASSERT_TRUE(wait_for([&] { return !peer.dl_status.empty(); }));
    std::lock_guard<std::mutex> lk(peer.mu);
    EXPECT_EQ((std::vector<int>{SS_DL_STATUS_COMPLETE}), peer.dl_status);
    EXPECT_TRUE(peer.dl_bytes == slices_bytes(day() + "/1700000000_0025"));
}

// What the phone does with a listed event: downloads it, and plays it from
// a time in it. The video frames' times of each come back.
class SsRoundTrip : public SsPlayback {
protected:
    // Feeds one video frame (no audio) to the recorder; its time is kept
    // as part of the event it is meant for.
    void frame(uint64_t ts, uint32_t type, std::vector<uint64_t> *into) {
        auto d = payload(type, ts);
        // Only frames the recorder accepted are noted, so the lists hold what should come back
        // from the card. A null list is for frames that are fed but belong to no event.
        if (kova_ss::test_put_frame(type, d.data(), static_cast<uint32_t>(d.size()), ts, ts * 1000) == 0 && into) {
            into->push_back(ts);
        }
    }
    // Video frame times of a download of the event starting at `start`.
    std::vector<uint64_t> download(uint32_t slot, uint32_t start) {
        // Clears what earlier transfers left, since the status and the bytes are checked as a
        // whole.
        peer.reset();
        SsPbFragment req{0, start, 0};
        EXPECT_EQ(0, kova_ipc_ss_donwload_pre(slot, &req)) << start;
        EXPECT_EQ(0, kova_ipc_ss_download_set_status(slot, SS_DL_START));
        EXPECT_TRUE(wait_for([&] { return !peer.dl_status.empty(); }));
        std::lock_guard<std::mutex> lk(peer.mu);
        EXPECT_EQ((std::vector<int>{SS_DL_STATUS_COMPLETE}), peer.dl_status);
        std::vector<uint64_t> ts;
        size_t off = 0;
        // Walks the bytes record by record: a 24-byte header, then as many data bytes as its size
        // field says.
        while (off + 24 <= peer.dl_bytes.size()) {
            MediaFrameHeader h;
            media_frame_header_decode(reinterpret_cast<const uint8_t *>(peer.dl_bytes.data()) + off, 24, &h);
            // substr shortens at the end of the string, so a cut record is not read past its end.
            // It shows up in the payload check and in the final offset instead.
            const std::string data = peer.dl_bytes.substr(off + 24, h.size);
            // The expected data follows from type and time alone, so each record can be checked
            // against its own header.
            EXPECT_TRUE(std::vector<uint8_t>(data.begin(), data.end()) == payload(h.type, h.ts_ms)) << h.ts_ms;
            if (h.type != MEDIA_FRAME_TYPE_AUDIO) ts.push_back(h.ts_ms);
            off += 24 + h.size;
        }
        EXPECT_EQ(off, peer.dl_bytes.size()) << "whole records";
        return ts;
    }
    // The first video frame played from `time` of an event of the day
    // listed on the same slot first, as the phone does.
    uint64_t first_played(uint32_t slot, const SsPbEvent &e, uint32_t time, int year, int month, int day) {
        // The listing sets the end time the slot will play to, so it is done before the seek and
        // on the same slot.
        SsPbDayList *list = nullptr;
        EXPECT_EQ(0, kova_ipc_pb_query_by_day(slot, year, month, day, &list));
        kova_ipc_pb_query_free_ts_arr(list);
        peer.reset();
        EXPECT_EQ(0, kova_ipc_ss_pb_start(slot, on_end, on_video, on_audio));
        SsPbFragment frag{0, e.start, e.end};
        EXPECT_EQ(0, kova_ipc_ss_pb_seek(slot, &frag, time)) << e.start;
        EXPECT_TRUE(wait_for([&] { return !peer.video.empty(); }));
        uint64_t first = 0;
        {
            std::lock_guard<std::mutex> lk(peer.mu);
            if (!peer.video.empty()) first = peer.video[0].second;
        }
        // The lock is already released here, so a callback still under way can take it and finish
        // while the slot is stopped.
        EXPECT_EQ(0, kova_ipc_ss_pb_stop(slot));
        return first;
    }
    std::vector<SsPbEvent> day_list(uint32_t year, uint32_t month, uint32_t day) {
        SsPbDayList *list = nullptr;
        std::vector<SsPbEvent> out;
        EXPECT_EQ(0, kova_ipc_pb_query_by_day(0, year, month, day, &list));
        if (!list) return out;
        // Copied out before the list is freed, so callers own plain values.
        out.assign(list->events, list->events + list->count);
        kova_ipc_pb_query_free_ts_arr(list);
        return out;
    }
};

// Two events that begin in the same second: one the clock going back a
// few seconds let start in the second of the one before, one started
// right after a zero-second event. Each gets a name of its own: the day
// list shows them apart, and a download or a seek of one returns that
// event, whole, and nothing of the other.
TEST_F(SsRoundTrip, EventsOfOneSecondAreListedApartAndComeBackWhole) {
    struct Fed {
        std::vector<uint64_t> first, second;
    };
    struct Case {
        const char *what;
        bool second_listed;  // the first one is shorter than a second
        std::function<void(Fed *)> record;
    } cases[] = {
        {"the clock goes back two and a half seconds", true,
         [&](Fed *fed) {
             kova_ipc_ss_set_write_mode(2);
             // 63 frames reach +2480 ms; the next one fed is at +20 ms. The second event therefore
             // starts in the same second kS0 as the first.
             for (uint32_t n = 0; n < 63; ++n) frame(kT0 + n * 40, n % 25 ? 0 : 1, &fed->first);
             // the same second again, frames 20 ms off the first event's
             for (uint32_t n = 0; n < 50; ++n) frame(kT0 + 20 + n * 40, n % 25 ? 0 : 1, &fed->second);
             kova_ipc_ss_set_write_mode(0);
             // The recorder acts on the mode change when a frame arrives. This one only closes the
             // event, so it is noted for neither.
             frame(kT0 + 20 + 50 * 40, 0, nullptr);
         }},
        {"an event starts in the second a zero-second one ended", true,
         [&](Fed *fed) {
             kova_ipc_ss_set_write_mode(1);
             ASSERT_EQ(0, kova_ipc_ss_start_event_by_type(1));
             uint32_t n = 0;
             // A key frame every 5 frames, or 200 ms, lets events begin and end well within one
             // second.
             for (; n < 5; ++n) frame(kT0 + n * 40, n % 5 ? 0 : 1, &fed->first);
             ASSERT_EQ(0, kova_ipc_ss_stop_event());
             frame(kT0 + n * 40, n % 5 ? 0 : 1, &fed->first);  // the event ends at this frame
             // Frames 6 to 9 fall between the two events and are not recorded in mode 1. The
             // second event begins with frame 10, at +400 ms, still in second kS0.
             for (++n; n < 10; ++n) frame(kT0 + n * 40, n % 5 ? 0 : 1, nullptr);
             ASSERT_EQ(0, kova_ipc_ss_start_event_by_type(2));
             for (; n < 80; ++n) frame(kT0 + n * 40, n % 5 ? 0 : 1, &fed->second);
             ASSERT_EQ(0, kova_ipc_ss_stop_event());
             frame(kT0 + n * 40, n % 5 ? 0 : 1, &fed->second);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root.host("/mnt/sdcard/DCIM"));
        ready(5);
        Fed fed;
        // An ASSERT inside the lambda leaves only the lambda, so the failure has to be picked up
        // here to stop the test.
        ASSERT_NO_FATAL_FAILURE(c.record(&fed));
        ASSERT_FALSE(fed.first.empty());
        ASSERT_FALSE(fed.second.empty());
        const auto list = day_list(2023, 11, 14);
        std::vector<uint32_t> starts;
        for (const auto &e : list) starts.push_back(e.start);
        std::sort(starts.begin(), starts.end());
        // In sorted order equal starts lie next to each other, so finding no equal pair means each
        // start names one event.
        EXPECT_TRUE(std::adjacent_find(starts.begin(), starts.end()) == starts.end()) << "one start, one event";
        // The second event is listed by its own start; the first by kS0
        // when it lasted a second or more.
        const SsPbEvent *second = nullptr;
        // The second event is the one not listed under kS0. A list of one entry is accepted as
        // well, because a first event of zero seconds may be left out.
        for (const auto &e : list)
            if (e.start != kS0 || list.size() == 1) second = &e;
        ASSERT_NE(nullptr, second);
        EXPECT_NE(kS0, second->start);
        // The complete list of times is compared. In the first case the two events lie 20 ms
        // apart, so a picture of the other one would be noticed.
        EXPECT_EQ(fed.second, download(3, second->start));
        EXPECT_EQ(fed.first, download(4, kS0));
        EXPECT_EQ(fed.second.front(), first_played(5, *second, second->start, 2023, 11, 14));
    }
}

// The day list, the month's marks, seek and download agree on the day of
// an event in the zone the station is in now, whatever zone it was
// recorded in, also on the days summer time begins and ends.
TEST_F(SsRoundTrip, EventsAreListedOnTheirDayInTheZoneOfNow) {
    struct Station {
        const char *zone;
        sum_zone_t summer;  // {0, 0}: none
    };
    const Station utc{"+00:00", {0, 0}};
    const Station east{"+08:00", {0, 0}};
    // Start and end of summer time as UTC seconds; the end is the last second that still belongs
    // to it, one before the change.
    const Station west_us{"-05:00", {1678604400u, 1699163999u}};  // summer time 2023
    const Station central_eu{"+01:00", {1679792400u, 1698541199u}};
    struct Ev {
        // Most events lie close to a local midnight, where a wrong offset changes the date.
        // 1679869800 is 22:30 UTC on 26 March: with summer time, at +02:00, it is 00:30 on the
        // 27th, but without it 23:30 on the 26th.
        uint32_t utc;
        int year, month, day;  // the local date in the zone of the query
    };
    struct Row {
        const char *what;
        Station recorded, viewed;
        std::vector<Ev> events;
    } rows[] = {
        {"22:13 UTC, then +08:00", utc, east, {{kS0, 2023, 11, 15}}},
        {"03:00 UTC at +08:00, then -05:00", east, west_us, {{1700017200u, 2023, 11, 14}}},
        {"+01:00 across the start of summer time, then -05:00 in summer time", central_eu, west_us,
         {{1679787000u, 2023, 3, 25}, {1679869800u, 2023, 3, 26}}},
        {"UTC, then +01:00 across the start of summer time", utc, central_eu,
         {{1679787000u, 2023, 3, 26}, {1679869800u, 2023, 3, 27}}},
        {"UTC, then +01:00 across the end of summer time", utc, central_eu,
         {{1698532200u, 2023, 10, 29}, {1698622200u, 2023, 10, 30}}},
    };
    auto set_station = [](const Station &s) {
        ASSERT_EQ(OPRT_OK, __get_time_zone(s.zone));
        // An end of 0 marks a station without summer time. The empty table must be set too, or the
        // one of the previous station would stay in force.
        uni_set_sum_zone_tbl(s.summer.end ? &s.summer : nullptr, s.summer.end ? 1 : 0);
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all(root.host("/mnt/sdcard/DCIM"));
        ASSERT_NO_FATAL_FAILURE(set_station(r.recorded));
        ready();
        std::vector<std::vector<uint64_t>> fed(r.events.size());
        for (size_t i = 0; i < r.events.size(); ++i) {
            kova_ipc_ss_set_write_mode(2);
            const uint64_t t0 = uint64_t{r.events[i].utc} * 1000;
            uint32_t n = 0;
            // Twelve seconds of pictures with a key frame each second. n lives on after the loop
            // so that the closing frame continues at exactly +12 s.
            for (; n < 12 * 25; ++n) frame(t0 + n * 40, n % 25 ? 0 : 1, &fed[i]);
            kova_ipc_ss_set_write_mode(0);
            frame(t0 + n * 40, 0, nullptr);
        }
        // From here on the zone is the viewer's, while the folders on the card were named in the
        // recorder's zone.
        ASSERT_NO_FATAL_FAILURE(set_station(r.viewed));
        for (size_t i = 0; i < r.events.size(); ++i) {
            const Ev &e = r.events[i];
            SCOPED_TRACE(e.utc);
            uint32_t bits = 0;
            ASSERT_EQ(0, kova_ipc_pb_query_by_month(e.year, e.month, &bits));
            EXPECT_TRUE(bits & (1u << e.day)) << "marked on its day, bits " << bits;
            // Listed on its day, and on neither day beside it.
            const SsPbEvent *found = nullptr;
            const auto list = day_list(e.year, e.month, e.day);
            for (const auto &l : list)
                if (l.start == e.utc) found = &l;
            ASSERT_NE(nullptr, found);
            EXPECT_EQ(e.utc + 12, found->end);
            // Together with k this covers up to two days on either side of the event's UTC date.
            // The right local date is skipped, and on every other one the event must be missing.
            for (int shift : {-1, 1}) {
                const time_t noon = static_cast<time_t>(e.utc) + shift * 86400;
                struct tm d {};
                gmtime_r(&noon, &d);  // the UTC date is at most a day from the local one
                for (int k = -1; k <= 1; ++k) {
                    // Adding whole days to a time and converting back also gets the change of
                    // month right.
                    time_t other = timegm(&d) + k * 86400;
                    struct tm o {};
                    gmtime_r(&other, &o);
                    if (o.tm_year + 1900 == e.year && o.tm_mon + 1 == e.month && o.tm_mday == e.day) continue;
                    for (const auto &l : day_list(o.tm_year + 1900, o.tm_mon + 1, o.tm_mday))
                        EXPECT_NE(e.utc, l.start) << "listed on " << o.tm_mon + 1 << "/" << o.tm_mday;
                }
            }
            EXPECT_EQ(fed[i], download(1, e.utc));
            // from the last key frame before the time asked for
            EXPECT_EQ(uint64_t{e.utc} * 1000 + 4000, first_played(2, *found, e.utc + 5, e.year, e.month, e.day));
        }
        // Every marked day lists something.
        for (const Ev &e : r.events) {
            uint32_t bits = 0;
            // The opposite check to the one above: a mark left on the folder's old date would
            // point to a day whose list is empty.
            kova_ipc_pb_query_by_month(e.year, e.month, &bits);
            for (int d = 1; d <= 31; ++d) {
                if (bits & (1u << d)) {
                    EXPECT_FALSE(day_list(e.year, e.month, d).empty()) << e.month << "/" << d;
                }
            }
        }
        kova_ss::test_reset();
    }
    // Summer time table and zone are process-wide, so both are put back for the tests that follow.
    uni_set_sum_zone_tbl(nullptr, 0);
    __get_time_zone("+00:00");
}

TEST_F(SsPlayback, DownloadOfAVanishedEventFails) {
    ready();
    record(kT0, 25, 25);
    SsPbFragment req{0, kS0, kS0 + 25};
    ASSERT_EQ(0, kova_ipc_ss_donwload_pre(2, &req));
    // Removed between choosing and starting. The start still returns 0, and the failure is found
    // during the transfer and told through the status and the end callback.
    fs::remove_all(day() + "/1700000000_0025");
    ASSERT_EQ(0, kova_ipc_ss_download_set_status(2, SS_DL_START));
    ASSERT_TRUE(wait_for([&] { return !peer.dl_status.empty() && !peer.dl_ended.empty(); }));
    std::lock_guard<std::mutex> lk(peer.mu);
    EXPECT_EQ((std::vector<int>{SS_DL_STATUS_FAILED}), peer.dl_status);
    EXPECT_EQ(std::vector<uint32_t>{2}, peer.dl_ended);
}

// Corrupt slices: playback and download end cleanly with what is whole.
void write_records(const std::string &path, uint64_t ts, int n, const std::string &tail, uint32_t type_override = 99) {
    // Writes n whole records 40 ms apart with a key frame every 25, then the tail as raw bytes. A
    // type_override of 99 means none.
    std::string s;
    for (int i = 0; i < n; ++i, ts += 40) {
        uint32_t type = type_override != 99 ? type_override : (i % 25 == 0 ? 1 : 0);
        // The header may carry a type that does not exist, but the data is always made for a known
        // one, falling back to 0.
        auto d = payload(type == 1 || type == 0 || type == 3 ? type : 0, ts);
        MediaFrameHeader h{type, static_cast<uint32_t>(d.size()), ts, ts * 1000};
        uint8_t b[24];
        media_frame_header_encode(&h, b);
        s.append(reinterpret_cast<char *>(b), 24);
        s.append(d.begin(), d.end());
    }
    std::ofstream(path, std::ios::binary) << s + tail;
}

TEST_F(SsPlayback, CorruptSlicesEndCleanly) {
    ready();
    // The length is given because the text holds zero bytes; without it the string would end after
    // the first byte.
    const std::string head_ffff("\x01\x00\x00\x00\xff\xff\xff\xff", 8);
    struct Case {
        const char *what;
        std::function<void(const std::string &dir)> make;
    } cases[] = {
        {"torn tail", [&](const std::string &d) { write_records(d + "/0000.media", kT0, 30, std::string(40, '\x01')); }},
        {"size 0xFFFFFFFF", [&](const std::string &d) {
             write_records(d + "/0000.media", kT0, 10, head_ffff + std::string(100, 'z'));
         }},
        {"bad types", [&](const std::string &d) {
             // Five good frames, then a second slice of 600 records that are well formed except
             // for their type 7, so the reader has to get past a long run of them.
             write_records(d + "/0000.media", kT0, 5, "");
             write_records(d + "/0010.media", kT0 + 10000, 600, "", 7);
         }},
        {"bad .info", [&](const std::string &d) {
             write_records(d + "/0000.media", kT0, 30, "");
             std::ofstream(d + "/.info") << "{\"codec\":\"x\"";
         }},
        {"empty slice", [&](const std::string &d) { std::ofstream(d + "/0000.media") << ""; }},
    };
    int slot = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root.host("/mnt/sdcard/DCIM"));
        const std::string dir = day() + "/1700000000_0020";
        fs::create_directories(dir);
        // As long as a proper name, 15 characters, but with the underscore one place too far
        // right, so a check of the length alone would let it in. The day list below must hold one
        // event.
        fs::create_directories(day() + "/17000000000_002");  // an odd name beside it
        c.make(dir);
        peer.reset();
        ASSERT_EQ(0, kova_ipc_ss_pb_start(slot, on_end, on_video, on_audio));
        SsPbFragment frag{0, kS0, kS0 + 20};
        // A seek may refuse such an event, as there may be nothing to play. If it accepts,
        // playback has to come to an end by itself.
        if (kova_ipc_ss_pb_seek(slot, &frag, kS0) == 0) {
            ASSERT_TRUE(wait_for([&] { return !peer.fragment_ends.empty() || peer.end_calls > 0; }));
            std::lock_guard<std::mutex> lk(peer.mu);
            // No case writes more than 30 whole frames of a known type, so a higher count would
            // mean damaged records were passed on.
            EXPECT_LE(peer.video.size(), 30u);
        }
        EXPECT_EQ(0, kova_ipc_ss_pb_stop(slot));
        SsPbFragment req{0, kS0, kS0 + 20};
        ASSERT_EQ(0, kova_ipc_ss_donwload_pre(slot, &req));
        ASSERT_EQ(0, kova_ipc_ss_download_set_status(slot, SS_DL_START));
        // Complete and failed are both accepted; what matters is that the transfer ends and says
        // so.
        ASSERT_TRUE(wait_for([&] { return !peer.dl_status.empty(); }));
        SsPbDayList *list = nullptr;
        ASSERT_EQ(0, kova_ipc_pb_query_by_day(slot, 2023, 11, 14, &list));
        EXPECT_EQ(1u, list->count);
        kova_ipc_pb_query_free_ts_arr(list);
        // Each case uses the next slot, wrapping at the number of slots, so cases do not depend on
        // one slot's leftovers.
        slot = (slot + 1) % SS_PB_SLOTS;
    }
}

}  // namespace
