// The stored black key frames that stand in for real video while nobody
// watches, while the encoders are silent and while the pipeline is rebuilt.
#include "app_device_state.h"
#include "app_log.h"
#include "app_video_internal.h"
#include "board/board.h"
#include "media_feed.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace video {

namespace {

constexpr size_t kBlackFrameMax = 1024;
const char kBlackFramePath[2][32] = {"/customer/res/black_720P.h264", "/customer/res/black_360P.h264"};

// Read once: the feed appends them up to 50 times a second.
std::mutex g_black_mu;
std::vector<uint8_t> g_black_frame[2];

}  // namespace

void LoadBlackFrames() {
    for (int ch = 0; ch < 2; ++ch) {
        std::vector<uint8_t> buf(kBlackFrameMax);
        size_t n = 0;
        // Read-only: /customer may be mounted read-only.
        if (FILE *f = board_fopen(kBlackFramePath[ch], "rb")) {
            n = std::fread(buf.data(), 1, buf.size(), f);
            std::fclose(f);
        } else {
            APP_ERR("no black frame %s", kBlackFramePath[ch]);
        }
        buf.resize(n);
        std::lock_guard<std::mutex> lk(g_black_mu);
        g_black_frame[ch].swap(buf);
    }
}

size_t BlackFrameSize(uint32_t channel) {
    if (channel > 1) return 0;
    std::lock_guard<std::mutex> lk(g_black_mu);
    return g_black_frame[channel].size();
}

}  // namespace video

extern "C" void PutBlackFrame(uint32_t channel) {
    if (channel > 1 || !IsDeviceOnline()) return;
    uint8_t buf[video::kBlackFrameMax];
    size_t n;
    {
        std::lock_guard<std::mutex> lk(video::g_black_mu);
        n = video::g_black_frame[channel].size();
        if (n) std::memcpy(buf, video::g_black_frame[channel].data(), n);
    }
    if (n == 0) return;
    const uint64_t now = video::FrameWallUs(channel, 0);
    MediaFrame f{MEDIA_FRAME_TYPE_I, buf, static_cast<uint32_t>(n), now, now};
    if (PutStandInFrameToRingBuffer(channel, &f) == 0) video::CountBlackFrame(channel);
}
