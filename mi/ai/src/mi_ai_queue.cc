// Audio input: the chain's byte queues and the dump files.
#include "mi_ai_queue.h"

#include "board/board.h"
#include "mi_ai_internal.h"

#include <array>
#include <cstdlib>
#include <cstring>

using namespace mi_ai;

namespace {

// Ties the audio input's chain to the shared byte queue and keeps the chain's dump files. The
// owner record lends the shared queue code this module's allocator, release and fatal check, while
// the wrappers below check their pointers before passing a call on. For dumps, a kind selects an
// environment switch and up to four files; opening fills slots indexed by file and channel,
// writing goes to a slot only while it is open, and closing empties it again.
void *queue_alloc(size_t n) { return ai_alloc(n); }
void queue_release(void *p) { ai_free(p); }
void queue_assert(const char *, const char *file, const char *func, int line) { _MI_AI_AssertFail(file, func, line); }

}  // namespace

const MI_AudioQueueOwner g_ai_queue_owner = {"ai", E_MI_MODULE_ID_AI, queue_alloc, queue_release, queue_assert};

// A queue never made stops the process with the audio input's own check.
MI_S32 _MI_AI_QueueClear(MI_AI_Queue *q) {
    MI_AI_ASSERT(q && q->pu8Data);
    return _MI_AudioQueueClear(q);
}

MI_S32 _MI_AI_QueueInsert(MI_AI_Queue *q, const void *data, MI_S32 size) {
    // data must be non-null even for a size of 0: _MI_AI_DoSrc meets this by passing its work
    // buffer also when a block gave no output.
    MI_AI_ASSERT(q && q->pu8Data && data);
    return _MI_AudioQueueInsert(q, data, size);
}

MI_S32 _MI_AI_QueueDraw(MI_AI_Queue *q, void *dst, MI_S32 size) {
    MI_AI_ASSERT(q && q->pu8Data && dst);
    return _MI_AudioQueueDraw(q, dst, size);
}

// ---- Dump files ---------------------------------------------------------------

namespace {

struct DumpFileDesc {
    const char *name;     // in the file name
    const char *err_tag;  // in the error line
    bool output_rate;     // named with the output rate (else the input rate)
};

// Indexed by MI_AI_DumpFile, so the rows must keep the enum's order. A row left out still
// compiles, but the last entries then have null names.
const std::array<DumpFileDesc, MI_AI_DF_COUNT> kFiles = {{
    {"Src", "Src", false},
    {"AecAiIn", "AecAiIn", false},
    {"AecAoIn", "AecAoIn", false},
    {"AecOut", "AecOut", false},
    {"VqeIn", "VqeIn", false},
    {"VqeOut", "VqeOut", false},
    {"ResIn", "ResIn", false},
    {"ResOut", "ResOut", true},
    {"EncIn", "EncIn", false},
    {"ChnOut", "ChnOut", false},
    {"Aed", "Aed", false},
    {"Ssl", "Ssl", false},
    {"BfIn", "BfIn", false},
    {"BfOut", "BfOut", false},
    {"ResInForAecAiIn", "ResInAiIn", false},
    {"ResOutForAecAiOut", "ResOutAiIn", true},
    {"ResInForAecAoIn", "ResInAoIn", false},
    {"ResOutForAecAoOut", "ResOutAoIn", true},
}};

// A kind with four files has no room for the -1, so loops over files also have to stop at the
// array's end.
struct DumpKindDesc {
    const char *env;
    std::array<MI_S32, 4> files;  // -1 ends the list
};

// Indexed by MI_AI_DumpKind; a new kind needs its row at the same position as its enum value.
const std::array<DumpKindDesc, MI_AI_DUMP_KIND_COUNT> kKinds = {{
    {"MI_AI_DUMP_PCM_ENABLE", {MI_AI_DF_SRC, -1, -1, -1}},
    {"MI_AI_DUMP_AEC_ENABLE", {MI_AI_DF_AEC_AI_IN, MI_AI_DF_AEC_AO_IN, MI_AI_DF_AEC_OUT, -1}},
    {"MI_AI_DUMP_VQE_ENABLE", {MI_AI_DF_VQE_IN, MI_AI_DF_VQE_OUT, -1, -1}},
    {"MI_AI_DUMP_RES_ENABLE", {MI_AI_DF_RES_IN, MI_AI_DF_RES_OUT, -1, -1}},
    {"MI_AI_DUMP_ENC_ENABLE", {MI_AI_DF_ENC_IN, -1, -1, -1}},
    {"MI_AI_DUMP_CHN_ENABLE", {MI_AI_DF_CHN_OUT, -1, -1, -1}},
    {"MI_AI_DUMP_AED_ENABLE", {MI_AI_DF_AED, -1, -1, -1}},
    {"MI_AI_DUMP_SSL_ENABLE", {MI_AI_DF_SSL, -1, -1, -1}},
    {"MI_AI_DUMP_BF_ENABLE", {MI_AI_DF_BF_IN, MI_AI_DF_BF_OUT, -1, -1}},
    {"MI_AI_DUMP_RES_FOR_VQE_ENABLE",
     {MI_AI_DF_RES_IN_AI, MI_AI_DF_RES_OUT_AI, MI_AI_DF_RES_IN_AO, MI_AI_DF_RES_OUT_AO}},
}};

// One slot per file name and channel index, shared by all devices.
FILE *g_slots[MI_AI_DF_COUNT][MI_AI_CHN_NUM_MAX] = {};

bool kind_on(const char *env) { return _MI_AudioDumpSwitchOn(env); }

}  // namespace

// The rate appears in whole kHz: dir "/tmp", device 0, channel 1, name "VqeIn" and rate 16000 give
// "/tmp/MI_AI_Dev0Chn1_16K_VqeIn.pcm".
FILE *__MI_AI_OpenFile(const char *dir, MI_U32 dev, MI_U32 chn, const char *name, MI_U32 rate) {
    if (!dir || !name || dev >= MI_AI_DEV_NUM_MAX || chn >= MI_AI_CHN_NUM_MAX) return nullptr;
    char path[512];
    std::snprintf(path, sizeof path, "%s/MI_AI_Dev%dChn%d_%dK_%s.%s", dir, static_cast<int>(dev),
                  static_cast<int>(chn), static_cast<int>(rate / 1000), name, "pcm");
    FILE *f = board_fopen(path, "w+");
    if (!f) AI_ERR("open file[%s] failed!!!\n", path);
    return f;
}

// Apart from the argument checks, problems are only logged: a switch that is off, an unset
// directory or a file that fails to open all end in 0.
MI_S32 _MI_AI_OpenDumpFile(MI_U32 dev, MI_U32 chn, MI_S32 kind, MI_U32 in_rate, MI_U32 out_rate) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    if (kind < 0 || kind >= MI_AI_DUMP_KIND_COUNT) {
        AI_ERR("dump type error!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    const DumpKindDesc &k = kKinds[static_cast<size_t>(kind)];
    if (!kind_on(k.env)) return 0;
    const char *dir = std::getenv("MI_AI_DUMP_PATH");
    if (!dir || !*dir) {
        AI_ERR("Env variable \"MI_AI_DUMP_PATH\" has not set!!!\n");
        return 0;
    }
    // In queue mode the range covers every channel of the device, so one call opens a set of files
    // for each.
    MI_U32 first, end;
    chn_range(g_dev[dev], chn, &first, &end);
    for (MI_U32 c = first; c < end; ++c) {
        for (MI_S32 fi : k.files) {
            if (fi < 0) break;
            const DumpFileDesc &f = kFiles[static_cast<size_t>(fi)];
            FILE *&slot = g_slots[fi][c];
            // A slot still open from an earlier enable is closed first, so no
            // handle is lost.
            if (slot) std::fclose(slot);
            // A conversion from 16000 to 8000 names ResIn with 16K and ResOut with 8K. A failed
            // open leaves the slot null, which later writes skip.
            slot = __MI_AI_OpenFile(dir, dev, c, f.name, f.output_rate ? out_rate : in_rate);
            if (!slot)
                AI_ERR("Open dump file failed! Dev[%d] Chn[%d] Path[%s] %s \n", static_cast<int>(dev),
                       static_cast<int>(c), dir, f.err_tag);
        }
    }
    return 0;
}

// The environment switch is not consulted here, so files get closed even if the variable has
// changed since they were opened.
MI_S32 _MI_AI_CloseDumpFile(MI_U32 dev, MI_U32 chn, MI_S32 kind) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    if (kind < 0 || kind >= MI_AI_DUMP_KIND_COUNT) {
        AI_ERR("dump type error!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    MI_U32 first, end;
    chn_range(g_dev[dev], chn, &first, &end);
    for (MI_U32 c = first; c < end; ++c) {
        for (MI_S32 fi : kKinds[static_cast<size_t>(kind)].files) {
            if (fi < 0) break;
            FILE *&slot = g_slots[fi][c];
            if (slot) std::fclose(slot);
            // A null slot turns later writes into no-ops and lets the same kind be closed twice.
            slot = nullptr;
        }
    }
    return 0;
}

void _MI_AI_DumpWrite(MI_AI_DumpFile f, MI_U32 chn, const void *data, size_t len) {
    if (f < 0 || f >= MI_AI_DF_COUNT || chn >= MI_AI_CHN_NUM_MAX || !data || len == 0) return;
    if (FILE *fp = g_slots[f][chn]) std::fwrite(data, 1, len, fp);
}

// An index outside the table answers false before the table is read.
bool _MI_AI_DumpIsOpen(MI_AI_DumpFile f, MI_U32 chn) {
    return f >= 0 && f < MI_AI_DF_COUNT && chn < MI_AI_CHN_NUM_MAX && g_slots[f][chn] != nullptr;
}
