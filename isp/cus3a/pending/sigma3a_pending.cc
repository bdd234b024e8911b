// Placeholders for the built-in 3A adaptor, which a later change brings:
// the interfaces stay empty, so the framework attaches them and skips every
// slot.
#include <cstdio>
#include <cstring>

#include "cus3a_builtin.h"

extern "C" void Sigma3A_FillAeInterface(uint32_t chn, Cus3AAlgoInterface *pIf) {
    if (pIf) std::memset(pIf, 0, sizeof *pIf);
    printf("Sigma3A_FillAeInterface(%u): not there yet\n", chn);
}

extern "C" void Sigma3A_FillAwbInterface(uint32_t chn, Cus3AAlgoInterface *pIf) {
    if (pIf) std::memset(pIf, 0, sizeof *pIf);
    printf("Sigma3A_FillAwbInterface(%u): not there yet\n", chn);
}
