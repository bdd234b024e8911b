// Device command loop (command table and the IndoorCmdMsg queue): not built
// yet.
#include "app_log.h"
#include "app_pending.h"

extern "C" int PostIndoorCmd(uint8_t cmd, uint8_t a1, uint8_t a2, uint8_t a3) {
    APP_ERR("not there yet: command %u (%u %u %u) for the indoor unit not posted", cmd, a1, a2, a3);
    return -1;
}

// Nothing can have been posted (PostIndoorCmd refuses), so there is nothing
// to send.
extern "C" void FlushIndoorCmdQueue(void) {}

extern "C" void HandleIndoorCommand(const IndoorFrame *frame) {
    IndoorCommand c;
    IndoorCommandFromFrame(frame, &c);
    APP_ERR("not there yet: command %u from the indoor unit (%u %u %u %u %u %u %u %u) not handled", c.cmd,
            c.a1, c.a2, c.v[3], c.v[4], c.v[5], c.v[6], c.v[7], c.v[8]);
}
