// In-process decoding with libavcodec, for tests that check many pictures
// (a process per picture would cost more than the test itself). Any error
// the decoder reports counts: a torn or cut picture does not decode.
// Link kova::av.
#ifndef KOVA_TEST_DECODE_H
#define KOVA_TEST_DECODE_H

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kova_test {

class Decoder {
public:
    // name: a libavcodec decoder ("mjpeg", "h264").
    explicit Decoder(const char *name) {
        const AVCodec *codec = avcodec_find_decoder_by_name(name);
        if (!codec) return;
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
        if (avcodec_open2(ctx_, codec, nullptr) < 0) avcodec_free_context(&ctx_);
        frame_ = av_frame_alloc();
        pkt_ = av_packet_alloc();
    }
    ~Decoder() {
        av_packet_free(&pkt_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    bool ok() const { return ctx_ && frame_ && pkt_; }

    // Decodes one packet: the pictures it gave (0 while a decoder with
    // delay holds them), or -1 on any error.
    int decode(const uint8_t *data, size_t size) {
        if (!ok()) return -1;
        std::vector<uint8_t> padded(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::memcpy(padded.data(), data, size);
        pkt_->data = padded.data();
        pkt_->size = static_cast<int>(size);
        const int r = avcodec_send_packet(ctx_, pkt_);
        pkt_->data = nullptr;
        pkt_->size = 0;
        if (r < 0) return -1;
        return receive();
    }

    // Drains what the decoder still holds: the pictures, or -1 on an error.
    int flush() {
        if (!ok() || avcodec_send_packet(ctx_, nullptr) < 0) return -1;
        return receive();
    }

    // The size of the last picture decoded.
    int width() const { return width_; }
    int height() const { return height_; }
    // Pictures the decoder marked as damaged (concealed errors), so far.
    int damaged() const { return damaged_; }

private:
    int receive() {
        int n = 0;
        for (;;) {
            const int r = avcodec_receive_frame(ctx_, frame_);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return n;
            if (r < 0) return -1;
            if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT)) ++damaged_;
            width_ = frame_->width;
            height_ = frame_->height;
            ++n;
        }
    }

    AVCodecContext *ctx_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *pkt_ = nullptr;
    int damaged_ = 0;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace kova_test

#endif  // KOVA_TEST_DECODE_H
