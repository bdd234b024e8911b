/*
 * The four video channels the indoor unit can show (two doors, two
 * cameras): their names, kept in "/DeviceInfo/Channel.conf" (one per
 * line), and the phone app's channel command (DP 231, JSON) that switches
 * and renames them.
 */
#ifndef APP_CHANNEL_H
#define APP_CHANNEL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { CHANNEL_COUNT = 4, CHANNEL_NAME_MAX = 30 };

/* Reads "Channel.conf", or writes it with the defaults ("DOOR 1", "DOOR 2",
 * "CCTV 1", "CCTV 2") when it cannot be read. */
void LoadChannelNames(void);
/* Copies channel `index`'s name (0..3). */
void ChannelName(int index, char *out, size_t len);
/* The answer {"res":1,"err":0,"cc":N,"chs":[{"id":1,"n":...},...]} as
 * JSON text; the caller frees it with free(). NULL without memory. */
char *ChannelAnswer(int current);
/* Reports the answer as string DP 231, online or not, and prints it. */
void ReportChannelNames(int current);
/* Carries out a channel command; bad commands change nothing. 0 or -1. */
int ChannelCommand(const char *json);

#ifdef __cplusplus
}
#endif

#endif /* APP_CHANNEL_H */
