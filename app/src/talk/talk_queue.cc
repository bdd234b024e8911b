// The System V message queues between the application's threads.
#include "app_device_state.h"
#include "app_log.h"
#include "app_serial_link.h"
#include "app_talk_loop.h"
#include "app_talk_loop_test_hooks.h"
#include "board/board.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

static_assert(sizeof(IndoorCmdMsg) - offsetof(IndoorCmdMsg, cmd) >= kIndoorCmdPayload, "indoor command payload");
static_assert(sizeof(Mp4CtrlMsg) - offsetof(Mp4CtrlMsg, order) >= kMp4CtrlPayload, "MP4 order payload");
static_assert(sizeof(CardEventMsg) - offsetof(CardEventMsg, order) >= kCardEventPayload, "card order payload");

namespace {

constexpr int kKeys[TALK_QUEUE_COUNT] = {TALK_QUEUE_KEY_SPARE, TALK_QUEUE_KEY_INDOOR_CMD, TALK_QUEUE_KEY_MP4_CTRL,
                                         TALK_QUEUE_KEY_CARD_EVENT};
// Owner read and write only: a queue without permission bits cannot be
// used by a process that is not root.
constexpr int kQueueMode = 0600;

std::mutex g_open_mu;
std::atomic<bool> g_open{false};
// Held from taking a posted indoor command until it is on the line, so a
// frame sent straight after the queue is emptied cannot overtake one the
// command loop has taken but not yet written.
std::mutex g_indoor_out_mu;
// Set when the process is stopping: the queues are not made again.
std::atomic<bool> g_stopping{false};

std::atomic<int32_t> &queue_id(TalkQueue q) {
    switch (q) {
    case TALK_QUEUE_SPARE: return DeviceState.talk_queue_id;
    case TALK_QUEUE_INDOOR_CMD: return DeviceState.indoor_cmd_queue_id;
    case TALK_QUEUE_MP4_CTRL: return DeviceState.mp4_ctrl_queue_id;
    default: return DeviceState.card_event_queue_id;
    }
}

// Takes every message that waits in the queue; returns how many.
int drain(int id) {
    struct {
        long type;
        uint8_t data[64];
    } m;
    int n = 0;
    while (msgrcv(id, &m, sizeof m.data, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) ++n;
    return n;
}

bool ensure_open() {
    if (g_open.load(std::memory_order_acquire)) return true;
    return TalkQueuesOpen() == 0;
}

int post(TalkQueue q, const void *msg, size_t payload) {
    if (!ensure_open()) return -1;
    int id = queue_id(q).load();
    while (msgsnd(id, msg, payload, 0) != 0) {
        if (errno == EINTR) continue;
        APP_ERR("queue %d: message not posted: %s", kKeys[q], strerror(errno));
        return -1;
    }
    return 0;
}

int take(TalkQueue q, void *msg, size_t payload) {
    if (!ensure_open()) return -1;
    ssize_t n = msgrcv(queue_id(q).load(), msg, payload, 0, IPC_NOWAIT | MSG_NOERROR);
    if (n >= 0) return 1;
    if (errno == ENOMSG || errno == EINTR) return 0;
    APP_ERR("queue %d: %s", kKeys[q], strerror(errno));
    return -1;
}

}  // namespace

int TalkQueuesOpen(void) {
    std::lock_guard<std::mutex> lk(g_open_mu);
    if (g_open.load()) return 0;
    if (g_stopping.load()) return -1;
    for (int q = 0; q < TALK_QUEUE_COUNT; ++q) {
        int id = msgget(board_msg_key(kKeys[q]), IPC_CREAT | kQueueMode);
        if (id < 0) {
            APP_ERR("queue %d not created: %s", kKeys[q], strerror(errno));
            return -1;
        }
        int stale = drain(id);
        if (stale > 0) APP_ERR("queue %d: %d messages of an earlier run dropped", kKeys[q], stale);
        queue_id(static_cast<TalkQueue>(q)).store(id);
    }
    g_open.store(true, std::memory_order_release);
    // A stop that came while they were being made takes them along too.
    if (g_stopping.load()) {
        TalkQueuesRemove();
        return -1;
    }
    return 0;
}

// Only system calls and lock-free atomics: safe in a signal handler.
void TalkQueuesRemove(void) {
    // The ids are only ours once opened (0 is a valid id of somebody else's
    // queue).
    if (!g_open.exchange(false)) return;
    for (int q = 0; q < TALK_QUEUE_COUNT; ++q) {
        int id = queue_id(static_cast<TalkQueue>(q)).exchange(-1);
        if (id >= 0) msgctl(id, IPC_RMID, nullptr);
    }
}

void TalkQueuesRemoveForStop(void) {
    // Other threads run on until the process ends: none may make the
    // queues again after they are gone.
    g_stopping.store(true);
    TalkQueuesRemove();
}

int PostIndoorCmd(uint8_t cmd, uint8_t a1, uint8_t a2, uint8_t a3) {
    IndoorCmdMsg m{INDOOR_CMD_MSG_TYPE, cmd, a1, a2, a3};
    return post(TALK_QUEUE_INDOOR_CMD, &m, kIndoorCmdPayload);
}

int TakeIndoorCmd(IndoorCmdMsg *out) { return take(TALK_QUEUE_INDOOR_CMD, out, kIndoorCmdPayload); }

void FlushIndoorCmdQueue(void) {
    std::lock_guard<std::mutex> lk(g_indoor_out_mu);
    IndoorCmdMsg m;
    if (TakeIndoorCmd(&m) == 1) SendIndoorStatusFrame(m.cmd, m.a1, m.a2, m.a3);
}

int SendIndoorCmdAfterPosted(uint8_t cmd, uint8_t a1, uint8_t a2, uint8_t a3) {
    std::lock_guard<std::mutex> lk(g_indoor_out_mu);
    IndoorCmdMsg m;
    while (TakeIndoorCmd(&m) == 1) SendIndoorStatusFrame(m.cmd, m.a1, m.a2, m.a3);
    return SendIndoorStatusFrame(cmd, a1, a2, a3);
}

int PostMp4Ctrl(uint8_t order, uint8_t feedback, uint8_t disconnect, uint8_t fourth) {
    Mp4CtrlMsg m{MP4_CTRL_MSG_TYPE, order, feedback, disconnect, fourth, {}};
    return post(TALK_QUEUE_MP4_CTRL, &m, kMp4CtrlPayload);
}

int PostCardEvent(uint8_t order, uint8_t a1, uint8_t a2) {
    CardEventMsg m{CARD_EVENT_MSG_TYPE, order, a1, a2, {}};
    return post(TALK_QUEUE_CARD_EVENT, &m, kCardEventPayload);
}

int TakeMp4CtrlMsg(Mp4CtrlMsg *out) { return take(TALK_QUEUE_MP4_CTRL, out, kMp4CtrlPayload); }

int TakeCardEventMsg(CardEventMsg *out) { return take(TALK_QUEUE_CARD_EVENT, out, kCardEventPayload); }
