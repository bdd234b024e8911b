// Media interface: the table-driven loader of the audio algorithm
// libraries. Each table is a handle followed by pointer-sized entries in
// the library's lookup order, so one loop fills every kind of table.
#include "mi_audio_lib.h"

#include "board/board.h"
#include "cam_os_wrapper.h"

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <initializer_list>

namespace {

// Loads and unloads the audio algorithm libraries and fills a caller's table with their entry
// points. kLibs, indexed by the library id, gives each library's file, its symbols in slot order
// and its table size. Open either resolves every symbol or leaves the table zeroed, and Close
// finds the handle again in the table's first slot, so all changing state lives in the table and
// nothing here locks it. The name and count queries answer from kLibs alone.
struct LibDesc {
    const char *file;
    std::initializer_list<const char *> symbols;
    size_t table_size;
};

// Rows must follow the order of MI_AudioLibId_e, because the id is the index, and symbols must
// follow the order of the table's fields, because slots are filled by position. Two swapped
// symbols would still pass the size checks below.
const std::array<LibDesc, MI_AUDIO_LIB_COUNT> kLibs = {{
    {"libAEC_LINUX.so",
     {"IaaAec_GetBufferSize", "IaaAec_Init", "IaaAec_Config", "IaaAec_Reset", "IaaAec_Free", "IaaAec_Run",
      "IaaAec_GetLibVersion"},
     sizeof(MI_AecLib)},
    {"libAPC_LINUX.so",
     {"IaaApc_GetBufferSize", "IaaApc_Init", "IaaApc_Config", "IaaApc_Run", "IaaApc_Free", "IaaApc_GetLibVersion",
      "IaaApc_GetVadOut", "IaaApc_GetConfig"},
     sizeof(MI_ApcLib)},
    {"libSRC_LINUX.so", {"IaaSrc_GetBufferSize", "IaaSrc_Init", "IaaSrc_Run", "IaaSrc_Release"}, sizeof(MI_SrcLib)},
    {"libg711.so", {"G711Encoder", "G711Decoder", "G711Covert"}, sizeof(MI_G711Lib)},
    {"libg726.so", {"g726_init", "g726_decode", "g726_encode"}, sizeof(MI_G726Lib)},
    {"libAED_LINUX.so",
     {"MI_AED_Init", "MI_AED_Uninit", "MI_AED_Run", "MI_AED_GetResult", "MI_AED_SetSensitivity",
      "MI_AED_SetOperatingPoint", "MI_AED_SetVadThreshold", "MI_AED_RunLsd", "MI_AED_SetLsdThreshold",
      "MI_AED_GetLsdResult"},
     sizeof(MI_AedLib)},
    {"libSSL_LINUX.so",
     {"IaaSsl_GetBufferSize", "IaaSsl_Init", "IaaSsl_Config", "IaaSsl_Get_Config", "IaaSsl_Run",
      "IaaSsl_Get_Direction", "IaaSsl_Reset", "IaaSsl_Free"},
     sizeof(MI_SslLib)},
    {"libBF_LINUX.so",
     {"IaaBf_GetBufferSize", "IaaBf_Init", "IaaBf_Config", "IaaBf_Get_Config", "IaaBf_Run", "IaaBf_Reset",
      "IaaBf_Free"},
     sizeof(MI_BfLib)},
}};

// Every table is a handle and one pointer per symbol, nothing else.
constexpr bool tables_match() {
    // Seven symbols and the handle make 8 pointers for AEC, ten and the handle make 11 for AED.
    // These counts are not taken from kLibs, so a symbol added there needs a new table field and a
    // new count here, or Open would write past the table's end.
    return sizeof(MI_AecLib) == 8 * sizeof(void *) && sizeof(MI_ApcLib) == 9 * sizeof(void *) &&
           sizeof(MI_SrcLib) == 5 * sizeof(void *) && sizeof(MI_G711Lib) == 4 * sizeof(void *) &&
           sizeof(MI_G726Lib) == 4 * sizeof(void *) && sizeof(MI_AedLib) == 11 * sizeof(void *) &&
           sizeof(MI_SslLib) == 9 * sizeof(void *) && sizeof(MI_BfLib) == 8 * sizeof(void *);
}
static_assert(tables_match(), "library tables are a handle and one entry per symbol");
static_assert(sizeof(MI_AecConfigBlock) == 60, "AEC configuration block");
// Open copies the bytes of a dlsym result into a function pointer field, which needs both pointer
// kinds to have the same size.
static_assert(sizeof(void (*)()) == sizeof(void *), "entry points fit a data pointer");

bool valid(MI_AudioLibId_e id) { return id >= 0 && id < MI_AUDIO_LIB_COUNT; }

}  // namespace

extern "C" const char *_MI_AudioLibFileName(MI_AudioLibId_e id) { return valid(id) ? kLibs[id].file : nullptr; }

extern "C" unsigned _MI_AudioLibSymbolCount(MI_AudioLibId_e id) {
    return valid(id) ? static_cast<unsigned>(kLibs[id].symbols.size()) : 0u;
}

// Symbol i sits in slot i + 1 of the table, as the handle is not counted here.
extern "C" const char *_MI_AudioLibSymbolName(MI_AudioLibId_e id, unsigned i) {
    if (!valid(id) || i >= kLibs[id].symbols.size()) return nullptr;
    return kLibs[id].symbols.begin()[i];
}

// The table must be zeroed or filled by Open, since whatever its first slot holds goes to dlclose.
// A zeroed table has a null handle, so a second Close does no harm.
extern "C" void _MI_AudioLibClose(MI_AudioLibId_e id, void *table) {
    if (!valid(id) || !table) return;
    void *handle = nullptr;
    std::memcpy(&handle, table, sizeof handle);
    if (handle) dlclose(handle);
    std::memset(table, 0, kLibs[id].table_size);
}

// Returns 1 on success and 0 on failure. Close a filled table before opening it again, because its
// old handle is overwritten without a dlclose.
extern "C" int _MI_AudioLibOpen(MI_AudioLibId_e id, void *table, const char *caller) {
    if (!valid(id) || !table) return 0;
    const LibDesc &lib = kLibs[id];
    const char *who = caller ? caller : "";
    void *handle = board_dlopen(lib.file, RTLD_NOW);
    if (!handle) {
        CamOsPrintf(" %s: Can not load %s!\n", who, lib.file);
        std::memset(table, 0, lib.table_size);
        return 0;
    }
    auto *slots = static_cast<unsigned char *>(table);
    size_t i = 0;
    for (const char *name : lib.symbols) {
        // Clears any older error, so that the dlerror below speaks of this lookup.
        dlerror();
        void *sym = dlsym(handle, name);
        if (!sym) {
            const char *why = dlerror();
            CamOsPrintf(" %s: dlsym %s failed, %s\n", who, name, why ? why : "");
            dlclose(handle);
            // Slots filled so far point into the library just closed, so they are wiped with the
            // rest.
            std::memset(table, 0, lib.table_size);
            return 0;
        }
        // With 8-byte pointers symbol 0 lands at offset 8 and symbol 1 at 16; offset 0 is kept for
        // the handle.
        std::memcpy(slots + (i + 1) * sizeof(void *), &sym, sizeof sym);
        ++i;
    }
    std::memcpy(slots, &handle, sizeof handle);
    CamOsPrintf(" %s: success\n", who);
    return 1;
}
