// Host board libg711.so: G.711 A-law and mu-law. Its body comes with the
// encoding stage; until then every entry fails.
#include "audio_lib_control.h"
#include "mi_audio_lib.h"

KOVA_AUDIO_LIB_CONTROL

using audio_lib::not_there;

KOVA_AUDIO_EXPORT int G711Encoder(const int16_t *, uint8_t *, int, int) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT int G711Decoder(int16_t *, const uint8_t *, int, int) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT int G711Covert(uint8_t *, const uint8_t *, int, int) { return not_there(__func__), -1; }
