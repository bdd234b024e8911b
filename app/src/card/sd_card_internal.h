// Shared inside the SD card's files: the SD mutex and the mount step.
#ifndef SD_CARD_INTERNAL_H
#define SD_CARD_INTERNAL_H

#include <mutex>

// Serialises the driver's load and unload, the card check's mounts and the
// format with each other.
std::mutex &SdMutex();

// Unmounts "/mnt/sdcard", makes the folder and mounts the node there as
// vfat. 0 or -1.
int SdMountCard(const char *node);

// Formats the card: unmounts "/mnt/sdcard" when something is mounted
// there, runs mkfs.vfat on the node and mounts it again, each step checked.
// 0, or -1 at the first step that failed. The caller holds the SD mutex.
int SdFormatNode(const char *node);

// True for a card node: "/dev/mmcblk" followed by letters and digits, at
// most 15 characters. Only such names go into a shell line.
bool SdNodeValid(const char *node);

#endif
