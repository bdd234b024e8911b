// kvtool --dir DIR (write KEY VALUE | read KEY | delete KEY | list)
//
// Works on the store files in DIR of this machine (kova_user.db, its backup
// and kova_enckey.db). A store that does not exist yet is created.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "board/board.h"
#include "kv_storage.h"
#include "simplekv.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: kvtool --dir DIR write KEY VALUE\n"
            "       kvtool --dir DIR read KEY\n"
            "       kvtool --dir DIR delete KEY\n"
            "       kvtool --dir DIR list\n");
    return 2;
}

void print_key(const char *key, void *) { printf("%s\n", key); }

int run(const std::string &cmd, int argc, char **argv) {
    if (cmd == "write" && argc == 2) {
        int r = kvs_write(argv[0], reinterpret_cast<const uint8_t *>(argv[1]), static_cast<uint32_t>(strlen(argv[1])));
        if (r != 0) fprintf(stderr, "kvtool: write %s failed (%d)\n", argv[0], r);
        return r == 0 ? 0 : 1;
    }
    if (cmd == "read" && argc == 1) {
        uint8_t *v = nullptr;
        uint32_t n = 0;
        int r = kvs_read(argv[0], &v, &n);
        if (r != 0) {
            fprintf(stderr, r == OPRT_KVS_KEY_ABSENT ? "kvtool: no key %s\n" : "kvtool: read %s failed\n", argv[0]);
            return 1;
        }
        fwrite(v, 1, n, stdout);
        printf("\n");
        kvs_free_data(v);
        return 0;
    }
    if (cmd == "delete" && argc == 1) {
        int r = kvs_delete(argv[0]);
        if (r != 0) fprintf(stderr, "kvtool: delete %s failed (%d)\n", argv[0], r);
        return r == 0 ? 0 : 1;
    }
    if (cmd == "list" && argc == 0) return simplekv_list_keys(print_key, nullptr) == 0 ? 0 : 1;
    return usage();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4 || strcmp(argv[1], "--dir") != 0) return usage();
    char dir[PATH_MAX];
    if (realpath(argv[2], dir) == nullptr) {
        fprintf(stderr, "kvtool: no directory %s\n", argv[2]);
        return 1;
    }
    // The directory is a path of this machine, not a device path.
    board_set_root("/");
    std::string path = std::string(dir) + "/";
    if (path.size() > KV_PATH_MAX) {
        fprintf(stderr, "kvtool: directory path longer than %u characters\n", KV_PATH_MAX);
        return 1;
    }
    // The key given here is used only for a store whose key file is missing.
    const uint8_t key[16] = {0};
    int r = kvs_init(path.c_str(), key, 16);
    if (r != 0) {
        fprintf(stderr, "kvtool: cannot open the store in %s (%d)\n", dir, r);
        return 1;
    }
    r = run(argv[3], argc - 4, argv + 4);
    kvs_uninit();
    return r;
}
