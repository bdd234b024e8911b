// The lock icon in the encoded video: main and sub frames from the ring
// buffer, decoded by ffmpeg, show the icon's white frame at its place and
// the scene where the icon is red; still so after a rebuild of the path.
#include "app_device_state.h"
#include "app_osd.h"
#include "app_time_task.h"
#include "app_video_internal.h"
#include "board/board_simdev.h"
#include "kova_ring_buffer.h"
#include "media_feed.h"
#include "test_board.h"
#include "../app_video/video_test_fixture.h"
#include "test_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using video_test::wait_until;

// What a fresh reader of the channel gets: real frames from a key frame on,
// at least n of them (bounded by time).
std::string read_stream(uint32_t channel, uint32_t user, size_t n, const std::string &black) {
    std::string out;
    size_t got = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got < n && std::chrono::steady_clock::now() < end) {
        RingBufferNode *f = kova_ipc_ring_buffer_get_video_frame(channel, user, 0);
        if (!f) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        std::string bytes(reinterpret_cast<char *>(f->data), f->size);
        if (bytes == black) continue;
        if (got == 0 && f->type != MEDIA_FRAME_TYPE_I) continue;
        out += bytes;
        ++got;
    }
    return out;
}

struct Rgb {
    int r, g, b;
};

// The last picture of an H.264 stream, decoded by ffmpeg to RGB.
std::vector<uint8_t> last_picture(const std::string &dir, const std::string &h264, int w, int h) {
    const std::string in = dir + "/s.h264", out = dir + "/s.rgb";
    std::ofstream(in, std::ios::binary) << h264;
    std::string cmd = "ffmpeg -nostdin -v error -y -f h264 -i " + in + " -f rawvideo -pix_fmt rgb24 " + out;
    if (std::system(cmd.c_str()) != 0) return {};
    const std::vector<uint8_t> all = kova_test::read_bytes(out);
    const size_t frame = static_cast<size_t>(w) * h * 3;
    if (all.size() < frame || all.size() % frame) return {};
    return std::vector<uint8_t>(all.end() - frame, all.end());
}

// The mean colour of a 3 x 3 block (blocks soften edges).
Rgb at(const std::vector<uint8_t> &pic, int w, int x, int y) {
    Rgb c{0, 0, 0};
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const uint8_t *p = &pic[(static_cast<size_t>(y + dy) * w + (x + dx)) * 3];
            c.r += p[0];
            c.g += p[1];
            c.b += p[2];
        }
    return {c.r / 9, c.g / 9, c.b / 9};
}

bool white(Rgb c) { return c.r > 200 && c.g > 200 && c.b > 200; }
bool red(Rgb c) { return c.r > 150 && c.g < 90 && c.b < 90; }

class OsdVideo : public video_test::SmallVideoTest {
protected:
    void TearDown() override {
        HideBitmapItem(OSD_ITEM_LOCK);
        stop_video();
        OsdDeinit();
        board_simdev_reset();
    }
    // The main (320 x 180) and sub (160 x 96) pictures show the lock: its
    // white frame at (40, 20) and (20, 10), the scene inside it. A reader
    // starts at the oldest key frame the ring holds, which may come before
    // the overlay reached the encoder: later pictures are read until they
    // show it, within a bound.
    void expect_lock_in_video(uint32_t user) {
        const std::string black = root_.read("/customer/res/black_720P.h264");
        const std::string black_sub = root_.read("/customer/res/black_360P.h264");
        struct Path {
            uint32_t channel;
            int w, h, x, y, size, border;
            const std::string &black;
        } paths[] = {{0, 320, 180, 40, 20, 100, 10, black}, {1, 160, 96, 20, 10, 50, 5, black_sub}};
        for (const Path &p : paths) {
            std::string faults;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            do {
                faults = lock_faults(p.channel, user + p.channel, p.w, p.h, p.x, p.y, p.size, p.border, p.black);
            } while (!faults.empty() && std::chrono::steady_clock::now() < end);
            EXPECT_EQ("", faults);
        }
    }
    // What the newest of a dozen pictures read from the channel gets wrong
    // about the lock; empty when it shows it.
    std::string lock_faults(uint32_t channel, uint32_t user, int w, int h, int x, int y, int size, int border,
                            const std::string &black) {
        std::string stream = read_stream(channel, user, 12, black);
        if (stream.empty()) return "channel " + std::to_string(channel) + ": no pictures";
        std::vector<uint8_t> pic = last_picture(root_.dir(), stream, w, h);
        if (pic.empty()) return "ffmpeg could not decode channel " + std::to_string(channel);
        std::string faults;
        auto where = [&](int px, int py, Rgb c) {
            return "channel " + std::to_string(channel) + " at " + std::to_string(px) + "," + std::to_string(py) +
                   ": " + std::to_string(c.r) + " " + std::to_string(c.g) + " " + std::to_string(c.b) + "\n";
        };
        const int mid = border / 2;
        // The frame: left, top and right edges, and the bar.
        for (auto xy : {std::pair<int, int>{x + mid, y + size / 3},
                        {x + size / 3, y + mid},
                        {x + size - 1 - mid, y + size / 4},
                        {x + size / 4, y + size / 2}}) {
            Rgb c = at(pic, w, xy.first, xy.second);
            if (!white(c)) faults += "not white: " + where(xy.first, xy.second, c);
        }
        // Red in the file is transparent: the scene, never red.
        for (auto xy : {std::pair<int, int>{x + size / 4, y + size / 4},
                        {x + 3 * size / 4, y + 3 * size / 4}}) {
            Rgb c = at(pic, w, xy.first, xy.second);
            if (red(c)) faults += "red: " + where(xy.first, xy.second, c);
        }
        return faults;
    }
};

TEST_F(OsdVideo, LockShowsInMainAndSubAndSurvivesARestart) {
    ASSERT_EQ(0, SysInit());
    ASSERT_EQ(0, SetVideoDynamicsInfo(0));
    video::g_profile.sensor_w.store(320);
    video::g_profile.sensor_h.store(180);
    VideoRestart();
    g_device_online.store(1);
    DeviceState.live_flag.store(1);
    ASSERT_EQ(0, ShowBitmapItem(OSD_ITEM_LOCK, 0, 0));
    ASSERT_TRUE(wait_until([] { return video::FeedCountsNow().real[0] >= 5; }, 10000));
    expect_lock_in_video(3);

    VideoRestart();
    EXPECT_EQ(1, OsdItemShown(OSD_ITEM_LOCK));
    const uint64_t before = video::FeedCountsNow().real[0];
    ASSERT_TRUE(wait_until([before] { return video::FeedCountsNow().real[0] >= before + 5; }, 10000));
    expect_lock_in_video(6);
}

}  // namespace
