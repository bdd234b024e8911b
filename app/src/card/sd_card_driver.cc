// The card driver and the hand-over of the card's bus to the indoor unit.
#include "app_device_state.h"
#include "app_gpio.h"
#include "app_log.h"
#include "app_sd_card.h"
#include "board/board.h"
#include "sd_card_internal.h"

#include <cerrno>
#include <cstring>

namespace {

const char kInsmod[] = "insmod /customer/ko/kdrv_sdmmc.ko";
const char kRmmod[] = "rmmod kdrv_sdmmc";
// The indoor unit sees the released lines only after the pulse has settled.
constexpr uint32_t kReleaseMs = 500;

}  // namespace

extern "C" void ConnectSDCard(void) {
    std::lock_guard<std::mutex> lk(SdMutex());
    DeviceState.card_operation_done.store(0);
    errno = 0;
    int r = board_system(kInsmod);
    printf("%s\r\nCmd = %s %d\r\n", strerror(errno), kInsmod, r);
    DeviceState.card_operation_done.store(1);
    printf("<<<<< Connect Card\r\n");
    DeviceState.sd_driver_loaded.store(1);
}

extern "C" void DisconnectSDCard(void) {
    std::lock_guard<std::mutex> lk(SdMutex());
    DeviceState.card_operation_done.store(0);
    board_umount(SD_MOUNT_POINT);
    printf(">>>>> Disconnect Card\r\n");
    DeviceState.card_operation_done.store(1);
    DeviceState.sd_driver_loaded.store(0);
    board_system(kRmmod);
    GpioSetDirection(GPIO_SD_FIRST, 1);
    GPIO_SetValue(GPIO_SD_FIRST, 1);
    board_sleep_ms(kReleaseMs);
    for (int g = GPIO_SD_FIRST; g <= GPIO_SD_LAST; ++g) GpioSetDirection(g, 0);
}
