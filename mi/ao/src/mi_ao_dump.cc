// Audio output: the environment-switched raw dump files of the playback
// path ("User" the caller's data, "Dst" what reaches the driver, and the In
// and Out files of each stage). The handles are module-wide, one set for
// all devices, as the driver's tools expect.
#include "mi_ao_internal.h"

#include "board/board.h"

#include <array>
#include <cstdlib>
#include <cstring>

using namespace mi_ao;

namespace {

// Opens, writes and closes raw dump files of the audio at several points of playback. A dump kind
// names an environment switch and a run of one or two files; opening a kind fills their slots in
// g_files, and dump_write appends to a slot if it is open. A dump that is switched off thus costs
// the playback path only a null test. Each file's name is built from the device, the sample rate
// where it applies, the point in the path and the data format.
struct FileDesc {
    const char *name;
    bool with_rate;  // "MI_AO_Dev%d_%dK_%s.%s"
};

// Indexed by DumpFile, so the rows must keep the order of that enum.
const std::array<FileDesc, kDfCount> kFiles = {{
    {"User", false},
    {"Dst", true},
    {"VqeIn", true},
    {"VqeOut", true},
    {"ResIn", true},
    {"ResOut", true},
    {"DecIn", false},
    {"DecOut", false},
}};

struct KindDesc {
    const char *env;
    DumpFile first;
    int count;
};

// Indexed by DumpKind. A row covers count files from first on: the VQE row, with 2, covers VqeIn
// and VqeOut, so such pairs must stay adjacent in DumpFile.
const std::array<KindDesc, kDumpKindCount> kKinds = {{
    {"MI_AO_DUMP_USER_ENABLE", kDfUser, 1},
    {"MI_AO_DUMP_PCM_ENABLE", kDfDst, 1},
    {"MI_AO_DUMP_VQE_ENABLE", kDfVqeIn, 2},
    {"MI_AO_DUMP_RES_ENABLE", kDfResIn, 2},
    {"MI_AO_DUMP_DEC_ENABLE", kDfDecIn, 2},
}};

FILE *g_files[kDfCount] = {};

const char *extension(MI_U32 dev, DumpFile f) {
    if (f == kDfUser) return "unknown";
    if (f == kDfDecIn) {
        switch (g_dev[dev].chn[0].stAdec.eAdecType) {
        case MI_AO_ADEC_G711A: return "g711a";
        case MI_AO_ADEC_G711U: return "g711u";
        case MI_AO_ADEC_G726: return "g726";
        default: return "unknown";
        }
    }
    return "pcm";
}

// The resampler's input still has the caller's rate; the other files named with a rate use the
// device's.
MI_U32 rate_of(MI_U32 dev, DumpFile f) {
    return f == kDfResIn ? g_dev[dev].chn[0].u32ResmpInRate : g_dev[dev].stAttr.u32SampleRate;
}

FILE *open_file(const char *dir, MI_U32 dev, DumpFile f) {
    if (dev >= MI_AO_DEV_NUM_MAX) return nullptr;
    char path[512];
    const FileDesc &d = kFiles[f];
    // The rate is cut to whole kHz: 44100 on device 0 gives MI_AO_Dev0_44K_Dst.pcm, and 11025
    // gives 11K.
    if (d.with_rate)
        std::snprintf(path, sizeof path, "%s/MI_AO_Dev%d_%dK_%s.%s", dir, static_cast<int>(dev),
                      static_cast<int>(rate_of(dev, f) / 1000), d.name, extension(dev, f));
    else
        std::snprintf(path, sizeof path, "%s/MI_AO_Dev%d_%s.%s", dir, static_cast<int>(dev), d.name,
                      extension(dev, f));
    // Mode w+ empties an existing file, so each opening starts a new recording under the same
    // name.
    FILE *fp = board_fopen(path, "w+");
    if (!fp) AO_ERR("open file[%s] failed\n", path);
    return fp;
}

}  // namespace

namespace mi_ao {

void dump_write(DumpFile f, const void *data, size_t len) {
    if (f < 0 || f >= kDfCount || !data || len == 0) return;
    if (FILE *fp = g_files[f]) std::fwrite(data, 1, len, fp);
}

}  // namespace mi_ao

FILE *__MI_AO_OpenFile(const char *dir, MI_U32 dev, const char *name) {
    if (!dir || !name) return nullptr;
    for (int f = 0; f < kDfCount; ++f)
        if (std::strcmp(kFiles[static_cast<size_t>(f)].name, name) == 0)
            return open_file(dir, dev, static_cast<DumpFile>(f));
    return nullptr;
}

MI_S32 _MI_AO_OpenDumpFile(MI_U32 dev, MI_S32 kind) {
    if (kind < 0 || kind >= kDumpKindCount) {
        AO_ERR("dump type error!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    const KindDesc &k = kKinds[static_cast<size_t>(kind)];
    // A switch that is off counts as success, as does a missing directory below, since dumps are
    // optional.
    if (!_MI_AudioDumpSwitchOn(k.env)) return 0;
    const char *dir = std::getenv("MI_AO_DUMP_PATH");
    if (!dir || !*dir) {
        AO_ERR("Env variable \"MI_AO_DUMP_PATH\" has not set!!!\n");
        return 0;
    }
    for (int i = 0; i < k.count; ++i) {
        auto f = static_cast<DumpFile>(k.first + i);
        // A handle still open from an earlier enable (another device) is
        // closed first, so none is lost.
        if (g_files[f]) std::fclose(g_files[f]);
        g_files[f] = open_file(dir, dev, f);
        if (!g_files[f])
            AO_ERR("Open dump file failed! Dev[%d] Path[%s] %s \n", static_cast<int>(dev), dir, kFiles[f].name);
    }
    return 0;
}

// The device is ignored because the handles are module-wide.
MI_S32 _MI_AO_CloseDumpFile(MI_U32, MI_S32 kind) {
    if (kind < 0 || kind >= kDumpKindCount) {
        AO_ERR("dump type error!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    const KindDesc &k = kKinds[static_cast<size_t>(kind)];
    for (int i = 0; i < k.count; ++i) {
        FILE *&fp = g_files[k.first + i];
        if (fp) std::fclose(fp);
        // Cleared so that dump_write stops using the handle and a second close does nothing.
        fp = nullptr;
    }
    return 0;
}
