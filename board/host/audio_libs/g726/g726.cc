// Host board libg726.so: ITU-T G.726 ADPCM at 16, 24, 32 and 40 kbit/s
// (2 to 5 bits per sample) on 16-bit linear PCM.
//
//   g726_init(state, bitrate)            0; -1 for a null state or another rate
//   g726_encode(state, out, pcm, n)      bytes written; -1 when refused
//   g726_decode(state, pcm, in, bytes)   samples written; -1 when refused
//
// The state is the caller's block of MI_G726_STATE_BYTES, zeroed by the
// caller and set up by g726_init; it holds the coder's adaptation between
// calls. Input samples lose their two low bits (the coder works on 14-bit
// signals) and decoded samples come back scaled to 16 bits.
//
// Code words are packed as RFC 3551 packs them (the "little-endian" G.726
// of other tools): the first code word in the least significant bits of the
// first byte. A call packs whole bytes only: 8 samples always fill a whole
// number of bytes, and a call of another length ends with its last byte
// padded with zero bits (decoding such a byte yields the padding as codes).
#include "audio_lib_control.h"
#include "g726_core.h"
#include "mi_audio_lib.h"

#include <cstdlib>
#include <cstring>

KOVA_AUDIO_LIB_CONTROL

namespace {

using g726::Rate;
using g726::State;

static_assert(sizeof(State) <= MI_G726_STATE_BYTES, "the caller allocates 76 bytes");

int encode_sample(State &s, const Rate &r, int16_t pcm) { return g726::encode(s, r, pcm >> 2); }

int16_t decode_sample(State &s, const Rate &r, int code) {
    int v = g726::decode(s, r, code).sr * 4;
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

}  // namespace

KOVA_AUDIO_EXPORT int g726_init(void *state, int bitrate) {
    if (audio_lib::faults().hit(__func__) || !state) return -1;
    if (bitrate != 16000 && bitrate != 24000 && bitrate != 32000 && bitrate != 40000) return -1;
    g726::init(*static_cast<State *>(state), bitrate / 8000);
    return 0;
}

KOVA_AUDIO_EXPORT int g726_encode(void *state, uint8_t *out, const int16_t *pcm, int samples) {
    auto *s = static_cast<State *>(state);
    const Rate *r = g726::rate_of(s);
    if (audio_lib::faults().hit(__func__) || !r || !out || !pcm || samples < 0) return -1;
    uint32_t acc = 0;
    int nbits = 0, written = 0;
    for (int i = 0; i < samples; ++i) {
        acc |= static_cast<uint32_t>(encode_sample(*s, *r, pcm[i])) << nbits;
        nbits += r->bits;
        while (nbits >= 8) {
            out[written++] = static_cast<uint8_t>(acc);
            acc >>= 8;
            nbits -= 8;
        }
    }
    if (nbits > 0) out[written++] = static_cast<uint8_t>(acc);
    return written;
}

KOVA_AUDIO_EXPORT int g726_decode(void *state, int16_t *pcm, const uint8_t *in, int bytes) {
    auto *s = static_cast<State *>(state);
    const Rate *r = g726::rate_of(s);
    if (audio_lib::faults().hit(__func__) || !r || !pcm || !in || bytes < 0) return -1;
    uint32_t acc = 0;
    int nbits = 0, written = 0;
    const uint32_t mask = (1u << r->bits) - 1;
    for (int i = 0; i < bytes; ++i) {
        acc |= static_cast<uint32_t>(in[i]) << nbits;
        nbits += 8;
        while (nbits >= r->bits) {
            pcm[written++] = decode_sample(*s, *r, static_cast<int>(acc & mask));
            acc >>= r->bits;
            nbits -= r->bits;
        }
    }
    return written;
}
