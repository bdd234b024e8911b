/*
 * The file steps of DurableFileReplace, replaceable so that tests cut the
 * power at each of them. Only tests include this.
 */
#ifndef APP_DURABLE_FILE_TEST_HOOKS_H
#define APP_DURABLE_FILE_TEST_HOOKS_H

#include <stddef.h>
#include <sys/types.h>

struct DurableFileOps {
    int (*open)(const char *path); /* create or truncate for writing: a descriptor or -1 */
    ssize_t (*write)(int fd, const void *data, size_t len);
    int (*sync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char *from, const char *to);
    int (*sync_dir)(const char *dir);
    int (*unlink)(const char *path);
};

/* Installs the steps; nullptr puts the real ones (through the board seam)
 * back. */
void DurableFileSetOps(const DurableFileOps *ops);

#endif /* APP_DURABLE_FILE_TEST_HOOKS_H */
