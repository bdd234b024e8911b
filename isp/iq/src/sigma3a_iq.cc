// Loading the algorithm IQ file: root from the ISP, whole-file read, sum
// check into an item store.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "board/board.h"
#include "isp_api.h"
#include "sigma3a_iq.h"

namespace {

// The whole file, when it is a regular file of a plausible size.
bool read_file(const char *path, std::vector<uint8_t> &out) {
    FILE *f = board_fopen(path, "rb");
    if (!f) return false;
    struct stat st;
    // The open descriptor is examined, not the path, so the file checked is the one read. The size
    // limit is applied before the buffer is sized from it.
    bool ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              static_cast<uint64_t>(st.st_size) <= SIGMA3A_IQ_FILE_MAX;
    if (!ok) {
        printf("IQ file %s is not a regular file of at most %u bytes\n", path, SIGMA3A_IQ_FILE_MAX);
    } else {
        out.resize(static_cast<size_t>(st.st_size));
        // An empty file counts as read and is refused later by the parser's length check; a short
        // read fails here.
        ok = out.empty() || fread(out.data(), 1, out.size(), f) == out.size();
    }
    fclose(f);
    return ok;
}

}  // namespace

// On success the caller owns the store and releases it with Sigma3A_ReleaseIqData. An earlier
// handle in *pp is overwritten without being freed, so release it first.
extern "C" int32_t Sigma3A_LoadIqFile(DbgItemsStore **pp, int32_t number) {
    if (!pp) return -1;
    *pp = nullptr;
    char root[ISP_IQ_ROOT_SIZE];
    std::snprintf(root, sizeof root, "%s", SIGMA3A_IQ_DEFAULT_ROOT);
    char answered[ISP_IQ_ROOT_SIZE] = {};
    // The default root stays unless the call succeeds with a non-empty answer.
    if (MI_ISP_GetIqRoot(0, answered) == 0 && answered[0] != '\0') {
        std::memcpy(root, answered, sizeof root);
        printf("change isproot : %s\n", root);
    }
    char path[128];
    // With the default root, number 0 gives /config/iqfile/iqfile0.bin.
    std::snprintf(path, sizeof path, "%s/iqfile%d.bin", root, number);
    std::vector<uint8_t> bytes;
    FILE *probe = board_fopen(path, "rb");
    if (!probe) {
        printf("Failed to open IQ file %s.\n", path);
        return -1;
    }
    fclose(probe);
    printf("Load iq file %s\n", path);
    if (!read_file(path, bytes)) return -1;
    if (Sigma3A_ParseIqData(pp, bytes.data(), bytes.size()) != 0) {
        printf("Failed to load IQ file.\n");
        *pp = nullptr;
        return -1;
    }
    return 0;
}
