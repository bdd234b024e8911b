// The file calls of stream storage. Everything stream storage does on the
// card goes through this table, so that tests can fail any call, or cut the
// process in the middle of one, and check what a power loss leaves behind.
#ifndef KOVA_SS_FILE_OPS_H
#define KOVA_SS_FILE_OPS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace kova_ss {

struct DirEntry {
    std::string name;
    bool is_dir;
};

// Results as the system calls they stand for: 0 / count, or -1 with errno.
struct FileOps {
    void *(*open)(const char *path, const char *mode);
    size_t (*read)(void *buf, size_t n, void *f);
    size_t (*write)(const void *buf, size_t n, void *f);
    int (*seek)(void *f, long off, int whence);
    // fflush and fsync: the bytes written are on the card when it returns 0.
    int (*sync)(void *f);
    int (*close)(void *f);
    int (*mkdirs)(const char *path);
    int (*rename)(const char *from, const char *to);
    int (*unlink)(const char *path);
    int (*rmdir)(const char *path);
    int (*truncate)(const char *path, long len);
    int (*stat)(const char *path, struct stat *st);
    // The entries of a directory except "." and "..", in no order.
    int (*list)(const char *path, std::vector<DirEntry> *out);
    // Makes a directory's own entries (creations, renames) durable.
    int (*sync_dir)(const char *path);
};

// The table in use (the board's calls unless a test installed its own).
const FileOps &ops();
const FileOps &board_file_ops();

// Size of a file, -1 when it cannot be examined.
long file_size(const char *path);
bool is_dir(const char *path);

}  // namespace kova_ss

#endif
