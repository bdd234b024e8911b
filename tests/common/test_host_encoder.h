// The host board's H.264 encoder (the simulated encoder channel behind the
// media interface, drawing the sensor scene) run on the simulated devices'
// manual clock: as many seconds of its real stream as a test asks for, as
// fast as it encodes. Link kova_mi and kova_board.
#ifndef KOVA_TEST_HOST_ENCODER_H
#define KOVA_TEST_HOST_ENCODER_H

#include "board/board_simdev.h"
#include "mi_venc.h"

#include <poll.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace kova_test {

// One encoded frame: its access unit and whether it is a key frame.
struct EncodedFrame {
    bool key = false;
    std::string bytes;
};

struct HostEncoderSetup {
    uint32_t width = 640, height = 360, fps = 25, gop = 25, kbps = 2048;
    // What the sensor sees: a y4m file it plays in a loop (host path), or
    // the board's drawn scene when empty.
    std::string y4m;
};

// A busy scene as a y4m file at the given size (a second, looped by the
// sensor): moving detail under sensor noise that changes every frame, as
// foliage in the wind at dusk gives a camera; what makes an encoder use its
// whole rate. False when ffmpeg fails.
inline bool make_busy_scene(const std::string &path, uint32_t w, uint32_t h) {
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                            std::to_string(h) +
                            ":rate=25 -vf noise=alls=30:allf=t -frames:v 25 -pix_fmt yuv420p " + path;
    return std::system(cmd.c_str()) == 0;
}

// Encodes seconds of the scene on encoder channel 0 (after a reset of the
// simulated devices); empty when a step fails.
inline std::vector<EncodedFrame> host_encoder_stream(const HostEncoderSetup &s, uint32_t seconds) {
    std::vector<EncodedFrame> out;
    if (!s.y4m.empty()) setenv("KOVA_SIMDEV_VIDEO", s.y4m.c_str(), 1);
    board_simdev_reset();
    unsetenv("KOVA_SIMDEV_VIDEO");
    if (board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL) != 0) return out;
    MI_VENC_ChnAttr a{};
    a.au32Word[MI_VENC_ATTR_CODEC] = MI_VENC_CODEC_H264;
    a.au32Word[MI_VENC_ATTR_MAX_WIDTH] = a.au32Word[MI_VENC_ATTR_PIC_WIDTH] = s.width;
    a.au32Word[MI_VENC_ATTR_MAX_HEIGHT] = a.au32Word[MI_VENC_ATTR_PIC_HEIGHT] = s.height;
    a.au32Word[MI_VENC_ATTR_BY_FRAME] = 1;
    a.au32Word[MI_VENC_ATTR_AFTER_PIC_HEIGHT] = 2;
    a.au32Word[MI_VENC_ATTR_RC_MODE] = MI_VENC_RC_H264_VBR;
    a.au32Word[MI_VENC_ATTR_RC_GOP] = s.gop;
    a.au32Word[MI_VENC_ATTR_RC_FPS_NUM] = s.fps;
    a.au32Word[MI_VENC_ATTR_RC_FPS_DEN] = 1;
    a.au32Word[MI_VENC_ATTR_RC_BIT_RATE] = s.kbps;
    if (MI_VENC_CreateChn(0, &a) != MI_SUCCESS || MI_VENC_StartRecvFrames(0) != MI_SUCCESS) return out;
    const int fd = MI_VENC_GetFd(0);
    const uint32_t step_ms = 1000 / s.fps;
    bool ok = fd >= 0;
    for (uint32_t i = 0; ok && i < seconds * s.fps; ++i) {
        board_simdev_advance_ms(step_ms);
        pollfd p{fd, POLLIN, 0};
        MI_VENC_ChnStat st{};
        ok = poll(&p, 1, 5000) == 1 && MI_VENC_QueryChnStat(0, &st) == MI_SUCCESS &&
             st.au32Word[MI_VENC_STAT_PACKS_READY] > 0;
        if (!ok) break;
        MI_VENC_Pack packs[16] = {};
        MI_VENC_Stream str{};
        str.pstPack = packs;
        str.u32PackCount = st.au32Word[MI_VENC_STAT_PACKS_READY] < 16 ? st.au32Word[MI_VENC_STAT_PACKS_READY] : 16;
        ok = MI_VENC_GetStream(0, &str, 40) == MI_SUCCESS;
        if (!ok) break;
        EncodedFrame f;
        f.key = packs[0].u32DataType == 5;
        for (MI_U32 k = 0; k < str.u32PackCount; ++k) {
            f.bytes.append(reinterpret_cast<const char *>(packs[k].pu8Addr), packs[k].u32Len);
            if (packs[k].bFrameEnd & 1) break;
        }
        MI_VENC_ReleaseStream(0, &str);
        out.push_back(std::move(f));
    }
    MI_VENC_StopRecvFrames(0);
    MI_VENC_DestroyChn(0);
    board_simdev_reset();
    // left on the manual clock: a real-time clock thread would go on
    // reading the board clock, which the test may replace or end
    board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL);
    if (!ok) out.clear();
    return out;
}

// The stream's rate in bit/s at fps frames a second.
inline uint64_t stream_bits_per_second(const std::vector<EncodedFrame> &v, uint32_t fps) {
    if (v.empty()) return 0;
    uint64_t bytes = 0;
    for (const EncodedFrame &f : v) bytes += f.bytes.size();
    return bytes * 8 * fps / v.size();
}

// The station's recording profile (640 x 360 here, 25 frames a second, a
// key frame a second, 2048 kbit/s) over a busy scene made in dir: seconds
// of the encoder's stream, which uses its whole rate.
inline std::vector<EncodedFrame> busy_recording_stream(const std::string &dir, uint32_t seconds,
                                                       HostEncoderSetup *used = nullptr) {
    HostEncoderSetup s;
    s.y4m = dir + "/busy.y4m";
    if (used) *used = s;
    if (!make_busy_scene(s.y4m, s.width, s.height)) return {};
    return host_encoder_stream(s, seconds);
}

}  // namespace kova_test

#endif  // KOVA_TEST_HOST_ENCODER_H
