// AAC encoder calls over libavcodec's native AAC encoder, which takes
// float planar samples in frames of 1024 per channel: the 16-bit interleaved
// input is converted and gathered here, and each encoded frame gets its
// ADTS header from the configuration.
#include "compat_aac.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

namespace {

// Held by every encoder and compared in encoder_of, because the public handle is a void pointer
// and the cast back checks nothing.
constexpr uint32_t kMagic = 0x4B414143;  // "KAAC"
// open_codec refuses an encoder whose frame size differs, so the gathering loop can cut the input
// at this fixed length.
constexpr int kFrameSamples = 1024;
// An AAC frame carries at most 6144 bits per channel.
constexpr unsigned long kMaxFrameBytesPerChannel = 6144 / 8;
constexpr unsigned kAdtsHeader = 7;

// The order is part of the format: a rate's position is the sampling-frequency index written into
// the ADTS header and the AudioSpecificConfig, so 8000 must stay at index 11. rate_index walks
// exactly these 13 entries.
const unsigned long kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};

int rate_index(unsigned long rate) {
    for (int i = 0; i < 13; ++i)
        if (kRates[i] == rate) return i;
    return -1;
}

// One deleter for three libav types. The av free functions take the address of a pointer, here
// that of the by-value parameter.
struct CodecFree {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
    void operator()(AVFrame *f) const { av_frame_free(&f); }
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};

// State behind one handle. Samples gather in pending, go through the codec 1024 per channel at a
// time, and the resulting raw frames wait in ready until faacEncEncode hands them out one per
// call. ctx, frame and packet stay empty until the first encode call.
struct AacEncoder {
    uint32_t magic = kMagic;
    unsigned long rate = 0;
    unsigned channels = 0;
    int rate_idx = 0;
    faacEncConfiguration config{};
    std::unique_ptr<AVCodecContext, CodecFree> ctx;
    std::unique_ptr<AVFrame, CodecFree> frame;
    std::unique_ptr<AVPacket, CodecFree> packet;
    std::vector<std::vector<float>> pending;  // per channel, waiting for a whole frame
    std::deque<std::vector<uint8_t>> ready;   // encoded frames not yet handed out
    // Counted in samples per channel, which matches the codec's time base of 1/rate.
    int64_t next_pts = 0;
    bool started = false;
    bool flushed = false;
    // Sticky: once opening or feeding the codec has failed, every later encode call returns -1.
    bool failed = false;
};

AacEncoder *encoder_of(faacEncHandle h) {
    auto *e = static_cast<AacEncoder *>(h);
    return e && e->magic == kMagic ? e : nullptr;
}

// Runs at the first encode call rather than in faacEncOpen, since these settings must be in the
// context before avcodec_open2 and the caller may change the configuration until then.
bool open_codec(AacEncoder *e) {
    const AVCodec *codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return false;
    e->ctx.reset(avcodec_alloc_context3(codec));
    e->frame.reset(av_frame_alloc());
    e->packet.reset(av_packet_alloc());
    if (!e->ctx || !e->frame || !e->packet) return false;
    AVCodecContext *c = e->ctx.get();
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = static_cast<int>(e->rate);
    av_channel_layout_default(&c->ch_layout, static_cast<int>(e->channels));
    c->time_base = AVRational{1, static_cast<int>(e->rate)};
    c->profile = FF_PROFILE_AAC_LOW;
    const faacEncConfiguration &cfg = e->config;
    // above this the encoder clamps (and complains)
    unsigned long top = kMaxFrameBytesPerChannel * 8 * e->rate / kFrameSamples;
    // The ceiling is 6144 bits per 1024 samples: at 8000 Hz, 6144 * 8000 / 1024 = 48000 bits per
    // second per channel. The configured rate is per channel, the codec's is the total, hence the
    // multiplication.
    if (cfg.bitRate > 0) {
        c->bit_rate = static_cast<int64_t>(std::min(cfg.bitRate, top)) * e->channels;
    } else {
        // quality mode: the rate is only the ceiling of a frame
        c->bit_rate = static_cast<int64_t>(top) * e->channels;
        c->flags |= AV_CODEC_FLAG_QSCALE;
        // quantqual 100 gives exactly FF_QP2LAMBDA, 50 half of it, and 0 counts as 100.
        // Multiplying before dividing keeps the integer arithmetic from losing the fraction.
        c->global_quality = static_cast<int>(FF_QP2LAMBDA * (cfg.quantqual ? cfg.quantqual : 100) / 100);
    }
    if (cfg.bandWidth > 0) c->cutoff = static_cast<int>(cfg.bandWidth);
    av_opt_set_int(c->priv_data, "aac_tns", cfg.useTns ? 1 : 0, 0);
    // -1 leaves the mid/side choice to the encoder; 0 turns it off.
    av_opt_set_int(c->priv_data, "aac_ms", cfg.allowMidside ? -1 : 0, 0);
    if (avcodec_open2(c, codec, nullptr) < 0) return false;
    // frame_size is filled in by avcodec_open2, so it can only be checked afterwards.
    if (c->frame_size != kFrameSamples) return false;
    e->pending.assign(e->channels, std::vector<float>());
    return true;
}

// Takes every packet the encoder has ready.
bool drain(AacEncoder *e) {
    for (;;) {
        int rc = avcodec_receive_packet(e->ctx.get(), e->packet.get());
        // Both are normal ends: EAGAIN means the encoder wants more input, EOF that a flushed
        // encoder has given its last packet.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) return false;
        const AVPacket *p = e->packet.get();
        // The bytes are copied because the packet is reused and its data released just below.
        e->ready.emplace_back(p->data, p->data + p->size);
        av_packet_unref(e->packet.get());
    }
}

// Sends the first n pending samples of each channel as one frame.
bool send_frame(AacEncoder *e, int n) {
    AVFrame *f = e->frame.get();
    // The encoder may still hold a reference to the previous buffer, so each frame drops its own
    // and gets a new one. This also resets the fields, which is why they are all set again.
    av_frame_unref(f);
    f->format = AV_SAMPLE_FMT_FLTP;
    f->nb_samples = n;
    f->sample_rate = static_cast<int>(e->rate);
    if (av_channel_layout_copy(&f->ch_layout, &e->ctx->ch_layout) < 0) return false;
    if (av_frame_get_buffer(f, 0) < 0) return false;
    for (unsigned ch = 0; ch < e->channels; ++ch) {
        std::vector<float> &src = e->pending[ch];
        // Needs at least n samples pending in every channel; both callers take n from the size of
        // channel 0, and the channels always grow and shrink together.
        std::memcpy(f->extended_data[ch], src.data(), sizeof(float) * static_cast<size_t>(n));
        src.erase(src.begin(), src.begin() + n);
    }
    f->pts = e->next_pts;
    e->next_pts += n;
    // Draining after each send leaves no packet waiting inside the codec that could make it refuse
    // the next frame.
    return avcodec_send_frame(e->ctx.get(), f) >= 0 && drain(e);
}

// Writes the 7 header bytes for one frame. The 13-bit length counts the header too and is split
// over h[3], h[4] and h[5]: a payload of 100 gives 107, so the bits are 0, 13 and 3, and h[5]
// becomes 0x7F.
void adts_header(const AacEncoder *e, size_t payload, uint8_t *h) {
    size_t len = payload + kAdtsHeader;
    unsigned profile = e->config.aacObjectType - 1;
    unsigned id = e->config.mpegVersion == MPEG2 ? 1 : 0;
    h[0] = 0xFF;
    h[1] = static_cast<uint8_t>(0xF0 | (id << 3) | 0x01);  // layer 0, no CRC
    // For LC at 8000 Hz mono this is 1 << 6 | 11 << 2 | 0 = 0x6C. The channel count's top bit ends
    // this byte and its lower two start the next.
    h[2] = static_cast<uint8_t>((profile << 6) | (e->rate_idx << 2) | ((e->channels >> 2) & 1));
    h[3] = static_cast<uint8_t>(((e->channels & 3) << 6) | ((len >> 11) & 3));
    h[4] = static_cast<uint8_t>((len >> 3) & 0xFF);
    h[5] = static_cast<uint8_t>(((len & 7) << 5) | 0x1F);  // buffer fullness 0x7FF: variable rate
    h[6] = 0xFC;                                           // one raw data block
}

}  // namespace

extern "C" {

faacEncHandle faacEncOpen(unsigned long sampleRate, unsigned int numChannels, unsigned long *inputSamples,
                          unsigned long *maxOutputBytes) {
    int idx = rate_index(sampleRate);
    if (idx < 0 || numChannels < 1 || numChannels > 2) return nullptr;
    // Looked up here only so that a missing encoder is reported at open; the codec itself is
    // opened later.
    if (!avcodec_find_encoder_by_name("aac")) return nullptr;
    std::unique_ptr<AacEncoder> e(new (std::nothrow) AacEncoder());
    if (!e) return nullptr;
    e->rate = sampleRate;
    e->channels = numChannels;
    e->rate_idx = idx;
    e->config.mpegVersion = MPEG4;
    e->config.aacObjectType = LOW;
    e->config.allowMidside = 1;
    e->config.useTns = 0;
    e->config.bitRate = 0;
    e->config.bandWidth = 0;
    e->config.quantqual = 100;
    e->config.outputFormat = 1;
    e->config.inputFormat = FAAC_INPUT_16BIT;
    if (inputSamples) *inputSamples = static_cast<unsigned long>(kFrameSamples) * numChannels;
    // 775 bytes for mono, 1543 for stereo.
    if (maxOutputBytes) *maxOutputBytes = kMaxFrameBytesPerChannel * numChannels + kAdtsHeader;
    return e.release();
}

faacEncConfigurationPtr faacEncGetCurrentConfiguration(faacEncHandle hEncoder) {
    AacEncoder *e = encoder_of(hEncoder);
    return e ? &e->config : nullptr;
}

int faacEncSetConfiguration(faacEncHandle hEncoder, faacEncConfigurationPtr config) {
    AacEncoder *e = encoder_of(hEncoder);
    // The codec reads its settings once, at the first encode call, so later changes are refused.
    if (!e || !config || e->started) return 0;
    if (config->mpegVersion != MPEG4 && config->mpegVersion != MPEG2) return 0;
    if (config->aacObjectType != LOW || config->inputFormat != FAAC_INPUT_16BIT) return 0;
    if (config->outputFormat > 1) return 0;
    // faacEncGetCurrentConfiguration returns a pointer to this very struct, so a caller passing it
    // back has already edited it in place.
    if (config != &e->config) e->config = *config;
    return 1;
}

int faacEncEncode(faacEncHandle hEncoder, int32_t *inputBuffer, unsigned int samplesInput,
                  unsigned char *outputBuffer, unsigned int bufferSize) {
    AacEncoder *e = encoder_of(hEncoder);
    if (!e || e->failed || !outputBuffer || (samplesInput && !inputBuffer)) return -1;
    if (!e->started) {
        // Set before opening, so the configuration is locked even when the opening fails.
        e->started = true;
        if (!open_codec(e)) {
            e->failed = true;
            return -1;
        }
    }
    if (samplesInput) {
        if (e->flushed) return -1;
        // 16-bit input: the buffer holds int16_t values despite its type
        const int16_t *in = reinterpret_cast<const int16_t *>(inputBuffer);
        // Samples per channel; a stereo call with an odd count loses its last sample.
        unsigned frames = samplesInput / e->channels;
        for (unsigned i = 0; i < frames; ++i)
            for (unsigned ch = 0; ch < e->channels; ++ch)
                e->pending[ch].push_back(in[i * e->channels + ch] / 32768.0f);
        // One call may complete no frame or several: 3000 mono samples on an empty queue send two
        // frames and leave 952 pending.
        while (e->pending[0].size() >= static_cast<size_t>(kFrameSamples))
            if (!send_frame(e, kFrameSamples)) {
                e->failed = true;
                return -1;
            }
    } else if (!e->flushed) {
        // The end of stream is sent only once; further calls with no samples skip this branch and
        // just empty the ready queue.
        e->flushed = true;
        // Below 1024, since the loop above sends every whole frame. The remainder goes out as a
        // short last frame before the null frame that ends the stream.
        int rest = static_cast<int>(e->pending[0].size());
        bool ok = (rest == 0 || send_frame(e, rest)) && avcodec_send_frame(e->ctx.get(), nullptr) >= 0 && drain(e);
        if (!ok) {
            e->failed = true;
            return -1;
        }
    }
    if (e->ready.empty()) return 0;
    const std::vector<uint8_t> &raw = e->ready.front();
    size_t header = e->config.outputFormat == 1 ? kAdtsHeader : 0;
    size_t total = raw.size() + header;
    // 0x1FFF is the largest value the 13-bit ADTS length can hold. The frame stays at the front of
    // the queue and failed is not set, so a call with a larger buffer can still fetch it.
    if (total > bufferSize || total > 0x1FFF) return -1;
    if (header) adts_header(e, raw.size(), outputBuffer);
    std::memcpy(outputBuffer + header, raw.data(), raw.size());
    // Only after the copy, because raw refers to the element being removed.
    e->ready.pop_front();
    return static_cast<int>(total);
}

int faacEncGetDecoderSpecificInfo(faacEncHandle hEncoder, unsigned char **ppBuffer,
                                  unsigned long *pSizeOfDecoderSpecificInfo) {
    AacEncoder *e = encoder_of(hEncoder);
    if (!e || !ppBuffer || !pSizeOfDecoderSpecificInfo) return -1;
    auto *b = static_cast<unsigned char *>(malloc(2));
    if (!b) return -1;
    // object type (5 bits), sampling-frequency index (4), channels (4), 3 zero bits
    unsigned v = (e->config.aacObjectType << 11) | (static_cast<unsigned>(e->rate_idx) << 7) | (e->channels << 3);
    // High byte first. For LC, 8000 Hz, mono: 2 << 11 | 11 << 7 | 1 << 3 = 0x1588, giving 0x15 and
    // 0x88.
    b[0] = static_cast<unsigned char>(v >> 8);
    b[1] = static_cast<unsigned char>(v);
    *ppBuffer = b;
    *pSizeOfDecoderSpecificInfo = 2;
    return 0;
}

int faacEncClose(faacEncHandle hEncoder) {
    // Takes ownership back from the handle, so the codec objects and any frames not yet fetched
    // are freed on return. Flush first to keep them.
    std::unique_ptr<AacEncoder> e(encoder_of(hEncoder));
    if (!e) return -1;
    e->magic = 0;
    return 0;
}

}  // extern "C"
