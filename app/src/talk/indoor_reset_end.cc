// The factory reset's end the indoor unit is owed after a power cut.
#include "app_indoor_reset_end.h"

#include "app_durable_file.h"
#include "app_log.h"
#include "board/board.h"

#include <unistd.h>

#include <cstdio>

namespace {

constexpr uint8_t kCmdResetEnd = 3;
// Present while the indoor unit has not heard the end of a finished reset.
const char kOwedMark[] = "/DeviceInfo/FactoryReset.untold";

}  // namespace

extern "C" int IndoorResetEndOwe(void) {
    static const char text[] = "3\n";
    if (DurableFileReplace(kOwedMark, text, sizeof text - 1) == 0) return 0;
    APP_ERR("%s not written: the indoor unit may not hear the reset's end", kOwedMark);
    return -1;
}

extern "C" int IndoorResetEndSendOwed(int (*send)(uint8_t cmd, uint8_t a1, uint8_t a2, uint8_t a3)) {
    if (!send || board_access(kOwedMark, F_OK) != 0) return 0;
    printf("the indoor unit is told the end of the factory reset finished at this start\n");
    if (send(kCmdResetEnd, 0, 0, 0) != 0) {
        APP_ERR("the reset's end not sent: it is sent at the next start");
        return -1;
    }
    if (DurableFileRemove(kOwedMark) != 0) APP_ERR("%s not removed", kOwedMark);
    return 1;
}
