/*
 * The card upgrade's texts, apart from any I/O: the descriptor
 * "UPGRADE.txt" that a service person puts on the SD card beside the
 * images, and the flash partition table "/proc/mtd" the images must fit.
 * The station and tools/cardupgrade read them the same way.
 *
 * "UPGRADE.txt" is an INI text, section "upgrade": "CHIP" must be
 * "KX4719"; "FILE0" to "FILE4" select the images of the fixed table below
 * when their value begins with '1' ("10" selects too).
 */
#ifndef APP_CARD_UPGRADE_H
#define APP_CARD_UPGRADE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CARD_UPGRADE_IMAGE_COUNT = 5,
    CARD_UPGRADE_TRIES = 3, /* flashcp runs per partition before the upgrade stops */
};

#define CARD_UPGRADE_CHIP "KX4719"
#define CARD_UPGRADE_DESCRIPTOR "/mnt/sdcard/UPGRADE.txt"

typedef struct CardUpgradeImage {
    const char *key;       /* "FILE0" */
    const char *name;      /* "DSTN517_APP.bin", the file on the card and its copy in "/dev" */
    const char *kind;      /* "app": the tool's word for it */
    const char *partition; /* "/dev/mtd3" */
} CardUpgradeImage;

/* Row i of the table (FILE0 application, FILE1 root file system, FILE2
 * kernel, FILE3 boot loader, FILE4 device information), NULL past it. */
const CardUpgradeImage *CardUpgradeImageAt(int i);

/* Results of CardUpgradeParse. */
enum {
    CARD_UPGRADE_OK = 0,
    CARD_UPGRADE_NO_CHIP = -1,       /* no "CHIP" key in section "upgrade" */
    CARD_UPGRADE_CHIP_MISMATCH = -2, /* a "CHIP" other than "KX4719" */
    CARD_UPGRADE_NONE_SELECTED = -3, /* no image selected */
};

/* Reads a descriptor text: the selected images as bits (1 << i for row i)
 * in *selected. CARD_UPGRADE_OK or one of the errors above. Pure. */
int CardUpgradeParse(const char *text, size_t len, uint32_t *selected);

/* Writes a descriptor selecting the images of `selected` (the others get
 * "0") for the given chip. The length written (without the zero), or -1
 * when it does not fit. Pure. */
int CardUpgradeFormat(uint32_t selected, const char *chip, char *out, size_t size);

/* The size in bytes of a flash partition ("/dev/mtd1" or "mtd1") in a
 * "/proc/mtd" text (a header line, then lines
 * `mtd1: 00280000 00010000 "KERNEL"`). 0 and *size, or -1 when the
 * partition is not listed or its line is malformed. Pure. */
int CardUpgradePartitionSize(const char *text, size_t len, const char *partition, uint64_t *size);

#ifdef __cplusplus
}
#endif

#endif /* APP_CARD_UPGRADE_H */
