// Codec of the kernel's memory summary ("/proc/meminfo"): text in, figures
// out, no file access.
#ifndef KOVA_IPC_MEMINFO_H
#define KOVA_IPC_MEMINFO_H

#include <stdint.h>

#include "kova/op_ret.h"

typedef struct {
    uint64_t total_kb;
    uint64_t free_kb;
    uint64_t cached_kb;
} ipc_meminfo;

/* Reads the keyed form ("MemTotal:" first; lines found by their key in any
 * order, a missing one is 0) or the old table form ("Mem:" on the second
 * line, bytes). -1 when the text is neither. */
op_ret ipc_meminfo_parse(const char *text, ipc_meminfo *out);

#endif
