/*
 * Files that must survive a power cut whole: settings, the channel names
 * and the network configuration files. A file is never truncated and
 * rewritten in place; the new content goes to "<path>.new", which is
 * synced, renamed over the file and its folder synced, so that after a cut
 * at any moment the file holds its old content or its new one, never an
 * empty or partial one.
 */
#ifndef APP_DURABLE_FILE_H
#define APP_DURABLE_FILE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the file at a device path with len bytes of data. 0 once the new
 * content is in place on the storage; -1 (errno set, a line logged) when a
 * step failed: the file then holds the old content, or the new one when
 * only the folder's sync failed. */
int DurableFileReplace(const char *path, const void *data, size_t len);
/* Removes the file and any "<path>.new" a replacement cut short by a power
 * cut left beside it: 0 when neither is there any more; -1 (errno set, a
 * line logged) otherwise. */
int DurableFileRemove(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* APP_DURABLE_FILE_H */
