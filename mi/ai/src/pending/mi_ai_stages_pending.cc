// Audio-input stages that are not built yet (event detection,
// localisation, beam forming, encoding): each logs "not there yet" and
// fails as an absent library entry would (NULL_PTR). The capture chain only
// calls them for a stage switched on by its configuration call, and none of
// those calls exists yet, so on the station they are never reached.
#include "mi_ai_internal.h"
#include "mi_sys.h"

using namespace mi_ai;

namespace {

MI_S32 not_there(const char *what) {
    AI_ERR("%s: not there yet\n", what);
    return err(E_MI_ERR_NULL_PTR);
}

}  // namespace

MI_S32 _MI_AI_DoAed(MI_U32, MI_U32, MI_AI_Queue *) { return not_there("event detection"); }
MI_S32 _MI_AI_DoSsl(MI_U32, MI_U32, MI_AI_Queue *) { return not_there("sound-source localisation"); }
MI_S32 _MI_AI_DoBf(MI_U32, MI_U32, MI_AI_Queue *, MI_AI_Queue *) { return not_there("beam forming"); }
MI_S32 _MI_AI_DoAenc(MI_U32, MI_U32, MI_AI_Queue *, MI_AI_Queue *, void *) { return not_there("encoding"); }
