// The video profile tables and the encoder channel attributes they lead to.
#include "app_video_internal.h"

#include <cstring>

namespace video {

// enabled, held, VPE channel, VPE port, encoder channel, codec, Mbit/s,
// width, height, crop x, y, width, height, bind type.
VencChannelRow VencChannelConfig[kVencRows] = {
    {1, 0, 0, 0, 0, kCodecH264, 2.0f, 1280, 720, 0, 0, 0, 0, kBindTypeFrame},
    {1, 0, 0, 1, 1, kCodecH264, 2.0f, 640, 360, 0, 0, 0, 0, kBindTypeFrame},
    {1, 0, 0, 2, 2, kCodecJpeg, 10.0f, 1024, 600, 0, 0, 0, 0, kBindTypeFrame},
};

namespace {

// Indexed by the rate code. ProfileFromCodes checks the code against kRateCodeCount before it
// reads an entry.
constexpr uint8_t kRateTable[kRateCodeCount] = {5, 10, 15, 20, 25};

// Record size by quality code; none for other codes.
Size quality_size(uint8_t quality_code) {
    switch (quality_code) {
    case 0: return {640, 480};
    case 1: return {1280, 720};
    case 2: return {1920, 1080};
    // The empty size is a marker, not an error: ProfileFromCodes replaces it with the sensor size.
    default: return {};
    }
}

}  // namespace

// Turns the three requested codes into sizes and a rate. On false, *out is left unwritten, so the
// caller may read it only after true. Codes 4, 2, 4 with type 1 give a 1920x1080 sensor, a
// 1920x1080 record size and 25 fps.
bool ProfileFromCodes(uint8_t frame_size_code, uint8_t quality_code, uint8_t rate_code, uint32_t type,
                      Profile *out) {
    Size record = quality_size(quality_code);
    Size sensor;
    const Size vga{640, 480};
    switch (frame_size_code) {
    case 0:
    case 3:
        sensor = {1280, 720};
        // Quality code 2 asks for 1920x1080, more than this 1280x720 sensor mode delivers, so the
        // record size is held to the sensor's.
        if (quality_code == 2) record = {1280, 720};
        break;
    // The 288 and 240 line modes record at 640x480 whatever the quality code says.
    case 1: sensor = {960, 288}; record = vga; break;
    case 2: sensor = {960, 240}; record = vga; break;
    case 4: sensor = {1920, 1080}; break;
    case 5: sensor = {1920, 288}; record = vga; break;
    case 6: sensor = {1920, 240}; record = vga; break;
    default: return false;
    }
    // Reached with an empty size only for size codes 0, 3 and 4: size code 4 with quality code 3
    // records at 1920x1080.
    if (record.w == 0 || record.h == 0) record = sensor;
    out->sensor = sensor;
    out->record = record;
    // The indoor unit's three rate bits reach 7 while the table has five
    // entries: the codes past it run at the full rate rather than read
    // beyond the table.
    uint8_t rate = rate_code < kRateCodeCount ? kRateTable[rate_code] : kFullRate;
    // Type 0 ignores the rate code altogether.
    out->fps = type != 0 ? rate : kFullRate;
    return true;
}

// Tells the modes apart by height alone: 288 and 240 give 50. BuildPipeline uses the result as the
// source rate when it binds the capture port to the processing channel.
uint32_t VifRate(uint16_t sensor_h) { return (sensor_h == 1080 || sensor_h == 720) ? 25 : 50; }

VifCapture VifCaptureFor(Size sensor, uint32_t vif_rate) {
    VifCapture c;
    if (vif_rate == 50) {
        // The half-height modes carry 20 columns of blanking on the left and
        // 6 on the right.
        c.x = 20;
        // 960 columns become 934 and 1920 become 1894. The destination has the same size as the
        // capture window, so nothing is scaled here.
        c.w = static_cast<uint16_t>(sensor.w - 26);
        c.dst_w = c.w;
    } else {
        c.w = sensor.w;
        c.dst_w = sensor.w;
    }
    c.y = 0;
    c.h = sensor.h;
    c.dst_h = sensor.h;
    return c;
}

// Type 0 keeps the table sizes. Type 1 gives the main row the record size, while the 640x360 row
// keeps its own. Any other type puts both H.264 rows at 1280x720. The JPEG row stays at 1024x600
// throughout.
Size ChannelSize(const VencChannelRow &row, int index, uint32_t type, Size record) {
    if (type == 0 || row.codec == kCodecJpeg || (index != kMainRow && type == 1)) return {row.width, row.height};
    if (type == 1) return record;
    return {1280, 720};
}

// Words that a branch does not set stay zero from the memset.
MI_VENC_ChnAttr ChannelAttr(const VencChannelRow &row, Size size, uint32_t fps) {
    MI_VENC_ChnAttr a;
    std::memset(&a, 0, sizeof a);
    uint32_t *w = a.au32Word;
    switch (row.codec) {
    case kCodecH264:
        w[MI_VENC_ATTR_CODEC] = kCodecH264;
        w[MI_VENC_ATTR_MAX_WIDTH] = w[MI_VENC_ATTR_PIC_WIDTH] = size.w;
        w[MI_VENC_ATTR_MAX_HEIGHT] = w[MI_VENC_ATTR_PIC_HEIGHT] = size.h;
        w[MI_VENC_ATTR_BY_FRAME] = 1;
        w[MI_VENC_ATTR_AFTER_PIC_HEIGHT] = 2;
        // The width alone picks the rate control. ProfileFromCodes yields only the record widths
        // 640, 1280 and 1920, so a new width there or in the channel table needs a branch here
        // too.
        if (size.w == 1920 || size.w == 640) {
            w[MI_VENC_ATTR_RC_MODE] = MI_VENC_RC_H264_VBR;
            // A group as long as the frame rate means one key frame a second, at 5 fps as at 25.
            w[MI_VENC_ATTR_RC_GOP] = fps;
            w[MI_VENC_ATTR_RC_STAT_TIME] = 0;
            w[MI_VENC_ATTR_RC_FPS_NUM] = fps;
            w[MI_VENC_ATTR_RC_FPS_DEN] = 1;
            w[MI_VENC_ATTR_RC_BIT_RATE] = size.w == 1920 ? 2048 : 512;
            w[MI_VENC_ATTR_RC_VBR_MAX_QP] = 36;
            w[MI_VENC_ATTR_RC_VBR_MIN_QP] = 12;
        } else if (size.w == 1280) {
            w[MI_VENC_ATTR_RC_MODE] = MI_VENC_RC_H264_FIXQP;
            w[MI_VENC_ATTR_RC_FIXQP_GOP] = fps;
            w[MI_VENC_ATTR_RC_FIXQP_FPS_NUM] = fps;
            w[MI_VENC_ATTR_RC_FIXQP_FPS_DEN] = 1;
            w[MI_VENC_ATTR_RC_FIXQP_I_QP] = 25;
            w[MI_VENC_ATTR_RC_FIXQP_P_QP] = 30;
        }
        break;
    case kCodecH265:
        w[MI_VENC_ATTR_CODEC] = kCodecH265;
        w[MI_VENC_ATTR_MAX_WIDTH] = w[MI_VENC_ATTR_PIC_WIDTH] = size.w;
        w[MI_VENC_ATTR_MAX_HEIGHT] = w[MI_VENC_ATTR_PIC_HEIGHT] = size.h;
        w[MI_VENC_ATTR_BY_FRAME] = 1;
        w[MI_VENC_ATTR_RC_MODE] = MI_VENC_RC_H265_CBR;
        w[MI_VENC_ATTR_RC_GOP] = 30;
        w[MI_VENC_ATTR_RC_STAT_TIME] = 0;
        w[MI_VENC_ATTR_RC_FPS_NUM] = 30;
        w[MI_VENC_ATTR_RC_FPS_DEN] = 1;
        w[MI_VENC_ATTR_RC_BIT_RATE] = static_cast<uint32_t>(row.bitrate_mbps * 1024.0f * 1024.0f);
        w[MI_VENC_ATTR_RC_CBR_FLUCTUATION] = 0;
        break;
    case kCodecJpeg:
        w[MI_VENC_ATTR_CODEC] = kCodecJpeg;
        w[MI_VENC_ATTR_JPEG_MAX_WIDTH] = w[MI_VENC_ATTR_JPEG_PIC_WIDTH] = size.w;
        w[MI_VENC_ATTR_JPEG_MAX_HEIGHT] = w[MI_VENC_ATTR_JPEG_PIC_HEIGHT] = size.h;
        w[MI_VENC_ATTR_JPEG_BUF_SIZE] = kJpegBufferSize;
        w[MI_VENC_ATTR_JPEG_BY_FRAME] = 1;
        w[MI_VENC_ATTR_RC_MODE] = MI_VENC_RC_JPEG_FIXQP;
        w[MI_VENC_ATTR_RC_JPEG_FPS_NUM] = fps;
        w[MI_VENC_ATTR_RC_JPEG_FPS_DEN] = 1;
        // StartVencChannel reads this word back and hands it to the JPEG parameters; its own
        // default of 60 applies only when the word is 0.
        w[MI_VENC_ATTR_RC_JPEG_QUALITY] = 80;
        break;
    default: break;
    }
    return a;
}

}  // namespace video
