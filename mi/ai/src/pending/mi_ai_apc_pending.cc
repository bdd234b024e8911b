// The noise stage (high-pass filter, noise reduction, gain control,
// equaliser) is not built yet: setting it up logs "not there yet" and fails
// as a missing library entry does, so a record with a noise function on
// runs the undo and leaves nothing built.
#include "mi_ai_internal.h"

using namespace mi_ai;

MI_S32 _MI_AI_ApcInit(MI_U32 dev, MI_U32 chn, const MI_AI_VqeConfig *) {
    AI_ERR("Dev%d Chn%d noise stage: not there yet\n", static_cast<int>(dev), static_cast<int>(chn));
    return err(E_MI_ERR_NULL_PTR);
}

MI_S32 _MI_AI_ApcConfig(MI_U32 dev, MI_U32 chn, const MI_AI_VqeConfig *) {
    AI_ERR("Dev%d Chn%d noise stage: not there yet\n", static_cast<int>(dev), static_cast<int>(chn));
    return err(E_MI_ERR_NULL_PTR);
}

// Nothing can have been built: nothing to free.
MI_S32 _MI_AI_ApcDeinit(MI_U32, MI_U32) { return 0; }

MI_S32 _MI_AI_DoVqe(MI_U32 dev, MI_U32 chn, MI_AI_Queue *, MI_AI_Queue *) {
    AI_ERR("Dev%d Chn%d noise stage: not there yet\n", static_cast<int>(dev), static_cast<int>(chn));
    return err(E_MI_ERR_NULL_PTR);
}
