// Host board: the simulated sensor's picture (a synthetic scene or a Y4M
// file) and the blending of overlay bitmaps into it.
#include "simdev_video.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace simdev {

// Makes and transforms the planar 4:2:0 pictures of the simulated sensor. A frame comes either
// from draw_scene(), which paints moving bars, a bouncing box, a frame counter and a clock or a
// flat grey card, or from a Y4M file held in memory. scale_crop() then resamples a part of one
// picture into another, and blend_argb4444() lays an overlay bitmap on top. Drawing and resampling
// take the target's size as given, so resize() has to come first; it rounds both sides down to
// even numbers, which gives each chroma sample a full 2x2 block of pixels.
void Picture::resize(int width, int height) {
    // A picture of the same size keeps its pixels: every drawer writes all
    // of them, and a frame need not fill megabytes first.
    if (w == (width & ~1) && h == (height & ~1) && y.size() == static_cast<size_t>(w) * h) return;
    w = width & ~1;
    h = height & ~1;
    y.assign(static_cast<size_t>(w) * h, 16);
    u.assign(static_cast<size_t>(w / 2) * (h / 2), 128);
    v.assign(static_cast<size_t>(w / 2) * (h / 2), 128);
}

namespace {

// 5x7 glyphs, one row per byte (bit 4 is the left column): 0-9 and ':'.
const uint8_t kGlyphs[11][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00},
};

// RGB to limited-range BT.601 YUV.
void rgb_to_yuv(int r, int g, int b, uint8_t &y, uint8_t &u, uint8_t &v) {
    // Integer arithmetic with coefficients scaled by 256, where the added 128 rounds. White (255,
    // 255, 255) gives 56228 / 256 = 219, plus 16 is 235; black gives 16. For equal r, g and b the
    // chroma coefficients cancel out, so greys land on 128.
    y = static_cast<uint8_t>(std::clamp((66 * r + 129 * g + 25 * b + 128) / 256 + 16, 0, 255));
    u = static_cast<uint8_t>(std::clamp((-38 * r - 74 * g + 112 * b + 128) / 256 + 128, 0, 255));
    v = static_cast<uint8_t>(std::clamp((112 * r - 94 * g - 18 * b + 128) / 256 + 128, 0, 255));
}

void fill_rect(Picture &p, int x0, int y0, int w, int h, uint8_t yy, uint8_t uu, uint8_t vv) {
    // The far edges are taken before the near ones are clamped, so that a rectangle hanging over
    // the left or top edge is cut and not shifted: x0 = -10 with w = 30 fills columns 0 to 19.
    int x1 = std::min(p.w, x0 + w), y1 = std::min(p.h, y0 + h);
    x0 = std::max(0, x0);
    y0 = std::max(0, y0);
    for (int yi = y0; yi < y1; ++yi) {
        std::memset(&p.y[static_cast<size_t>(yi) * p.w + x0], yy, static_cast<size_t>(std::max(0, x1 - x0)));
    }
    // Chroma edges round outwards so that each touched pixel gets the colour. Columns 3 and 4 (x0
    // = 3, x1 = 5) fill chroma columns 1 and 2, which also tints the neighbouring columns 2 and 5.
    const int cx0 = x0 / 2, cx1 = std::min((x1 + 1) / 2, p.w / 2);
    if (cx1 <= cx0) return;
    for (int yi = y0 / 2; yi < (y1 + 1) / 2 && yi < p.h / 2; ++yi) {
        const size_t at = static_cast<size_t>(yi) * (p.w / 2) + cx0;
        std::memset(&p.u[at], uu, static_cast<size_t>(cx1 - cx0));
        std::memset(&p.v[at], vv, static_cast<size_t>(cx1 - cx0));
    }
}

void draw_text(Picture &p, const char *text, int x, int y, int scale) {
    for (const char *c = text; *c; ++c) {
        // A character other than a digit or colon draws nothing but still takes up its cell.
        int g = *c == ':' ? 10 : (*c >= '0' && *c <= '9' ? *c - '0' : -1);
        if (g >= 0) {
            for (int row = 0; row < 7; ++row)
                for (int col = 0; col < 5; ++col)
                    if (kGlyphs[g][row] & (0x10 >> col))
                        fill_rect(p, x + col * scale, y + row * scale, scale, scale, 235, 128, 128);
        }
        // A cell is six units wide: five glyph columns and one blank.
        x += 6 * scale;
    }
}

// The code value a drawn code value takes under a linear gain (1024 = 1x).
int exposed(int code, uint64_t gain) {
    // Unit gain skips the trip through floating point, so the drawn levels come out exactly. Other
    // gains act on linear light: 2048 takes code 160 to 218, not to 320.
    if (gain == 1024) return code;
    return static_cast<int>(std::lround(code_of_linear(linear_of_code(code) * static_cast<double>(gain) / 1024.0)));
}

}  // namespace

// The sRGB curve with both sides on a 0 to 255 scale: code 160 is about 89.6 in linear light.
// Input is clamped first, so pow() gets no negative base.
double linear_of_code(double code) {
    const double v = std::clamp(code, 0.0, 255.0) / 255.0;
    return 255.0 * (v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
}

// The inverse of linear_of_code(). Clamping makes light beyond full scale saturate at code 255.
double code_of_linear(double linear) {
    const double v = std::clamp(linear, 0.0, 255.0) / 255.0;
    return 255.0 * (v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
}

// Later parts cover earlier ones: bars first, then the box, then the dark strip and the text on
// it. The picture depends only on its size, the frame number, the time of day and the tuning, so
// equal arguments give equal pixels.
void draw_scene(Picture &pic, uint64_t frame, uint32_t sod, const SceneTuning &t) {
    if (t.grey >= 0) {
        // A uniform grey card fills the view: no bars, box or text. Under
        // a white balance that does not match the light it takes a cast.
        const double lin = std::min(t.grey, 255);
        const auto channel = [&](uint32_t gain) {
            return static_cast<int>(std::lround(code_of_linear(lin * gain / 1024.0)));
        };
        uint8_t yy, uu, vv;
        rgb_to_yuv(channel(t.r_gain), channel(1024), channel(t.b_gain), yy, uu, vv);
        fill_rect(pic, 0, 0, pic.w, pic.h, yy, uu, vv);
        return;
    }
    // The bars' levels make the scene's mean light an 18 % grey (47 of 255
    // linear, the level an exposure aims for), so that a settled exposure
    // shows them as drawn.
    constexpr int kHi = 160, kLo = 16;
    static const int kBars[8][3] = {{kHi, kHi, kHi}, {kHi, kHi, kLo}, {kLo, kHi, kHi}, {kLo, kHi, kLo},
                                    {kHi, kLo, kHi}, {kHi, kLo, kLo}, {kLo, kLo, kHi}, {40, 40, 40}};
    // At least 2, so the divisions by bar_w below hold even for a tiny picture.
    int bar_w = std::max(2, pic.w / 8);
    int shift = static_cast<int>((frame * 4) % static_cast<uint64_t>(pic.w ? pic.w : 1));
    // Bars from the left edge to the right one: every pixel is drawn.
    for (int b = 0; b * bar_w - shift % bar_w < pic.w; ++b) {
        // Only the shift within one bar moves the pattern, so the first bar starts at or left of
        // the edge. At 1920 wide bar_w is 240; in frame 10 the shift is 40, the bars start at -40,
        // 200 and so on, and a ninth bar, reusing the first colour, fills the columns from 1880.
        const int *c = kBars[b % 8];
        // Exposure scales the light, white balance the red and blue.
        int r = exposed(c[0], uint64_t{t.luma_gain} * t.r_gain / 1024);
        int g = exposed(c[1], t.luma_gain);
        // Both gains have 1024 as unity, so dividing once by 1024 brings their product back to
        // that scale; it is formed in 64 bits so that large gains do not overflow.
        int bl = exposed(c[2], uint64_t{t.luma_gain} * t.b_gain / 1024);
        uint8_t yy, uu, vv;
        rgb_to_yuv(r, g, bl, yy, uu, vv);
        fill_rect(pic, b * bar_w - shift % bar_w, 0, bar_w, pic.h, yy, uu, vv);
    }
    int box = std::max(4, pic.h / 8) & ~1;
    int span_x = std::max(1, pic.w - box), span_y = std::max(1, pic.h - box);
    // The position is a phase over twice the span, folded back in its second half, which makes the
    // box bounce between the edges. With a span of 100, frame 25 has phase 150 and the box is at
    // 50 on its way back.
    int bx = static_cast<int>((frame * 6) % static_cast<uint64_t>(2 * span_x));
    int by = static_cast<int>((frame * 4) % static_cast<uint64_t>(2 * span_y));
    if (bx > span_x) bx = 2 * span_x - bx;
    if (by > span_y) by = 2 * span_y - by;
    // Even coordinates and an even box size keep the luma and chroma edges of the box in the same
    // place.
    fill_rect(pic, bx & ~1, by & ~1, box, box, 128, 128, 128);
    int scale = std::max(1, pic.h / 120);
    char text[40];
    std::snprintf(text, sizeof text, "%06llu", static_cast<unsigned long long>(frame % 1000000));
    // The strip wipes the moving bars from under the text. It is nine units high, for seven glyph
    // rows and a unit of margin above and below.
    fill_rect(pic, 0, 0, 6 * scale * 18 + 2 * scale, 9 * scale, 16, 128, 128);
    draw_text(pic, text, scale, scale, scale);
    // sod counts seconds since midnight: 3661 prints as 01:01:01.
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", sod / 3600 % 24, sod / 60 % 60, sod % 60);
    // Eight cells along: six for the frame number and two left blank.
    draw_text(pic, text, scale + 6 * scale * 8, scale, scale);
}

bool Y4mSource::open(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream os;
    os << f.rdbuf();
    std::string s = os.str();
    size_t eol = s.find('\n');
    if (s.compare(0, 10, "YUV4MPEG2 ") != 0 || eol == std::string::npos) return false;
    std::istringstream hdr(s.substr(10, eol - 10));
    std::string tok;
    while (hdr >> tok) {
        if (tok[0] == 'W') w_ = std::atoi(tok.c_str() + 1);
        if (tok[0] == 'H') h_ = std::atoi(tok.c_str() + 1);
        // Only the prefix is compared, so C420jpeg passes and C422 is refused. A header without a
        // C tag is accepted as 4:2:0.
        if (tok[0] == 'C' && tok.compare(0, 4, "C420") != 0) return false;
    }
    if (w_ <= 0 || h_ <= 0 || w_ > 8192 || h_ > 8192) return false;
    // A full luma plane and two quarter-size chroma planes: 640x480 takes 460800 bytes.
    frame_size_ = static_cast<size_t>(w_) * h_ * 3 / 2;
    data_.assign(s.begin(), s.end());
    first_frame_ = eol + 1;
    next_ = first_frame_;
    path_ = path;
    return true;
}

bool Y4mSource::read(Picture &pic) {
    // The second attempt runs after rewinding to the first frame, which makes the file loop. If no
    // complete frame is found there either, the result is false and the picture is untouched.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The frame's header line is looked for in the next 64 bytes only, and eol counts from
        // next_, not from the start of the data.
        size_t eol = next_ < data_.size() ? std::string(data_.begin() + static_cast<long>(next_),
                                                        data_.begin() + static_cast<long>(std::min(data_.size(), next_ + 64)))
                                                .find('\n')
                                          : std::string::npos;
        if (eol != std::string::npos && next_ + eol + 1 + frame_size_ <= data_.size()) {
            const uint8_t *f = data_.data() + next_ + eol + 1;
            next_ += eol + 1 + frame_size_;
            const uint8_t *fy = f, *fu = f + static_cast<size_t>(w_) * h_, *fv = fu + static_cast<size_t>(w_ / 2) * (h_ / 2);
            // Nearest-neighbour scaling to the size the picture already has: with a 480-line file
            // and a 1080-line picture, row 540 reads file row 240.
            for (int y = 0; y < pic.h; ++y)
                for (int x = 0; x < pic.w; ++x)
                    pic.y[static_cast<size_t>(y) * pic.w + x] = fy[static_cast<size_t>(y * h_ / pic.h) * w_ + x * w_ / pic.w];
            for (int y = 0; y < pic.h / 2; ++y)
                for (int x = 0; x < pic.w / 2; ++x) {
                    size_t si = static_cast<size_t>(y * (h_ / 2) / (pic.h / 2)) * (w_ / 2) + x * (w_ / 2) / (pic.w / 2);
                    pic.u[static_cast<size_t>(y) * (pic.w / 2) + x] = fu[si];
                    pic.v[static_cast<size_t>(y) * (pic.w / 2) + x] = fv[si];
                }
            return true;
        }
        next_ = first_frame_;  // loop
    }
    return false;
}

// Nearest-neighbour sampling without clipping: the crop rectangle must lie inside the source, and
// dst must have its size already. With cx = 100, cw = 640 and a target 320 wide, target column 10
// reads source column 120.
void scale_crop(const Picture &src, int cx, int cy, int cw, int ch, Picture &dst) {
    // Every row reads the same source columns: they are worked out once a
    // call, not once a pixel.
    thread_local std::vector<uint32_t> cols;
    cols.resize(static_cast<size_t>(dst.w));
    for (int x = 0; x < dst.w; ++x) cols[static_cast<size_t>(x)] = static_cast<uint32_t>(cx + x * cw / dst.w);
    for (int y = 0; y < dst.h; ++y) {
        const uint8_t *row = &src.y[static_cast<size_t>(cy + y * ch / dst.h) * src.w];
        uint8_t *out = &dst.y[static_cast<size_t>(y) * dst.w];
        for (int x = 0; x < dst.w; ++x) out[x] = row[cols[static_cast<size_t>(x)]];
    }
    const int half = dst.w / 2;
    // The luma rows are finished, so the table is refilled with chroma columns, where offsets and
    // widths are halved.
    for (int x = 0; x < half; ++x) cols[static_cast<size_t>(x)] = static_cast<uint32_t>((cx / 2) + x * (cw / 2) / half);
    for (int y = 0; y < dst.h / 2; ++y) {
        const size_t srow = static_cast<size_t>((cy / 2) + y * (ch / 2) / (dst.h / 2)) * (src.w / 2);
        const uint8_t *su = &src.u[srow], *sv = &src.v[srow];
        uint8_t *du = &dst.u[static_cast<size_t>(y) * half], *dv = &dst.v[static_cast<size_t>(y) * half];
        for (int x = 0; x < half; ++x) {
            const uint32_t c = cols[static_cast<size_t>(x)];
            du[x] = su[c];
            dv[x] = sv[c];
        }
    }
}

void blend_argb4444(Picture &pic, const uint8_t *px, int w, int h, int x0, int y0) {
    for (int yy = 0; yy < h; ++yy) {
        int py = y0 + yy;
        if (py < 0 || py >= pic.h) continue;
        for (int xx = 0; xx < w; ++xx) {
            int pxx = x0 + xx;
            if (pxx < 0 || pxx >= pic.w) continue;
            // Each pixel is two bytes, low byte first, with alpha in the top four bits.
            uint16_t c = static_cast<uint16_t>(px[2 * (static_cast<size_t>(yy) * w + xx)] |
                                               px[2 * (static_cast<size_t>(yy) * w + xx) + 1] << 8);
            int a = (c >> 12) & 0xF;
            if (a == 0) continue;
            // Multiplying by 17 spreads four bits over the full range: 15 becomes 255 and 0 stays
            // 0.
            int r = ((c >> 8) & 0xF) * 17, g = ((c >> 4) & 0xF) * 17, b = (c & 0xF) * 17;
            uint8_t sy, su, sv;
            rgb_to_yuv(r, g, b, sy, su, sv);
            uint8_t &dy = pic.y[static_cast<size_t>(py) * pic.w + pxx];
            // Alpha runs from 0 to 15, so 15 replaces the pixel entirely. At alpha 5, white (235)
            // over black (16) gives (1175 + 160) / 15 = 89.
            dy = static_cast<uint8_t>((sy * a + dy * (15 - a)) / 15);
            // Four pixels share a chroma sample, so only the one at even picture coordinates
            // blends it; otherwise it would be mixed up to four times. Overlay pixels at odd
            // positions change luma only.
            if ((py & 1) == 0 && (pxx & 1) == 0) {
                size_t ci = static_cast<size_t>(py / 2) * (pic.w / 2) + pxx / 2;
                pic.u[ci] = static_cast<uint8_t>((su * a + pic.u[ci] * (15 - a)) / 15);
                pic.v[ci] = static_cast<uint8_t>((sv * a + pic.v[ci] * (15 - a)) / 15);
            }
        }
    }
}

}  // namespace simdev
