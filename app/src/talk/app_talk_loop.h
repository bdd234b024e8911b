/*
 * The command loop's thread, the values it owns that other threads read and
 * change (the calling door, the indoor talk flag, the Wi-Fi request), and
 * the message queues through which the application's threads post work to
 * each other: commands for the indoor unit (read by the loop, one per
 * pass), MP4 recording orders and SD-card orders (read by their threads).
 */
#ifndef APP_TALK_LOOP_H
#define APP_TALK_LOOP_H

#include "app_indoor_frame.h"

#include <atomic>
#include <cstdint>

/* Idle passes before a silent line is re-opened; 65535 (bit 15 set) once a
 * frame has arrived, which stops the count. */
enum : uint32_t { TALK_WATCHDOG_START = 3000, TALK_WATCHDOG_DISARMED = 65535 };

/* The door named by the last call or channel switch: 0 and 1 the doors, 2
 * and 3 the camera channels. Always below INDOOR_DOOR_COUNT. */
extern std::atomic<uint8_t> g_calling_door;
/* Argument 2 of the last command 21, cleared by command 17. */
extern std::atomic<uint8_t> g_indoor_talk_flag;
/* Low four bits of payload value 6 of the last command 21. */
extern std::atomic<uint8_t> g_wifi_request;

/* Thread body: hello frame, then one pass per millisecond when idle:
 * countdown actions, one queued command out, the line read, at most one
 * received command handled. */
void *ProcessTalkData(void *arg);

/* The command table: handles one frame fetched from the indoor unit.
 * Commands without a row (and all above 56) are ignored. */
void HandleIndoorCommand(const IndoorFrame *frame);

/* ---- Message queues ------------------------------------------------------ */

/* Key numbers of the queues (board_msg_key); 123 is made and never used. */
enum TalkQueue {
    TALK_QUEUE_SPARE = 0,
    TALK_QUEUE_INDOOR_CMD,
    TALK_QUEUE_MP4_CTRL,
    TALK_QUEUE_CARD_EVENT,
    TALK_QUEUE_COUNT
};
enum : int {
    TALK_QUEUE_KEY_SPARE = 123,
    TALK_QUEUE_KEY_INDOOR_CMD = 127,
    TALK_QUEUE_KEY_MP4_CTRL = 128,
    TALK_QUEUE_KEY_CARD_EVENT = 129,
};
/* The fixed type word of each message. */
enum : long {
    INDOOR_CMD_MSG_TYPE = 1239,
    MP4_CTRL_MSG_TYPE = 1240,
    CARD_EVENT_MSG_TYPE = 1241,
};

/* A command for the indoor unit, sent by the loop as a status frame. */
struct IndoorCmdMsg {
    long type;
    uint8_t cmd, a1, a2, a3;
};
/* An MP4 recording order: order (1 start, 0 stop), feedback flag,
 * disconnect flag (hand the card over after stopping) and a fourth byte. */
struct Mp4CtrlMsg {
    long type;
    uint8_t order, feedback, disconnect, fourth;
    uint8_t unused[4];
};
/* An SD-card order and its two arguments. */
enum : uint8_t { CARD_ORDER_FORMAT = 1, CARD_ORDER_UPGRADE = 2, CARD_ORDER_CONNECT_TEST = 4 };
struct CardEventMsg {
    long type;
    uint8_t order, arg1, arg2;
    uint8_t unused[5];
};
/* The payload after the type word is what goes through the queue. */
constexpr size_t kIndoorCmdPayload = 4;
constexpr size_t kMp4CtrlPayload = 8;
constexpr size_t kCardEventPayload = 8;

/* Creates or opens the four queues (mode 0600) and empties them: orders
 * left by an earlier run of the process are never carried out. Every call
 * below opens them first when needed. 0, or -1 when a queue cannot be had. */
int TalkQueuesOpen(void);
/* Removes the queues for good (also from a signal handler); the next
 * use opens fresh ones. */
void TalkQueuesRemove(void);
/* The same for a stopping process (signal-handler safe): the queues are
 * not made again by any later use. */
void TalkQueuesRemoveForStop(void);

/* Posts a command for the indoor unit (any thread; waits while the queue is
 * full). 0 or -1. */
int PostIndoorCmd(uint8_t cmd, uint8_t a1, uint8_t a2, uint8_t a3);
/* Takes one posted command without waiting and, when there was one, sends
 * it as a status frame. */
void FlushIndoorCmdQueue(void);
/* Sends every command still posted, then this one, at once: a result sent
 * this way never reaches the indoor unit before a notice posted earlier.
 * What SendIndoorStatusFrame returns for this one. */
int SendIndoorCmdAfterPosted(uint8_t cmd, uint8_t a1, uint8_t a2, uint8_t a3);
/* Post an MP4 recording order and an SD-card order. 0 or -1. */
int PostMp4Ctrl(uint8_t order, uint8_t feedback, uint8_t disconnect, uint8_t fourth);
int PostCardEvent(uint8_t order, uint8_t a1, uint8_t a2);
/* The readers' side of the last two (the MP4 thread and the card thread):
 * 1 and the message, 0 when none waits, -1 on error. Never wait. */
int TakeMp4CtrlMsg(Mp4CtrlMsg *out);
int TakeCardEventMsg(CardEventMsg *out);

#endif /* APP_TALK_LOOP_H */
