// The board's file calls behind stream storage's table.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "ss_file_ops.h"
#include "ss_test_hooks.h"

namespace kova_ss {
namespace {

// Supplies the board's file calls as one table and holds the pointer that decides which table is
// in use. Callers fetch the table through ops() at the time of a call, so one installed with
// set_file_ops takes effect from the next call on. The two query helpers at the end go through
// ops() too and so follow an installed table.
void *b_open(const char *path, const char *mode) { return board_fopen(path, mode); }
size_t b_read(void *buf, size_t n, void *f) { return fread(buf, 1, n, static_cast<FILE *>(f)); }
size_t b_write(const void *buf, size_t n, void *f) { return fwrite(buf, 1, n, static_cast<FILE *>(f)); }
int b_seek(void *f, long off, int whence) { return fseek(static_cast<FILE *>(f), off, whence); }
int b_sync(void *f) {
    FILE *fp = static_cast<FILE *>(f);
    // fflush hands stdio's buffer to the kernel before fsync runs; fsync alone would miss bytes
    // still held in the FILE.
    if (fflush(fp) != 0) return -1;
    return fsync(fileno(fp));
}
int b_close(void *f) { return fclose(static_cast<FILE *>(f)); }
int b_mkdirs(const char *path) { return board_mkdirs(path, 0755); }
int b_rename(const char *from, const char *to) { return board_rename(from, to); }
int b_unlink(const char *path) { return board_unlink(path); }
int b_rmdir(const char *path) { return board_rmdir(path); }
int b_truncate(const char *path, long len) { return board_truncate(path, len); }
int b_stat(const char *path, struct stat *st) { return board_stat(path, st); }

int b_list(const char *path, std::vector<DirEntry> *out) {
    DIR *d = board_opendir(path);
    if (d == nullptr) return -1;
    out->clear();
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        bool dir = e->d_type == DT_DIR;
        // Some file systems leave d_type unset, so stat decides; an entry that cannot be examined
        // is listed as no directory.
        if (e->d_type == DT_UNKNOWN) {
            std::string full = std::string(path) + "/" + e->d_name;
            struct stat st;
            dir = board_stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        out->push_back({e->d_name, dir});
    }
    closedir(d);
    return 0;
}

int b_sync_dir(const char *path) {
    int fd = board_open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -1;
    // The result is kept so that the descriptor is closed after a failed fsync as well.
    int r = fsync(fd);
    board_close(fd);
    return r;
}

const FileOps kBoard = {b_open,  b_read,   b_write,    b_seek, b_sync, b_close, b_mkdirs, b_rename,
                        b_unlink, b_rmdir, b_truncate, b_stat, b_list, b_sync_dir};

std::atomic<const FileOps *> g_ops{&kBoard};

}  // namespace

const FileOps &ops() { return *g_ops.load(); }
const FileOps &board_file_ops() { return kBoard; }
// Null puts the board's table back. Only the pointer is kept, so an installed table must outlive
// its use.
void set_file_ops(const FileOps *o) { g_ops.store(o ? o : &kBoard); }

long file_size(const char *path) {
    struct stat st;
    if (ops().stat(path, &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

bool is_dir(const char *path) {
    struct stat st;
    return ops().stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kova_ss
