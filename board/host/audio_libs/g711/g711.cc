// Host board libg711.so: G.711 A-law (law 0) and mu-law (law 1) by the
// standard's segment rules. Encoding picks the interval between decision
// levels a sample falls in; decoding gives the interval's reconstruction
// value.
//
// G711Covert(out, in, bytes, from_law) converts code bytes between the
// laws: from_law 0 turns A-law into mu-law, 1 mu-law into A-law (through
// the decoded value). It returns the bytes written, -1 for a null pointer,
// a negative count or another law.
#include "audio_lib_control.h"
#include "mi_audio_lib.h"

KOVA_AUDIO_LIB_CONTROL

namespace {

// A-law: the 13-bit magnitude; segments 0 and 1 share a step of 2 (in 13-bit
// units), segment s > 1 steps by 2^s; even bits inverted, sign bit set for
// samples >= 0.
uint8_t alaw_encode(int16_t s) {
    int mag = s >= 0 ? s : (s == -32768 ? 32767 : -s);
    mag >>= 3;
    int seg = 0;
    while (seg < 7 && mag >= (32 << seg)) ++seg;
    int step_shift = seg < 2 ? 1 : seg;
    uint8_t code = static_cast<uint8_t>((seg << 4) | ((mag >> step_shift) & 0x0F));
    if (s >= 0) code |= 0x80;
    return code ^ 0x55;
}

// mu-law: magnitude biased by 132 and clipped at 32635; segment 0 holds
// biased values below 256, segment s > 0 spans [128 << s, 256 << s), 16
// steps each; all bits inverted for samples >= 0, the sign bit cleared for
// negative ones.
uint8_t ulaw_encode(int16_t s) {
    int mag = s >= 0 ? s : (s == -32768 ? 32767 : -s);
    if (mag > 32635) mag = 32635;
    mag += 132;
    int seg = 0;
    while (seg < 7 && mag >= (256 << seg)) ++seg;
    auto code = static_cast<uint8_t>((seg << 4) | ((mag >> (seg + 3)) & 0x0F));
    return static_cast<uint8_t>(s >= 0 ? ~code : code ^ 0x7F);
}

int16_t alaw_decode(uint8_t code) {
    int c = code ^ 0x55;
    int seg = (c >> 4) & 7;
    int v = ((c & 0x0F) << 4) + 8;
    if (seg > 0) v = (v + 0x100) << (seg - 1);
    return static_cast<int16_t>(c & 0x80 ? v : -v);
}

int16_t ulaw_decode(uint8_t code) {
    int c = static_cast<uint8_t>(~code);
    int v = ((((c & 0x0F) << 3) + 132) << ((c >> 4) & 7)) - 132;
    return static_cast<int16_t>(c & 0x80 ? -v : v);
}

}  // namespace

KOVA_AUDIO_EXPORT int G711Encoder(const int16_t *pcm, uint8_t *code, int samples, int law) {
    if (audio_lib::faults().hit(__func__) || !pcm || !code || samples < 0 || (law != 0 && law != 1)) return -1;
    for (int i = 0; i < samples; ++i) code[i] = law == 0 ? alaw_encode(pcm[i]) : ulaw_encode(pcm[i]);
    return samples;
}

KOVA_AUDIO_EXPORT int G711Decoder(int16_t *pcm, const uint8_t *code, int bytes, int law) {
    if (audio_lib::faults().hit(__func__) || !pcm || !code || bytes < 0 || (law != 0 && law != 1)) return -1;
    for (int i = 0; i < bytes; ++i) pcm[i] = law == 0 ? alaw_decode(code[i]) : ulaw_decode(code[i]);
    return bytes;
}

KOVA_AUDIO_EXPORT int G711Covert(uint8_t *out, const uint8_t *in, int bytes, int from_law) {
    if (!out || !in || bytes < 0 || (from_law != 0 && from_law != 1)) return -1;
    for (int i = 0; i < bytes; ++i)
        out[i] = from_law == 0 ? ulaw_encode(alaw_decode(in[i])) : alaw_encode(ulaw_decode(in[i]));
    return bytes;
}
