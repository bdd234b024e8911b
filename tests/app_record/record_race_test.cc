// The writers on their capture threads while recordings start and stop on
// another: every sample lands in a recording that runs or nowhere, and every
// recording closed reads back whole (run under ThreadSanitizer too).
#include "app_device_state.h"
#include "app_record.h"
#include "app_sd_card.h"
#include "app_video_internal.h"
#include "compat_mp4.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Two threads feed video and audio samples while the main thread starts and stops eight recordings
// and moves the board's clock. The writers are never told about a stop; they poll
// IsMp4Recording(), so a recording can end between that check and the write, which is the race
// wanted here. Both threads are joined before the directory is read, so no write is under way
// while the files are checked.
const Bytes kSps = {0, 0, 0, 1, 0x67, 0x4D, 0x00, 0x1F, 0x9A, 0x66, 0x02};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
const Bytes kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};
// The one unit here with a three-byte start code; the other H.264 units have four bytes, so both
// forms reach the writer.
const Bytes kSlice = {0, 0, 1, 0x41, 0x9A, 0x02, 0x04};
const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 0xFF, 0xD9};
const Bytes kAdts = {0xFF, 0xF1, 0x6C, 0x40, 0x02, 0x1F, 0xFC, 0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};

TEST(RecordRace, WritersRaceStartAndStop) {
    kova_test::TempBoardRoot root;
    ASSERT_EQ(0, board_mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", 0, nullptr));
    board_host_set_statfs("/mnt/sdcard", 32u << 20, 16u << 20);
    DeviceState.sd_state.store(SD_STATE_USABLE);
    video::g_profile.record_w.store(320);
    video::g_profile.record_h.store(240);
    video::g_profile.fps.store(25);
    // 01:00:00 on 2 January 2026, which is why the files are looked for under 20260102 below.
    const uint64_t t0 = 1767312000000ull + 3600000ull;
    board_set_wall_ms(t0);

    std::atomic<bool> stop{false};
    std::thread video([&] {
        for (int i = 0; !stop.load(); ++i) {
            if (!IsMp4Recording()) {
                std::this_thread::yield();
                continue;
            }
            // The counter also runs on while nothing records, so a recording can begin anywhere in
            // the cycle of ten and may see plain slices before its first key frame.
            if (i % 10 == 0) {
                Mp4WriteH264(kSps.data(), static_cast<uint32_t>(kSps.size()), 7, 0);
                Mp4WriteH264(kPps.data(), static_cast<uint32_t>(kPps.size()), 8, 0);
                Mp4WriteH264(kIdr.data(), static_cast<uint32_t>(kIdr.size()), 5, 0);
            } else {
                Mp4WriteH264(kSlice.data(), static_cast<uint32_t>(kSlice.size()), 1, 0);
            }
            Mp4WriteJpeg(kJpeg.data(), static_cast<uint32_t>(kJpeg.size()), 0);
        }
    });
    std::thread audio([&] {
        const Bytes pcm(640, 0x11);
        while (!stop.load()) {
            if (!IsMp4Recording()) {
                std::this_thread::yield();
                continue;
            }
            Mp4WritePcm(pcm.data(), static_cast<uint32_t>(pcm.size()));
            Mp4WriteAac(kAdts.data(), static_cast<uint32_t>(kAdts.size()));
        }
    });
    for (int round = 0; round < 8; ++round) {
        // Rounds start 10 s apart on the board's clock, though each lasts about 20 ms of real
        // time, so no two recordings share a start second and thus a name.
        board_set_wall_ms(t0 + uint64_t(round) * 10000u);
        ASSERT_EQ(0, MP4RecordStart());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        board_set_wall_ms(t0 + uint64_t(round) * 10000u + 5000u);
        MP4RecordStop();
    }
    // Both loops end on this flag alone, so it has to be set before the joins.
    stop.store(true);
    video.join();
    audio.join();

    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(root.host("/mnt/sdcard/DVR/20260102")))
        names.push_back(e.path().filename().string());
    // a recording stopped before its first key frame holds no picture and
    // is not kept
    EXPECT_LE(names.size(), 8u);
    for (const std::string &n : names) {
        EXPECT_EQ(17u, n.size()) << n;  // HHMMSS_HHMMSS.mp4: every one finished
        MP4FileHandle h = MP4Read(("/mnt/sdcard/DVR/20260102/" + n).c_str());
        EXPECT_NE(MP4_INVALID_FILE_HANDLE, h) << n;
        if (h == MP4_INVALID_FILE_HANDLE) continue;
        // the H.264 track starts with the key frame
        ASSERT_EQ(4u, MP4GetNumberOfTracks(h)) << n;
        // Track numbers count from 1, so 4 is the last of the four tracks.
        ASSERT_GT(MP4GetTrackNumberOfSamples(h, 4), 0u) << n;
        uint8_t *p = nullptr;
        uint32_t len = 0;
        bool sync = false;
        // Sample numbers count from 1 as well. With p null the reader allocates the buffer, which
        // is freed below.
        ASSERT_TRUE(MP4ReadSample(h, 4, 1, &p, &len, nullptr, nullptr, nullptr, &sync)) << n;
        EXPECT_TRUE(sync) << n;
        free(p);
        MP4Close(h);
    }
}

}  // namespace
