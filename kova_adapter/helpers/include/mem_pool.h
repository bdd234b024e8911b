/* The SDK's allocation pair over a partitioned block pool: small requests
 * come from fixed-size blocks, the rest (and the overflow) from the system
 * allocator. */
#ifndef KOVA_MEM_POOL_H
#define KOVA_MEM_POOL_H

#include <stddef.h>
#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OPRT_MEM_PARTITION_NOT_FOUND (-110)
#define OPRT_MEM_PARTITION_FULL (-112)
#define OPRT_MEM_PARTITION_EMPTY (-113)

/* One row of a partition table. */
typedef struct {
    uint32_t blk_size;
    uint32_t blk_cnt;
} mem_part_table_t;

#define MEM_PARTITION_NUM 4
/* {16, 64}, {32, 32}, {64, 32}, {256, 8}. */
extern const mem_part_table_t mem_part_table[MEM_PARTITION_NUM];

/* A partition's figures, as the pool listing shows them. */
typedef struct {
    void *begin;
    void *end; /* last byte of the block array */
    void *pMemFreeList;
    uint32_t memBlkSize;
    uint32_t memNBlks;
    uint32_t memNFree;
} mem_partition_info;

op_ret mem_pool_init(const mem_part_table_t *table, uint32_t cnt);
op_ret mem_pool_default_init(void);
void mem_pool_release(void);
void mem_pool_show(void);
/* Figures of partition idx (table order); -2 when there is none. */
op_ret mem_pool_get_partition(uint32_t idx, mem_partition_info *info);

/* Where the pool reports a failed allocation, a bad Free and its listing.
 * The pool sits below the logger: the logger installs its print here when
 * it starts (uni_log_init); until then the pool prints nothing. raw 1: a
 * listing line printed as it is (file, line and func are NULL/0); raw 0: an
 * error line, with the pool's own source position. */
typedef void (*mem_pool_report_fn)(int raw, const char *file, int line, const char *func, const char *text);
void mem_pool_set_report(mem_pool_report_fn fn);

void *Malloc(size_t size);
void Free(void *ptr);

#ifdef __cplusplus
}
#endif

#endif
