/* Message queues and message modules: one thread per module that calls, for
 * each message, the callback registered for its id; timer messages that turn
 * system-timer expiries into messages; the shared module "cmmod"; reference-
 * counted shared data. */
#ifndef KOVA_UNI_MSG_QUEUE_H
#define KOVA_UNI_MSG_QUEUE_H

#include <stdint.h>

#include "kova/op_ret.h"
#include "uni_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OPRT_MSG_LIST_EMPTY (-502)

/* What a message callback receives. The data is the poster's: the callback
 * owns it and frees it when needed. */
typedef struct {
    uint32_t id; /* the low 16 bits select the callback */
    void *data;
    uint32_t len;
} msg_data_t;

typedef void (*msg_callback)(msg_data_t *msg);

typedef struct msg_que msg_que;
typedef struct msg_node msg_node;

op_ret CreateMsgQueAndInit(msg_que **que);
op_ret PostMsgToQue(msg_que *que, uint32_t id, void *data, uint32_t len);
op_ret PostMsgToQueHead(msg_que *que, uint32_t id, void *data, uint32_t len);
/* Waits for a message and returns the first node without unlinking it. */
op_ret WaitMsgFromQue(msg_que *que, msg_node **node);
msg_data_t *MsgNodeData(msg_node *node);
op_ret DelMsgNodeFromQue(msg_que *que, msg_node *node);
op_ret GetFreeMsgIdFromQue(msg_que *que, uint16_t *id);
op_ret RegMsgCbToQue(msg_que *que, uint16_t id, msg_callback cb);
op_ret UnregMsgCbFromQue(msg_que *que, uint16_t id);
void module_msg_loop(msg_que *que);
/* Stops the loop and frees the queue; -1 (nothing freed) when a running loop
 * does not end within 100 ms. */
op_ret ReleaseMsgQue(msg_que *que);

/* ---- Message modules ------------------------------------------------ */

typedef struct module_s *module_handle;

typedef struct tm_msg tm_msg;
typedef void (*tm_msg_cb)(tm_msg *tm);
/* A timer message; its callback runs on the module's thread and reads its
 * data from the last field. */
struct tm_msg {
    uint16_t timer_id;
    msg_que *que;
    tm_msg_cb cb;
    uint16_t msg_id;
    void *data;
};

op_ret module_create(module_handle *mod, thrd_enter_cb enter, thrd_exit_cb exit, const thrd_param *param);
op_ret module_post_msg(module_handle mod, uint32_t id, void *data, uint32_t len);
op_ret module_post_msg_copy(module_handle mod, uint32_t id, const void *data, uint32_t len);
op_ret module_reg_msgcb(module_handle mod, uint16_t id, msg_callback cb);
op_ret module_unreg_msgcb(module_handle mod, uint16_t id);
op_ret module_get_free_msgid(module_handle mod, uint16_t *id);
op_ret module_cr_tm_msg_hand(module_handle mod, void *data, tm_msg_cb cb, tm_msg **tm);
op_ret module_start_tm_msg(tm_msg *tm, uint32_t ms, uint32_t cyclic);
op_ret module_stop_tm_msg(tm_msg *tm);
/* Unregisters the id, deletes the timer, drops queued expiries of it and
 * frees the handle; from another thread it first waits for a running
 * callback of it to return. */
op_ret module_release_tm_msg(tm_msg *tm);

/* ---- The shared module "cmmod" --------------------------------------- */

op_ret cmmod_init(void);
op_ret cmmod_get_free_msgid(uint16_t *id);
op_ret cmmod_reg_msgcb(uint16_t id, msg_callback cb);
op_ret cmmod_unreg_msgcb(uint16_t id);
op_ret cmmod_post_msg(uint32_t id, void *data, uint32_t len);
op_ret cmmod_post_msg_copy(uint32_t id, const void *data, uint32_t len);
op_ret cmmod_cr_tm_msg_hand(tm_msg_cb cb, void *data, tm_msg **tm);
op_ret cmmod_start_tm_msg(tm_msg *tm, uint32_t ms, uint32_t cyclic);
op_ret cmmod_stop_tm_msg(tm_msg *tm);
op_ret cmmod_release_tm_msg(tm_msg *tm);

/* ---- Shared data ------------------------------------------------------ */

typedef struct {
    mutex_handle lock;
    uint32_t copy; /* 1: the data lies right behind this record */
    uint32_t users;
    uint32_t len;
    void *data;
} share_data;

share_data *CreateShareDataAndInit(void *data, uint32_t len, uint32_t copy, uint32_t users);
op_ret ShareDataIncRef(share_data *sd);
/* The last user frees the record, and the data when it was not copied. */
op_ret ShareDataDecRef(share_data *sd);
op_ret ReleaseShareData(share_data *sd);

#ifdef __cplusplus
}
#endif

#endif
