/*
 * Settings files and the data-point table. Each setting is one small file
 * "/DeviceInfo/kova.cfgs/<key>" holding its value as text and a line feed;
 * the cloud and the phone app set and read them as data points (DPs), and
 * every command is answered by a report of the resulting value. Reports
 * are sent only while the device is online.
 */
#ifndef APP_SETTINGS_H
#define APP_SETTINGS_H

#include "app_sdk_dp.h"

#include <stddef.h>
#include <sys/statfs.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Settings store ---- */
int SettingWriteNumber(const char *key, int value);
/* The stored number; 0 when the file is missing or holds no number. */
int SettingReadNumber(const char *key);
int SettingWriteText(const char *key, const char *text);
/* The first line of the file (without its line feed), at most len - 1
 * characters; "" when missing. 0 or -1 (missing). */
int SettingReadText(const char *key, char *buf, size_t len);
/* An enum setting as a number: its decimal text, or the one character
 * value + '0' that earlier firmware stored for 10 and up. */
int SettingReadEnum(const char *key, uint32_t *value);

/* Loads what start-up needs of the stored settings (the alarm switch). */
void LoadStoredSettings(void);
/* The SD-recording switch as stored (DP 150). */
int SdRecordSwitch(void);

/* ---- Reports (skipped while offline; 0 then) ---- */
int ReportDpValue(uint8_t dpid, uint32_t value);
int ReportDpBool(uint8_t dpid, uint32_t value);
int ReportDpEnum(uint8_t dpid, const char *text);
int ReportDpString(uint8_t dpid, const char *text);

/* 0 or 1 for a valid bool entry; -1 (with the reason printed) otherwise. */
int DpParseBool(const AppDpRec *entry);

/* ---- Dispatch ---- */
void DpCmdDispatch(const AppDpCmd *cmd);
/* A query answers with the current values and never acts. */
void DpQueryDispatch(const AppDpQuery *query);

/* ---- Reports of the station's own ---- */
/* When online, reports the unlock data point of a door (241 for door 0,
 * 242 for door 1) with the state. */
void ReportUnlockState(int door, int state);
/* When online, reports door 0 or 1 as normal (state 1) or ringing (0). */
void ResponedDoorbell(int door, int state);
void IPC_APP_report_sd_status_changed(int status);
void ReportInitialDps(void);

/* ---- SD card figures and format ---- */
typedef struct SdCapacity {
    uint32_t total_kb, used_kb, free_kb;
} SdCapacity;
/* The figures of a statfs answer, counted in fragments (the file system's
 * unit of allocation): total blocks, blocks in use and free blocks. */
SdCapacity SdCapacityOf(const struct statfs *st);
/* statfs of "/mnt/sdcard"; the last good figures (0 before the first)
 * when it fails. Prints them. */
SdCapacity SdGetCapacity(void);
/* "total|used|free" in KiB. */
void SdCapacityText(char *out, size_t len);
/* Starts the format thread: 0, or -1 when a format already runs. */
int SdFormatStart(void);
/* 1 while the format thread runs. */
int SdFormatRunning(void);
/* The last progress the format reported, 0..100. */
uint32_t SdFormatProgress(void);
/* The format sequence itself (the thread body; detaches itself). */
void *SdFormatThread(void *arg);

#ifdef __cplusplus
}
#endif

#endif /* APP_SETTINGS_H */
