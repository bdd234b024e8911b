// Host board: the simulated sensor's picture, overlay blending and the
// libavcodec encoders behind the simulated video encoder.
#ifndef SIMDEV_VIDEO_H
#define SIMDEV_VIDEO_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "simdev_core.h"

namespace simdev {

// A planar YUV 4:2:0 picture (even width and height).
struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> y, u, v;
    void resize(int width, int height);
};

// Scene settings the image-processing side changes: exposure gain and
// white-balance gains in 1/1024 (1024 = as drawn). grey >= 0 draws a
// uniform grey of that level instead of the scene.
struct SceneTuning {
    uint32_t luma_gain = 1024;
    uint32_t r_gain = 1024, b_gain = 1024;
    int grey = -1;
};

// The display curve between the sensor's linear light and the picture's
// code values (0..255): the sRGB transfer function. The drawn scene's code
// values are what the picture shows under the exposure that renders it as
// drawn; the sensor measures their linear light.
double linear_of_code(double code);
double code_of_linear(double linear);

// Draws the synthetic scene for frame n at wall time t (seconds of the
// day): moving colour bars, a moving box, the frame counter and the time
// in a built-in digit font. Exposure and white balance scale the linear
// light of the drawn colours; the picture shows it through the display
// curve. A grey card's level is its linear light.
void draw_scene(Picture &pic, uint64_t frame, uint32_t seconds_of_day, const SceneTuning &tuning);

// A Y4M source played instead of the scene (KOVA_SIMDEV_VIDEO=file.y4m),
// scaled to the picture by nearest neighbour and looped.
class Y4mSource {
public:
    bool open(const std::string &path);
    bool read(Picture &pic);

private:
    std::string path_;
    std::vector<uint8_t> data_;
    size_t first_frame_ = 0, frame_size_ = 0, next_ = 0;
    int w_ = 0, h_ = 0;
};

// Blends an ARGB4444 bitmap at (x, y) into the picture.
void blend_argb4444(Picture &pic, const uint8_t *pixels, int w, int h, int x, int y);

// One encoder channel on libavcodec.
class Encoder {
public:
    Encoder();
    ~Encoder();
    // codec 2 H.264, 3 H.265, 4 JPEG.
    bool open(int codec, int w, int h, int fps, int gop, int kbps, int quality);
    // Encodes one picture; out receives one access unit in Annex-B with
    // four-byte start codes (parameter sets on every IDR, no SEI), or a JPEG.
    bool encode(const Picture &pic, bool force_key, int64_t index, std::vector<uint8_t> &out, bool &key);
    int codec() const { return codec_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int codec_ = 0;
};

// Regions attached to a video-processing output port, blended into a
// picture (the region module's state).
void regions_blend(Core &core, uint32_t vpe_chn, uint32_t vpe_port, Picture &pic);
// The picture of a video-processing channel (its maximum size) and the
// crop of one of its ports; false when the channel has no size.
bool vpe_geometry(Core &core, uint32_t chn, uint32_t port, int &sensor_w, int &sensor_h, int &cx, int &cy, int &cw,
                  int &ch);
// Nearest-neighbour scale of a crop of src into dst (dst keeps its size).
void scale_crop(const Picture &src, int cx, int cy, int cw, int ch, Picture &dst);
// A new sensor frame: the ISP statistics describe a fresh picture.
void vpe_isp_new_frame(Core &core);
// Video-processing channels started (bit n: channel n).
uint32_t vpe_started_mask(Core &core);
// The sensor's frames per second (25 or 30).
uint32_t vpe_sensor_fps(Core &core);
// The scene tuning the video-processing module keeps from ISP API calls.
SceneTuning scene_tuning(Core &core);

}  // namespace simdev

#endif
