// Host board libAPC_LINUX.so: noise reduction, gain control, equaliser and
// high-pass filter. Its body comes with the noise-reduction stage; until
// then every entry fails.
#include "audio_lib_control.h"
#include "mi_audio_lib.h"

KOVA_AUDIO_LIB_CONTROL

using audio_lib::not_there;

KOVA_AUDIO_EXPORT unsigned int IaaApc_GetBufferSize(const uint32_t *) { return not_there(__func__), 0u; }
KOVA_AUDIO_EXPORT void *IaaApc_Init(char *, const uint32_t *, const uint32_t *) { return not_there(__func__), nullptr; }
KOVA_AUDIO_EXPORT int IaaApc_Config(void *, const void *, const void *, const void *, const void *, const void *,
                                    const void *) {
    return not_there(__func__), -1;
}
KOVA_AUDIO_EXPORT int IaaApc_Run(void *, int16_t *) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT int IaaApc_Free(void *) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT const char *IaaApc_GetLibVersion(void) { return "kova-host-apc 0"; }
KOVA_AUDIO_EXPORT int IaaApc_GetVadOut(void *) { return not_there(__func__), -1; }
KOVA_AUDIO_EXPORT int IaaApc_GetConfig(void *, void *) { return not_there(__func__), -1; }
