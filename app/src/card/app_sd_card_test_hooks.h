/*
 * Test hooks of the SD card: one pass of the card thread without its
 * one-second wait, the card thread's own marks, and a hook into the
 * upgrade's copy to the RAM disk.
 */
#ifndef APP_SD_CARD_TEST_HOOKS_H
#define APP_SD_CARD_TEST_HOOKS_H

#include "app_sd_card.h"

#include <functional>
#include <string>

/* One pass of CardPlugEventThread: an order, a pending format, the
 * upgrade, the card check. */
void CardEventPass();

/* Clears the pending format, the mounted-here and usable marks. */
void SdCardResetForTest();

/* Called after each block copied from the card to the RAM disk with the
 * image's device path and the bytes copied so far; an empty function
 * removes it. */
void CardUpgradeSetCopyHook(std::function<void(const std::string &image, uint64_t copied)> hook);

#endif /* APP_SD_CARD_TEST_HOOKS_H */
