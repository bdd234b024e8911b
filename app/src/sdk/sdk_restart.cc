// Restart on the SDK's request, and the phone's doorbell answers.
#include "app_sdk.h"

#include "app_flash_guard.h"
#include "app_log.h"
#include "sdk_ports.h"

#include <cstring>

extern "C" void IPC_APP_restart_request_cb(void) {
    // A press just before rings once; a flash write under way ends first;
    // the restart follows them.
    DoorReportsSettleForRestart();
    FlashHoldForRestart();
    printf("sdk internal restart request. please restart the ipc\n");
    fflush(stdout);
    AppSdkPorts().restart_board("sdk restart request");
}

// The doorbell talk state only leaves idle after a press registered through
// the video-message path, which this station does not use (presses go out
// with their snapshot instead), so an answer is only shown.
extern "C" void IPC_APP_handle_doorbell_status(const char *answer) {
    int code = 0;
    if (answer && std::strncmp(answer, "stop", 4) == 0)
        code = 1;
    else if (answer && std::strncmp(answer, "heartbeat", 9) == 0)
        code = 2;
    APP_INFO("doorbell answer %d: no call waits for it", code);
}
