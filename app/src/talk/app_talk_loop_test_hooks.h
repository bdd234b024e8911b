/*
 * Test hooks of the command loop: its start and single passes on the
 * caller's thread, the watchdog, and the indoor-command queue's reader.
 * Only tests include this.
 */
#ifndef APP_TALK_LOOP_TEST_HOOKS_H
#define APP_TALK_LOOP_TEST_HOOKS_H

#include "app_talk_loop.h"

/* What the thread does before its first pass: queues, hello frame, watchdog
 * armed. */
void TalkLoopBegin(void);
/* One pass without the idle wait: 1 when a received command was handled,
 * 0 when the pass was idle. */
int TalkLoopPass(void);
uint32_t TalkLoopWatchdog(void);
/* Takes one posted indoor command without sending it: 1, 0 none, -1. */
int TakeIndoorCmd(IndoorCmdMsg *out);

#endif /* APP_TALK_LOOP_TEST_HOOKS_H */
