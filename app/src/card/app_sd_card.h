/*
 * The SD card: its driver and the hand-over of its bus to the indoor unit,
 * the card thread (mount, state, test, format and upgrade orders), the
 * flash upgrade from the card, the card functions SD stream storage asks
 * for, and the start of stream storage.
 *
 * The card is shared with the indoor unit, which takes its bus to browse
 * the recordings: DisconnectSDCard unloads the driver and releases the
 * card's lines, ConnectSDCard loads the driver again.
 */
#ifndef APP_SD_CARD_H
#define APP_SD_CARD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* SD states (DeviceState.sd_state) and the card check's results. */
enum SdState {
    SD_STATE_UNKNOWN = 0,   /* no usable card known; the mount table cannot be read */
    SD_STATE_USABLE = 1,    /* mounted read-write as vfat on "/mnt/sdcard" */
    SD_STATE_BAD = 2,       /* present but not mounted properly */
    SD_STATE_FORMATTING = 4,
    SD_STATE_NO_DEVICE = 5, /* no card device */
    SD_STATE_TESTING = 6,   /* a card test is ordered */
};

/* Activity modes of the card upgrade (DeviceState.activity_mode). */
enum { ACTIVITY_CARD_UPGRADE_WAIT = 5, ACTIVITY_CARD_UPGRADE_DUE = 6 };

#define SD_MOUNT_POINT "/mnt/sdcard"
enum { SD_NODE_MAX = 16 }; /* "/dev/mmcblk0p1" and its zero fit; longer names are not card nodes */

/* ---- The mount table ----------------------------------------------------- */

/* The card's line of a mount-table text ("/proc/mounts"), read line by
 * line: the newest line mounted on "/mnt/sdcard". 1 when it names a card
 * device ("/dev/mmcblk...", at most 15 characters) mounted read-write as
 * vfat, its device copied into node; 2 otherwise (no such line, another
 * device, read-only, another file system). Pure. */
int SdMountTableStatus(const char *text, size_t len, char *node, size_t node_size);

/* ---- The card -------------------------------------------------------------- */

/* Card status: 5 when "/dev/mmcblk0" cannot be opened, 0 when the mount
 * table cannot be read, 1 when the card is mounted read-write as vfat on
 * "/mnt/sdcard" and its node exists, 2 otherwise. */
int CheckSDCardState(void);
/* The card's node: the device of the card's mount-table line, else
 * "/dev/mmcblk0p1" when it exists, else "/dev/mmcblk0" when it exists.
 * 0, or -1 when there is no card node. */
int FindCardNode(char *buf, size_t len);

/* Loads the card driver (the card comes back from the indoor unit). */
void ConnectSDCard(void);
/* Unmounts the card, unloads the driver and hands the card's lines to the
 * indoor unit (GPIO 54 pulsed, 54 to 59 inputs). */
void DisconnectSDCard(void);

/* One card check of the card thread. */
void CardPlugEventProc(void);
/* The flash upgrade from the card: 0 when every selected image was
 * written, -1 when nothing was (no descriptor, chip mismatch, an image
 * missing, empty or too large, a copy that differs from the card) or a
 * partition kept failing (the upgrade stops there). Refused (-1, nothing
 * touched) while the cloud's image is being downloaded or is marked for
 * burning. */
int CardUpgrade(void);
/* 1 when a card upgrade must not start now because of the cloud's image
 * (its download runs or it is marked for burning), with a log line; else
 * 0. */
int CardUpgradeCloudBusy(void);
/* The card thread's body, and its start (detached). 0 or -1. */
void *CardPlugEventThread(void *arg);
int CardPlugEventThreadStart(void);
/* Unmounts and mounts the card again (the space clean-up's call). */
void RemountSD(void);

/* Formats the card under the SD mutex (the format thread's call): unmount,
 * mkfs.vfat and mount, each step checked. 0, or -1 when there is no card
 * node or a step failed. */
int SdCardFormatCommand(void);

/* Starts SD stream storage on the mount path. 0 or -1. */
int InitStreamStorage(const char *path);

/* ---- The card functions of SD stream storage ------------------------------- */
int check_sd_card_mount(void);
const char *get_sd_mount_path(void);
int get_sd_card_capacity(uint32_t *total_kb, uint32_t *used_kb, uint32_t *free_kb);
int get_sd_record_write_mode(void);
int remount_sd_card(void);
/* Installs the five above for stream storage (done by the thread's start). */
void SdCardRegisterHooks(void);

#ifdef __cplusplus
}
#endif

#endif /* APP_SD_CARD_H */
