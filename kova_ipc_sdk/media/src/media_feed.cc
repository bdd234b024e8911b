// The application's media description and ring-buffer feed. These lines are
// the application's console messages, printed as they are.
#include "media_feed.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "kova_ring_buffer.h"
#include "uni_time.h"

StreamMediaInfo g_stream_media_info;

namespace {
// Set only once every enabled channel has been created, so a failed InitRingBuffer can be
// repeated.
std::atomic<bool> g_ring_buffer_inited{false};

void set_video_defaults(StreamMediaInfo &info, uint32_t ch, uint32_t bitrate, uint32_t width, uint32_t height) {
    info.channel_enable[ch] = 1;
    info.video_fps[ch] = 25;
    info.video_gop[ch] = 25;
    info.video_bitrate[ch] = bitrate;
    info.video_width[ch] = width;
    info.video_height[ch] = height;
    info.video_freq[ch] = 90000;
    info.video_codec[ch] = MEDIA_VIDEO_CODEC_H264;
}
}  // namespace

extern "C" void InitMediaInfo(void) {
    StreamMediaInfo &info = g_stream_media_info;
    // Must precede the setters: they fill only their own channels, and the zeroes leave all the
    // others disabled.
    std::memset(&info, 0, sizeof(info));
    set_video_defaults(info, MEDIA_CHANNEL_MAIN_VIDEO, 1024, 1280, 720);
    set_video_defaults(info, MEDIA_CHANNEL_SUB_VIDEO, 512, 640, 360);
    const uint32_t a = MEDIA_CHANNEL_AUDIO;
    info.channel_enable[a] = 1;
    info.audio_codec[a] = MEDIA_AUDIO_CODEC_PCM;
    info.audio_fps[a] = 25;
    info.audio_sample[a] = 8000;
    info.audio_databits[a] = 16;
    // Mono is stored as 0 here, not as a count of 1.
    info.audio_channel[a] = 0;
}

// Call InitMediaInfo first. On the still zeroed description no channel is enabled, so this would
// create none, set the flag and return 0, and later calls would return early without creating any.
extern "C" int InitRingBuffer(void) {
    if (g_ring_buffer_inited.load()) {
        std::printf("Dbg:The Ring Buffer Is Already Inited\r");
        return 0;
    }
    const StreamMediaInfo &info = g_stream_media_info;
    for (uint32_t ch = 0; ch < MEDIA_CHANNEL_COUNT; ++ch) {
        std::printf("Dbg:init ring buffer Channel:%d Enable:%d\r\n", (int)ch, (int)info.channel_enable[ch]);
        if (info.channel_enable[ch] != 1) continue;
        uint32_t bitrate;
        uint32_t fps;
        if (ch >= MEDIA_FIRST_AUDIO_CHANNEL) {
            // PCM is uncompressed, so its rate is bits times samples: 16 * 8000 / 1024 = 125
            // kbit/s. Dividing first would truncate 8000 / 1024 to 7 and give 112.
            bitrate = info.audio_databits[ch] * info.audio_sample[ch] / 1024;
            fps = info.audio_fps[ch];
            std::printf("Dbg:audio_sample %d, audio_databits %d, audio_fps %d\r\n", (int)info.audio_sample[ch],
                        (int)info.audio_databits[ch], (int)fps);
        } else if (ch < MEDIA_VIDEO_CHANNEL_COUNT) {
            bitrate = info.video_bitrate[ch];
            fps = info.video_fps[ch];
            std::printf("Dbg:video_bitrate %d, video_fps %d\r\n", (int)bitrate, (int)fps);
        } else {
            // Channel 8 is neither video nor audio: it has no rate fields,
            // and the ring buffer refuses it.
            bitrate = 0;
            fps = 0;
            std::printf("Dbg:video_bitrate %d, video_fps %d\r\n", (int)bitrate, (int)fps);
        }
        int ret = kova_ipc_ring_buffer_init(ch, bitrate, fps, 0, nullptr);
        // Channels created before the failure are not undone here, and the flag stays clear, so
        // the next call runs the init for them again.
        if (ret != 0) {
            std::printf("Err:init ring buffer fails. %d %d\r\n", (int)ch, ret);
            return -3;
        }
        std::printf("Dbg:init ring buffer success. channel:%d\r\n", (int)ch);
    }
    g_ring_buffer_inited.store(true);
    return 0;
}

namespace {
// The frame's capture (its pts, the device's wall clock in microseconds) on
// the clock of the ring buffer's timestamps (UTC milliseconds); 0 for none.
uint64_t capture_ms(const MediaFrame &frame) {
    if (frame.pts == 0) return 0;
    // Microseconds become milliseconds, then the device offset is removed: a pts of
    // 1700000000000000 with an offset of 3600000 gives 1699996400000. The subtraction is signed,
    // so a pts smaller than the offset goes negative and ends as 0 instead of wrapping to a huge
    // time.
    const int64_t at = static_cast<int64_t>(frame.pts / 1000u) - uni_time_get_device_offset_ms();
    return at > 0 ? static_cast<uint64_t>(at) : 0;
}

// A stand-in is put as it is made: it takes the time of its append.
int put_frame(uint32_t channel, const MediaFrame *frame, uint32_t flags) {
    if (frame == nullptr) return -2;
    const uint64_t captured = (flags & RING_BUFFER_FRAME_STAND_IN) ? 0 : capture_ms(*frame);
    // The original pts goes along unchanged next to the converted time. frame->timestamp is not
    // passed on; it appears only in the error message below.
    int ret = kova_ipc_ring_buffer_append_captured(channel, frame->data, frame->size, frame->type, frame->pts, flags,
                                                   captured);
    if (ret != 0) {
        std::printf("Err:Put Frame Fail.%d Channel:%d type:%d size:%u pts:%llu ts:%llu\r\n", ret, (int)channel,
                    (int)frame->type, frame->size, (unsigned long long)frame->pts,
                    (unsigned long long)frame->timestamp);
    }
    return ret;
}
}  // namespace

extern "C" int PutFrameToRingBuffer(uint32_t channel, const MediaFrame *frame) { return put_frame(channel, frame, 0); }

extern "C" int PutStandInFrameToRingBuffer(uint32_t channel, const MediaFrame *frame) {
    return put_frame(channel, frame, RING_BUFFER_FRAME_STAND_IN);
}
