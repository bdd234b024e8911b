// Host board libAEC_LINUX.so: the echo canceller. Its body comes with the
// echo-cancellation stage; until then every entry fails.
#include "audio_lib_control.h"
#include "mi_audio_lib.h"

KOVA_AUDIO_LIB_CONTROL

using audio_lib::not_there;

KOVA_AUDIO_EXPORT unsigned int IaaAec_GetBufferSize(void) { return not_there(__func__), 0u; }
#ifndef KOVA_AUDIO_LIB_WITHOUT_INIT
KOVA_AUDIO_EXPORT void *IaaAec_Init(char *, const MI_AecInitRecord *) { return not_there(__func__), nullptr; }
#endif
KOVA_AUDIO_EXPORT int IaaAec_Config(void *, const MI_AecConfigBlock *) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT int IaaAec_Reset(void *) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT int IaaAec_Free(void *) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT int IaaAec_Run(void *, int16_t *, int16_t *) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT const char *IaaAec_GetLibVersion(void) { return "kova-host-aec 0"; }
