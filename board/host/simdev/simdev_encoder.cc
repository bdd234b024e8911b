// Host board: the simulated encoders on libavcodec (libx264, libx265,
// mjpeg). H.264 and H.265 come out as Annex-B access units with four-byte
// start codes and parameter sets on every key frame, without SEI, so that
// the first pack of a key frame holds only parameter sets and the slice.
#include "simdev_video.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <kova/sanitizers.h>

namespace simdev {

struct Encoder::Impl {
    AVCodecContext *ctx = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
    ~Impl() {
        avcodec_free_context(&ctx);
        av_frame_free(&frame);
        av_packet_free(&pkt);
    }
};

Encoder::Encoder() = default;
Encoder::~Encoder() = default;

namespace {

void quiet_libav() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// Splits Annex-B into NAL units (payload without start code).
std::vector<std::pair<const uint8_t *, size_t>> split_nals(const uint8_t *d, size_t n) {
    std::vector<std::pair<const uint8_t *, size_t>> out;
    size_t i = 0, start = SIZE_MAX;
    while (i + 3 <= n) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && d[end - 1] == 0) --end;
                out.emplace_back(d + start, end - start);
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != SIZE_MAX && start < n) out.emplace_back(d + start, n - start);
    return out;
}

}  // namespace

bool Encoder::open(int codec, int w, int h, int fps, int gop, int kbps, int quality) {
    quiet_libav();
    impl_ = std::make_unique<Impl>();
    codec_ = codec;
    const char *name = codec == 2 ? "libx264" : codec == 3 ? "libx265" : "mjpeg";
    const AVCodec *c = avcodec_find_encoder_by_name(name);
    if (!c) return false;
    AVCodecContext *ctx = avcodec_alloc_context3(c);
    if (!ctx) return false;
    impl_->ctx = ctx;
    fps = std::clamp(fps, 1, 120);
    ctx->width = w;
    ctx->height = h;
    ctx->time_base = AVRational{1, fps};
    ctx->framerate = AVRational{fps, 1};
    ctx->pix_fmt = codec == 4 ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    ctx->thread_count = 1;
    ctx->max_b_frames = 0;
    ctx->gop_size = std::max(1, gop);
    if (codec == 2 || codec == 3) {
        ctx->bit_rate = static_cast<int64_t>(std::max(16, kbps)) * 1000;
        av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
        av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
        av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
        char params[160];
        if (codec == 2) {
            std::snprintf(params, sizeof params, "repeat-headers=1:aud=0:slices=1:sliced-threads=0:keyint=%d",
                          ctx->gop_size);
            av_opt_set(ctx->priv_data, "x264-params", params, 0);
        } else {
            std::snprintf(params, sizeof params,
                          "repeat-headers=1:info=0:aud=0:open-gop=0:bframes=0:keyint=%d:log-level=error:"
                          "frame-threads=1:pools=none",
                          ctx->gop_size);
            av_opt_set(ctx->priv_data, "x265-params", params, 0);
        }
    } else {
        // JPEG quality 1-100 onto the quantiser scale 31-2.
        int q = std::clamp(quality, 1, 100);
        int qscale = std::clamp(2 + (100 - q) * 29 / 99, 2, 31);
        ctx->flags |= AV_CODEC_FLAG_QSCALE;
        ctx->global_quality = qscale * FF_QP2LAMBDA;
        ctx->qmin = ctx->qmax = qscale;
    }
    if (avcodec_open2(ctx, c, nullptr) < 0) return false;
    impl_->frame = av_frame_alloc();
    impl_->pkt = av_packet_alloc();
    if (!impl_->frame || !impl_->pkt) return false;
    impl_->frame->format = ctx->pix_fmt;
    impl_->frame->width = w;
    impl_->frame->height = h;
    return av_frame_get_buffer(impl_->frame, 0) >= 0;
}

bool Encoder::encode(const Picture &pic, bool force_key, int64_t index, std::vector<uint8_t> &out, bool &key) {
    out.clear();
    key = false;
    if (!impl_ || !impl_->ctx) return false;
    AVFrame *f = impl_->frame;
    if (av_frame_make_writable(f) < 0) return false;
    for (int y = 0; y < f->height; ++y) std::copy_n(&pic.y[static_cast<size_t>(y) * pic.w], f->width, f->data[0] + y * f->linesize[0]);
    for (int y = 0; y < f->height / 2; ++y) {
        std::copy_n(&pic.u[static_cast<size_t>(y) * (pic.w / 2)], f->width / 2, f->data[1] + y * f->linesize[1]);
        std::copy_n(&pic.v[static_cast<size_t>(y) * (pic.w / 2)], f->width / 2, f->data[2] + y * f->linesize[2]);
    }
    f->pts = index;
    f->pict_type = force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(impl_->ctx, f) < 0) return false;
    int r = avcodec_receive_packet(impl_->ctx, impl_->pkt);
    if (r < 0) return false;
    key = (impl_->pkt->flags & AV_PKT_FLAG_KEY) != 0;
    if (codec_ == 4) {
        out.assign(impl_->pkt->data, impl_->pkt->data + impl_->pkt->size);
        key = true;
    } else {
        for (auto &nal : split_nals(impl_->pkt->data, static_cast<size_t>(impl_->pkt->size))) {
            if (nal.second == 0) continue;
            uint8_t h0 = nal.first[0];
            if (codec_ == 2) {
                if ((h0 & 0x1F) == 6) continue;  // SEI
            } else {
                int t = (h0 >> 1) & 0x3F;
                if (t == 39 || t == 40) continue;  // SEI
                if (t == 35) continue;             // access unit delimiter
            }
            static const uint8_t kStart[4] = {0, 0, 0, 1};
            out.insert(out.end(), kStart, kStart + 4);
            size_t at = out.size();
            out.insert(out.end(), nal.first, nal.first + nal.second);
            // An IDR without leading pictures is labelled as one that may
            // have them: both are IDR pictures and readers expect type 19.
            if (codec_ == 3 && ((h0 >> 1) & 0x3F) == 20) out[at] = static_cast<uint8_t>((h0 & 0x81) | (19 << 1));
        }
    }
    av_packet_unref(impl_->pkt);
    return !out.empty();
}

}  // namespace simdev

#if defined(KOVA_ASAN_BUILD)
// libx265 keeps a few allocations of every encoder it opens until the
// process ends; they are the library's, not leaks of this program.
extern "C" const char *__lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif
