// Real media for the MP4 and AAC tests: H.264 from libx264 and JPEG from
// libavcodec's MJPEG encoder (through libavcodec, in-process), test tones,
// and small helpers to run the ffmpeg tools.
#ifndef COMPAT_TEST_MEDIA_H
#define COMPAT_TEST_MEDIA_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "test_process.h"

namespace compat_test {

using Bytes = std::vector<uint8_t>;

// One NAL unit as the device's encoder hands it over: a 4-byte start code,
// then the unit.
struct Nal {
    int type = 0;
    Bytes data;
};

// Splits Annex-B bytes at 3- and 4-byte start codes.
inline std::vector<Nal> split_annexb(const uint8_t *p, size_t n) {
    std::vector<size_t> starts;  // first byte of each unit
    for (size_t i = 0; i + 3 <= n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<Nal> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : n;
        while (k + 1 < starts.size() && end > starts[k] && p[end - 1] == 0) --end;  // 4-byte code's zero
        Nal u;
        u.type = p[starts[k]] & 0x1F;
        u.data = {0, 0, 0, 1};
        u.data.insert(u.data.end(), p + starts[k], p + end);
        out.push_back(std::move(u));
    }
    return out;
}

class VideoEncoder {
public:
    VideoEncoder(const char *name, AVPixelFormat fmt, int w, int h, int fps) {
        const AVCodec *codec = avcodec_find_encoder_by_name(name);
        if (!codec) return;
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->width = w;
        ctx_->height = h;
        ctx_->pix_fmt = fmt;
        ctx_->time_base = AVRational{1, fps};
        ctx_->framerate = AVRational{fps, 1};
        ctx_->gop_size = fps;
        ctx_->max_b_frames = 0;
        ctx_->thread_count = 1;  // one slice per picture, as the device's encoder
        if (std::string(name) == "libx264") {
            av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
            av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
        } else {
            ctx_->flags |= AV_CODEC_FLAG_QSCALE;
            ctx_->global_quality = FF_QP2LAMBDA * 5;
        }
        if (avcodec_open2(ctx_, codec, nullptr) < 0) avcodec_free_context(&ctx_);
        frame_ = av_frame_alloc();
        frame_->format = fmt;
        frame_->width = w;
        frame_->height = h;
        av_frame_get_buffer(frame_, 0);
        pkt_ = av_packet_alloc();
    }
    ~VideoEncoder() {
        avcodec_free_context(&ctx_);
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
    }
    bool ok() const { return ctx_ != nullptr; }

    // Encodes picture i of a moving pattern; returns the packets it gives.
    std::vector<Bytes> encode(int i) {
        av_frame_make_writable(frame_);
        for (int y = 0; y < frame_->height; ++y)
            for (int x = 0; x < frame_->width; ++x)
                frame_->data[0][y * frame_->linesize[0] + x] = static_cast<uint8_t>(x + y + 3 * i);
        for (int p = 1; p < 3; ++p)
            for (int y = 0; y < frame_->height / 2; ++y)
                for (int x = 0; x < frame_->width / 2; ++x)
                    frame_->data[p][y * frame_->linesize[p] + x] = static_cast<uint8_t>(128 + p * x - i);
        frame_->pts = i;
        std::vector<Bytes> out;
        if (avcodec_send_frame(ctx_, frame_) < 0) return out;
        while (avcodec_receive_packet(ctx_, pkt_) == 0) {
            out.emplace_back(pkt_->data, pkt_->data + pkt_->size);
            av_packet_unref(pkt_);
        }
        return out;
    }

private:
    AVCodecContext *ctx_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *pkt_ = nullptr;
};

// n samples of 16-bit mono PCM: a tone of `hz` at 8000 Hz with amplitude a.
inline std::vector<int16_t> tone(size_t n, double hz, double a, size_t phase0 = 0) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<int16_t>(a * std::sin(2 * M_PI * hz * static_cast<double>(i + phase0) / 8000.0));
    return s;
}

// The share of a signal's energy at one frequency (Goertzel), 0..1.
inline double tone_share(const std::vector<int16_t> &s, size_t from, double hz) {
    if (s.size() <= from + 800) return 0;
    size_t n = ((s.size() - from) / 200) * 200;  // whole periods of 40 Hz steps
    double w = 2 * M_PI * hz / 8000.0, c = 2 * std::cos(w), s1 = 0, s2 = 0, total = 0;
    for (size_t i = 0; i < n; ++i) {
        double x = s[from + i];
        double s0 = x + c * s1 - s2;
        s2 = s1;
        s1 = s0;
        total += x * x;
    }
    double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return total > 0 ? 2 * power / (static_cast<double>(n) * total) : 0;
}

inline double rms(const std::vector<int16_t> &s, size_t from) {
    double t = 0;
    for (size_t i = from; i < s.size(); ++i) t += static_cast<double>(s[i]) * s[i];
    return s.size() > from ? std::sqrt(t / static_cast<double>(s.size() - from)) : 0;
}

// Runs a command line; returns its exit status and what it printed.
inline int run(const std::string &cmd, std::string *out) {
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    std::string text;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int st = pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline Bytes read_file(const std::string &path) { return kova_test::read_bytes(path); }

inline void write_file(const std::string &path, const Bytes &b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace compat_test

#endif
