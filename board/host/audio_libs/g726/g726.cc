// Host board libg726.so: G.726 ADPCM. Its body comes with the encoding
// stage; until then every entry fails.
#include "audio_lib_control.h"
#include "mi_audio_lib.h"

KOVA_AUDIO_LIB_CONTROL

using audio_lib::not_there;

KOVA_AUDIO_EXPORT int g726_init(void *, int) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT int g726_decode(void *, int16_t *, const uint8_t *, int) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT int g726_encode(void *, uint8_t *, const int16_t *, int) { return not_there(__func__), -1; }
