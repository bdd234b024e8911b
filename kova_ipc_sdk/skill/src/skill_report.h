// Codec of the skills report: the table of values in, the escaped JSON
// text out, no upload.
#ifndef KOVA_SKILL_REPORT_H
#define KOVA_SKILL_REPORT_H

#include <stddef.h>
#include <stdint.h>

#include "kova_ipc_skill.h"

typedef struct {
    uint32_t value[IPC_SKILL_KIND_NUM]; /* the extra kind's entry is unused */
    char extra[IPC_SKILL_EXTRA_MAX + 1];
    /* An extra text longer than IPC_SKILL_EXTRA_MAX was given: it cannot be
     * cut (the report would no longer be JSON), so no report is made. */
    uint8_t extra_too_long;
} ipc_skill_table;

/* Writes the report into buf (size bytes, at most IPC_SKILL_BUF_SIZE are
 * used). 0, or -2 when the text would reach the buffer's size or the extra
 * text was too long. */
op_ret ipc_skill_build(const ipc_skill_table *t, uint32_t video_num, char *buf, size_t size);

#endif
