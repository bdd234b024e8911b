// Host board libSSL_LINUX.so: sound-source localisation. Its body comes
// with the localisation stage; until then every entry fails.
#include "audio_lib_control.h"
#include "mi_audio_lib.h"

KOVA_AUDIO_LIB_CONTROL

using audio_lib::not_there;

KOVA_AUDIO_EXPORT unsigned int IaaSsl_GetBufferSize(void) { return not_there(__func__), 0u; }
KOVA_AUDIO_EXPORT void *IaaSsl_Init(char *, const uint32_t *) { return not_there(__func__), nullptr; }
KOVA_AUDIO_EXPORT void *IaaSsl_Config(void *, const uint32_t *) { return not_there(__func__), nullptr; }
KOVA_AUDIO_EXPORT int IaaSsl_Get_Config(void *, uint32_t *) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT int IaaSsl_Run(void *, int16_t *) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT int IaaSsl_Get_Direction(void *) { return not_there(__func__), MI_SSL_DIRECTION_FAILED; }
KOVA_AUDIO_EXPORT void *IaaSsl_Reset(char *, const uint32_t *) { return not_there(__func__), nullptr; }
KOVA_AUDIO_EXPORT int IaaSsl_Free(void *) { return not_there(__func__), -1; }
