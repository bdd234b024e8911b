// An SD event recorded for the playback and download tests: ffmpeg makes a
// moving H.264 picture (an access unit delimiter in front of every frame),
// the stream is cut into access units and recorded by SD storage as one
// event from kStart, with 640 bytes of audio after each frame.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/board.h"
#include "kova_stream_storage.h"
#include "ss_test_hooks.h"
#include "ss_test_util.h"

namespace pb_test {

constexpr uint64_t kStartMs = 1700000000000ull;  // 2023-11-14 22:13:20 UTC
constexpr uint32_t kStart = 1700000000u;

struct SdEvent {
    std::string es;  // the Annex-B stream recorded
    size_t frames = 0;
};

// Records `secs` seconds at 25 fps. false when ffmpeg or SD storage failed.
inline bool record_sd_event(const std::string &scratch, uint32_t secs, SdEvent *ev) {
    const std::string h264 = scratch + "/sd_src.h264";
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t " + std::to_string(secs) +
                            " -c:v libx264 -preset ultrafast -g 25 -bf 0 -x264-params aud=1 -f h264 " + h264;
    if (std::system(cmd.c_str()) != 0) return false;
    ev->es = ss_test::read_file(h264);
    const std::string &es = ev->es;
    std::vector<std::pair<size_t, bool>> aus;  // offset, key frame
    for (size_t i = 0; i + 4 < es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            const int type = es[i + 3] & 0x1F;
            const size_t start = i > 0 && es[i - 1] == 0 ? i - 1 : i;
            if (type == 9) aus.emplace_back(start, false);
            if (type == 5 && !aus.empty()) aus.back().second = true;
        }
    }
    if (aus.size() < 25) return false;
    board_mkdirs("/mnt/sdcard", 0755);
    kova_ss::set_dp110_sink([](int) {});
    StreamMediaInfo info = ss_test::media_info(25, 25);
    if (kova_ss::test_ready("/mnt/sdcard", &info, 500) != 0) return false;
    kova_ipc_ss_set_write_mode(2);
    uint64_t ts = kStartMs;
    for (size_t n = 0; n < aus.size(); ++n, ts += 40) {
        if (n + 1 == aus.size()) kova_ipc_ss_set_write_mode(0);
        const size_t end = n + 1 < aus.size() ? aus[n + 1].first : es.size();
        const uint32_t type = aus[n].second ? MEDIA_FRAME_TYPE_I : MEDIA_FRAME_TYPE_P;
        kova_ss::test_put_frame(type, reinterpret_cast<const uint8_t *>(es.data()) + aus[n].first,
                                static_cast<uint32_t>(end - aus[n].first), ts, ts * 1000);
        auto au = ss_test::payload(MEDIA_FRAME_TYPE_AUDIO, ts + 20);
        kova_ss::test_put_frame(MEDIA_FRAME_TYPE_AUDIO, au.data(), 640, ts + 20, (ts + 20) * 1000);
    }
    kova_ss::test_flush();
    ev->frames = aus.size();
    return true;
}

inline void end_sd() {
    kova_ipc_ss_pb_stop_all();
    kova_ss::test_reset();
    kova_ss::set_dp110_sink(nullptr);
}

}  // namespace pb_test
