// Host board libBF_LINUX.so: beam forming. Its body comes with the
// beam-forming stage; until then every entry fails.
#include "audio_lib_control.h"
#include "mi_audio_lib.h"

KOVA_AUDIO_LIB_CONTROL

using audio_lib::not_there;

KOVA_AUDIO_EXPORT unsigned int IaaBf_GetBufferSize(void) { return not_there(__func__), 0u; }
KOVA_AUDIO_EXPORT void *IaaBf_Init(char *, const uint32_t *) { return not_there(__func__), nullptr; }
KOVA_AUDIO_EXPORT int IaaBf_Config(void *, const void *) { return not_there(__func__), 0; }
KOVA_AUDIO_EXPORT int IaaBf_Get_Config(void *, void *) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT int IaaBf_Run(void *, int16_t *, int *) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT void *IaaBf_Reset(char *, const uint32_t *) { return not_there(__func__), nullptr; }
KOVA_AUDIO_EXPORT int IaaBf_Free(void *) { return not_there(__func__), -1; }
