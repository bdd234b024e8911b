// Host board libSRC_LINUX.so: the resampler. Its body comes with the
// resampling stage; until then every entry fails.
#include "audio_lib_control.h"
#include "mi_audio_lib.h"

KOVA_AUDIO_LIB_CONTROL

using audio_lib::not_there;

KOVA_AUDIO_EXPORT unsigned int IaaSrc_GetBufferSize(int) { return not_there(__func__), 0u; }
KOVA_AUDIO_EXPORT void *IaaSrc_Init(char *, const MI_SrcInitRecord *) { return not_there(__func__), nullptr; }
KOVA_AUDIO_EXPORT int IaaSrc_Run(void *, int16_t *, int16_t *, int) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT int IaaSrc_Release(void *) { return not_there(__func__), -1; }
