/* The encrypted key-value file: "kova_user.db" with up to 512 AES-128
 * values indexed by a CRC-checked header, its byte-copy backup
 * "kova_user.db_bak" and the key file "kova_enckey.db". */
#ifndef KOVA_SIMPLEKV_H
#define KOVA_SIMPLEKV_H

#include <stddef.h>
#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KV_DB_NAME "kova_user.db"
#define KV_DB_BAK_NAME "kova_user.db_bak"
#define KV_KEY_NAME "kova_enckey.db"

#define KV_MAGIC 0x55AA55AAu
#define KV_VERSION 2u
#define KV_MAG_REC_MAX 512u
#define KV_HD_SIZE 28u
#define KV_REC_SIZE 56u
#define KV_DATA_HD_SIZE (KV_HD_SIZE + KV_REC_SIZE * KV_MAG_REC_MAX) /* 28700 */
#define KV_V0_DATA_HD_SIZE 2048u
#define KV_KEY_MAX 32u
#define KV_PATH_MAX 114u
/* Stored bytes are counted in 16 bits and checked by a 16-bit-length CRC:
 * the largest padded value that fits. */
#define KV_VALUE_STORED_MAX 65520u

/* The 28-byte header at offset 0, fields little-endian on file. */
typedef struct {
    uint32_t crc32;
    uint32_t version;
    uint32_t wr_count;
    uint32_t data_hd_size;
    uint32_t magic;
    uint32_t mag_rec_max;
    uint32_t mag_rec_cnt;
} DATA_HD_S;

/* One 56-byte record of the table that follows the header. */
typedef struct {
    uint32_t valid;
    char key[36];
    uint32_t size;
    uint32_t start;
    uint16_t datalen;
    uint16_t padding;
    uint32_t crc32;
} mag_rec;

op_ret simplekv_init(const char *path, const uint8_t *key, uint32_t key_len);
op_ret simplekv_read(const char *key, uint8_t **value, uint32_t *len);
op_ret simplekv_fuzz_read(const char *prefix, uint32_t *index, uint8_t **value, uint32_t *len);
op_ret simplekv_write(const char *key, const uint8_t *value, uint32_t len);
op_ret simplekv_delete(const char *key);
op_ret simplekv_fuzz_delete(const char *prefix);
op_ret simplekv_format(void);
void simplekv_show_status(void);
op_ret simplekv_free_data(uint8_t *data);
void simplekv_deinit(void);
op_ret simplekv_factory(void);
/* Keys of the valid records in table order, for listing tools: calls fn
 * with each key. */
op_ret simplekv_list_keys(void (*fn)(const char *key, void *ctx), void *ctx);

/* The file layer under the store. Tests install one that fails or stops
 * at a chosen call; NULL restores the board's files. */
typedef struct {
    void *(*open)(const char *path, const char *mode);
    size_t (*read)(void *buf, size_t n, void *f);
    size_t (*write)(const void *buf, size_t n, void *f);
    int (*seek)(void *f, long off, int whence);
    int (*flush)(void *f);
    int (*sync)(void *f);
    int (*close)(void *f);
    int (*remove)(const char *path);
    int (*rename)(const char *from, const char *to);
    int (*exists)(const char *path);
    long (*size)(void *f);
} simplekv_file_ops;

void simplekv_set_file_ops(const simplekv_file_ops *ops);
const simplekv_file_ops *simplekv_board_file_ops(void);

#ifdef __cplusplus
}
#endif

#endif
