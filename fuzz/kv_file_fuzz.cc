// Key-value file load on an arbitrary store file: the store opens it (or
// refuses it and starts empty), every listed key reads back, and a new key
// written after the load leaves every other key readable.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/board.h"
#include "simplekv.h"
#include "uni_log.h"

// The board's files: paths are used as they are, under a directory of this
// process.
extern "C" FILE *board_fopen(const char *path, const char *mode) { return fopen(path, mode); }
extern "C" int board_access(const char *path, int mode) { return access(path, mode); }
extern "C" int board_remove(const char *path) { return remove(path); }
extern "C" int board_rename(const char *from, const char *to) { return rename(from, to); }

namespace {
const uint8_t kKey[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
std::string g_dir;

void clear() {
    for (const char *n : {KV_DB_NAME, KV_DB_BAK_NAME, KV_KEY_NAME, KV_DB_NAME ".corrupt", KV_DB_BAK_NAME ".corrupt"})
        remove((g_dir + n).c_str());
}
int no_sync(void *) { return 0; }  // what is fuzzed is the format, not the disk
void remove_dir() {
    clear();
    rmdir(g_dir.c_str());
}
void collect(const char *key, void *ctx) { static_cast<std::vector<std::string> *>(ctx)->push_back(key); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_dir.empty()) {
        uni_log_set_level(0);
        char tmpl[] = "/tmp/kova_kv_fuzz.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        g_dir = std::string(tmpl) + "/";
        atexit(remove_dir);
        static simplekv_file_ops ops = *simplekv_board_file_ops();
        ops.sync = no_sync;
        simplekv_set_file_ops(&ops);
    }
    clear();
    FILE *f = fopen((g_dir + KV_DB_NAME).c_str(), "wb");
    if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();
    if (simplekv_init(g_dir.c_str(), kKey, 16) == 0) {
        std::vector<std::string> keys;
        simplekv_list_keys(collect, &keys);
        std::vector<std::string> readable;
        for (const std::string &k : keys) {
            uint8_t *v = nullptr;
            uint32_t n = 0;
            if (simplekv_read(k.c_str(), &v, &n) == 0) {
                volatile uint8_t sink = 0;
                for (uint32_t i = 0; i < n; ++i) sink ^= v[i];
                simplekv_free_data(v);
                readable.push_back(k);
            }
        }
        // A new key never lands on a live value.
        static const uint8_t kValue[40] = {1, 2, 3};
        if (simplekv_write("fuzz.new.key", kValue, sizeof kValue) == 0) {
            for (const std::string &k : readable) {
                uint8_t *v = nullptr;
                uint32_t n = 0;
                if (k != "fuzz.new.key" && simplekv_read(k.c_str(), &v, &n) != 0) abort();
                simplekv_free_data(v);
            }
        }
        simplekv_deinit();
    }
    clear();
    return 0;
}
