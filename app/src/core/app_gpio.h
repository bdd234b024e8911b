/*
 * GPIO lines through sysfs and shell commands: line 17 selects the audio
 * path (1 indoor unit, 0 cloud), lines 54 to 59 are the SD card's lines.
 * The shell commands' results are not looked at; the calls return what
 * board_system returns, for whoever wants to know.
 */
#ifndef APP_GPIO_H
#define APP_GPIO_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    GPIO_AUDIO_PATH = 17,
    GPIO_SD_FIRST = 54,
    GPIO_SD_LAST = 59,
    GPIO_VALUE_UNKNOWN = 255,
};

/* Audio paths of Per_CtrAudioChannel. */
enum { AUDIO_PATH_CLOUD = 0, AUDIO_PATH_INDOOR = 1 };

int GpioExport(int gpio);
/* output != 0: "out", else "in". */
int GpioSetDirection(int gpio, int output);
int GPIO_SetValue(int gpio, int value);
/* The digit the value file holds, or 255 when the answer is not exactly
 * one digit and a newline (or the command cannot be started). */
int GpioGetValue(int gpio);
/* Exports 17 and 54..59, sets 54..59 as inputs, 17 as an output at 1. */
void GpioInit(void);
/* Sets the audio path (AUDIO_PATH_INDOOR or AUDIO_PATH_CLOUD); other values
 * are refused with -1. */
int Per_CtrAudioChannel(int path);

#ifdef __cplusplus
}
#endif

#endif /* APP_GPIO_H */
