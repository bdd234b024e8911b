// Host board libAED_LINUX.so: acoustic event detection. Its body comes with
// the event-detection stage; until then every entry fails.
#include "audio_lib_control.h"
#include "mi_audio_lib.h"

KOVA_AUDIO_LIB_CONTROL

using audio_lib::not_there;

KOVA_AUDIO_EXPORT void *MI_AED_Init(const uint32_t *, const uint32_t *) { return not_there(__func__), nullptr; }
KOVA_AUDIO_EXPORT int MI_AED_Uninit(void *) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT int MI_AED_Run(void *, int16_t *) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT int MI_AED_GetResult(void *) { return not_there(__func__), 0; }
KOVA_AUDIO_EXPORT int MI_AED_SetSensitivity(void *, int) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT int MI_AED_SetOperatingPoint(void *, int) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT int MI_AED_SetVadThreshold(void *, int) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT int MI_AED_RunLsd(void *, int16_t *, int) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT int MI_AED_SetLsdThreshold(void *, int) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT int MI_AED_GetLsdResult(void *) { return not_there(__func__), 0; }
