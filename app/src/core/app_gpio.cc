// GPIO through the sysfs files, by shell commands.
#include "app_gpio.h"

#include "app_log.h"
#include "board/board.h"

#include <cstring>

namespace {

// Drives GPIO lines by formatting a shell command and running it; only reading a value uses a
// pipe. Lines must be exported first, since their sysfs directory appears only then. The longest
// command, with two 11-character numbers, needs 57 bytes including its zero, so 64 is enough.
constexpr size_t kCmdSize = 64;

}  // namespace

extern "C" int GpioExport(int gpio) {
    char cmd[kCmdSize];
    snprintf(cmd, sizeof cmd, "echo %d > /sys/class/gpio/export", gpio);
    return board_system(cmd);
}

extern "C" int GpioSetDirection(int gpio, int output) {
    char cmd[kCmdSize];
    snprintf(cmd, sizeof cmd, "echo %s > /sys/class/gpio/gpio%d/direction", output ? "out" : "in", gpio);
    return board_system(cmd);
}

extern "C" int GPIO_SetValue(int gpio, int value) {
    char cmd[kCmdSize];
    snprintf(cmd, sizeof cmd, "echo %d > /sys/class/gpio/gpio%d/value", value, gpio);
    APP_ERR("%s", cmd);
    return board_system(cmd);
}

extern "C" int GpioGetValue(int gpio) {
    char cmd[kCmdSize];
    snprintf(cmd, sizeof cmd, "cat /sys/class/gpio/gpio%d/value", gpio);
    FILE *fp = board_popen(cmd, "r");
    if (!fp) return GPIO_VALUE_UNKNOWN;
    char buf[8] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, fp);
    board_pclose(fp);
    // "1" and a newline give n = 2 and return 1; "10" gives n = 3, and a failed cat gives n = 0,
    // both unknown.
    if (n != 2 || buf[0] < '0' || buf[0] > '9') return GPIO_VALUE_UNKNOWN;
    return buf[0] - '0';
}

extern "C" void GpioInit(void) {
    GpioExport(GPIO_AUDIO_PATH);
    for (int g = GPIO_SD_FIRST; g <= GPIO_SD_LAST; ++g) GpioExport(g);
    for (int g = GPIO_SD_FIRST; g <= GPIO_SD_LAST; ++g) GpioSetDirection(g, 0);
    GpioSetDirection(GPIO_AUDIO_PATH, 1);
    // The value comes after the direction because sysfs refuses writes to an input line.
    GPIO_SetValue(GPIO_AUDIO_PATH, 1);
}

extern "C" int Per_CtrAudioChannel(int path) {
    if (path != AUDIO_PATH_INDOOR && path != AUDIO_PATH_CLOUD) {
        APP_ERR("audio path %d refused (1 indoor unit, 0 cloud)", path);
        return -1;
    }
    APP_ERR("audio path %d: %s", path, path == AUDIO_PATH_INDOOR ? "indoor unit" : "cloud");
    // The path constants equal the line levels, so path is written unchanged.
    return GPIO_SetValue(GPIO_AUDIO_PATH, path);
}
