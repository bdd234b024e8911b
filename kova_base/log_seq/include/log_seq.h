/* Log sequences: a small flight recorder of the last ten steps of one
 * operation, frozen and handed to an error callback when a step fails. */
#ifndef KOVA_LOG_SEQ_H
#define KOVA_LOG_SEQ_H

#include <stdint.h>

#include "kova/op_ret.h"
#include "uni_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OPRT_LOG_SEQ_FAILED (-1200)
#define OPRT_LOG_SEQ_NOT_FAILED (-1201)

#define LOG_SEQ_NAME_LEN 15
#define LOG_SEQ_REC_NUM 10
#define LOG_SEQ_STR_LEN 242

/* Value types of a record. */
#define LS_TP_NONE 0
#define LS_TP_INT 1
#define LS_TP_HEX 2
#define LS_TP_TIME 3
#define LS_TP_STR 4

typedef struct {
    uint8_t seq;
    uint8_t type;
    uint8_t pad[2];
    union {
        int32_t i;
        uint32_t u;
        uint32_t time;
        char str[20];
    } val;
} log_seq_rec;

typedef struct log_seq log_seq;
typedef void (*log_seq_err_cb)(log_seq *ls, uint32_t err_time, uint8_t repeat);

struct log_seq {
    char name[LOG_SEQ_NAME_LEN + 1];
    uint32_t err_time;
    mutex_handle lock;
    log_seq_err_cb err_cb;
    uint8_t repeat;
    log_seq_rec last_err;
    uint8_t state; /* 0 empty, 1 recording, 2 failed */
    uint8_t wr_idx;
    uint8_t cnt;
    log_seq_rec recs[LOG_SEQ_REC_NUM];
};

op_ret create_log_seq(const char *name, log_seq_err_cb cb, log_seq **ls);
void delete_log_seq(log_seq *ls);
op_ret reset_log_seq(log_seq *ls);
op_ret insert_log_seq(log_seq *ls, const log_seq_rec *rec);
op_ret insert_error_log_seq(log_seq *ls, const log_seq_rec *rec);
/* Renders a failed sequence into a Malloc buffer of 242 bytes. */
op_ret make_log_seq_string(log_seq *ls, char **out);

#ifdef __cplusplus
}
#endif

#endif
