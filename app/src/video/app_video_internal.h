// Inside the video path: the profile tables, the encoder channel rows, the
// shared profile state and what the tests and tools look at.
#ifndef APP_VIDEO_INTERNAL_H
#define APP_VIDEO_INTERNAL_H

#include "app_nal_units.h"
#include "app_video.h"
#include "mi_venc.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace video {

// ---- Profile tables (pure) -------------------------------------------------

struct Size {
    uint16_t w = 0, h = 0;
};

struct Profile {
    Size sensor;
    Size record;
    uint8_t fps = 25;
};

constexpr uint8_t kRateCodeCount = 5;
constexpr uint8_t kFullRate = 25;

// The profile the codes give; false when the frame-size code names no
// sensor size (nothing is applied then). Rate codes beyond the table give
// the full rate.
bool ProfileFromCodes(uint8_t frame_size_code, uint8_t quality_code, uint8_t rate_code, uint32_t type,
                      Profile *out);

// Video input: 25 frames per second for 1080 and 720 lines, else 50.
uint32_t VifRate(uint16_t sensor_h);

struct VifCapture {
    uint16_t x = 0, y = 0, w = 0, h = 0, dst_w = 0, dst_h = 0;
};
// The capture rectangle and destination size for the sensor and rate.
VifCapture VifCaptureFor(Size sensor, uint32_t vif_rate);

// ---- Encoder channel rows ---------------------------------------------------

enum : uint32_t { kCodecH264 = 2, kCodecH265 = 3, kCodecJpeg = 4 };

struct VencChannelRow {
    uint32_t enabled;
    uint32_t held;
    uint32_t vpe_chn;
    uint32_t vpe_port;
    uint32_t venc_chn;
    uint32_t codec;
    float bitrate_mbps;  // read for H.265 only
    uint16_t width, height;
    uint16_t crop_x, crop_y, crop_w, crop_h;
    uint32_t bind_type;
};

constexpr int kVencRows = 3;
constexpr int kMainRow = 0;
constexpr uint32_t kBindTypeFrame = 1;
constexpr uint32_t kBindTypeRealtime = 4;
constexpr uint32_t kBindTypeHwRing = 16;
constexpr uint32_t kJpegBufferSize = 0x180000;

extern VencChannelRow VencChannelConfig[kVencRows];

// The size a row is encoded at under the profile type and record size.
Size ChannelSize(const VencChannelRow &row, int index, uint32_t type, Size record);

// The encoder channel attribute for a row at a size and frame rate.
MI_VENC_ChnAttr ChannelAttr(const VencChannelRow &row, Size size, uint32_t fps);

// ---- Shared state ----------------------------------------------------------

// Written by SysInit and SetVideoDynamicsInfo, read by the pipeline set-up
// and the encoder thread.
struct ProfileState {
    std::atomic<uint16_t> sensor_w{0}, sensor_h{0};
    std::atomic<uint16_t> record_w{0}, record_h{0};
    std::atomic<uint8_t> fps{kFullRate};
    std::atomic<uint32_t> type{0};
    std::atomic<uint8_t> run{0};
    std::atomic<uint8_t> rebuild{0};
};
extern ProfileState g_profile;

// Capture slots: A automatic pictures, B the picture store.
constexpr int kCaptureSlots = 2;
constexpr size_t kCapturePathMax = 128;
// A slot's last request: idle (none yet), waiting, done or failed.
enum : int { kCaptureIdle = 0, kCaptureWaiting = 1, kCaptureDone = 2, kCaptureFailed = -1 };
bool CaptureSlotPending(int slot);
// Forgets the slot's last outcome (back to idle).
void CaptureSlotClear(int slot);
std::string CaptureSlotPath(int slot);
void CaptureSlotSetPath(int slot, const char *path);

// ---- Encoder thread ----------------------------------------------------------

// Frames the encoder thread has appended to ring-buffer channels 0 and 1
// since start: real encoder frames and black key frames; and the real
// predicted frames it held back because a black key frame went before them.
struct FeedCounts {
    uint64_t real[2];
    uint64_t black[2];
    uint64_t held[2];
};
FeedCounts FeedCountsNow();
// Counts one black key frame appended to channel 0 or 1: the channel's next
// real frame in the ring buffer is a key frame.
void CountBlackFrame(uint32_t channel);
// The time a frame of channel 0 or 1 enters the ring buffer with (wall-clock
// microseconds): when the camera took it, by the encoder's stamp pts_us on
// the monotonic clock (0: none, the time now); per channel at least a
// millisecond after the previous frame's, unless the clock was set back.
uint64_t FrameWallUs(uint32_t channel, uint64_t pts_us);

// True when a real frame of channel 0 or 1 goes into the ring buffer now:
// while the card or the cloud records from it; else online, a live viewer,
// and the live start delay not counting down.
bool RealFramesWanted();

// Starts the encoder thread (SysInit does); false when it cannot start.
bool StartEncoderThread();
// Ends the encoder thread and waits for it (tests and tools).
void StopEncoderThread();

// Media-interface calls made on encoder channels while the pipeline was
// torn down (always 0 unless the hand-shake is broken).
uint64_t EncoderCallsDuringRebuild();

// Loads the two black key frames (at most 1024 bytes each); SysInit does.
void LoadBlackFrames();
// Bytes of the loaded black frame of a channel (0 when none).
size_t BlackFrameSize(uint32_t channel);

// Encoder channels are touched by the encoder thread and by the pipeline
// set-up and tear-down; these serialise the two (held around each).
void LockEncoders();
void UnlockEncoders();
// Set while the encoders are torn down; an encoder call made then counts.
bool EncodersDown();

}  // namespace video

#endif
