/* Test-only hooks of the video message; only tests include this. */
#ifndef KOVA_VIDEO_MSG_TEST_HOOKS_H
#define KOVA_VIDEO_MSG_TEST_HOOKS_H

#include <stdint.h>

#include "kova/op_ret.h"
#include "kova_ipc_notify.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the notification call (null: the real one). */
typedef op_ret (*video_msg_notify_fn)(const NotificationMessage *msg);
void video_msg_test_set_notify(video_msg_notify_fn fn);
/* A message with another notification name (0..22; above: -2). */
op_ret video_msg_test_leave(const uint8_t *pic, uint32_t size, uint32_t name);
/* 0 idle, 1 recording, 2 uploading. */
uint32_t video_msg_test_state(void);
/* The message duration in seconds after init's checks; 0 when not
 * initialised. */
uint32_t video_msg_test_duration(void);

#ifdef __cplusplus
}
#endif

#endif
