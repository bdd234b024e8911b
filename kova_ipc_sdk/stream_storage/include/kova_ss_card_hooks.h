/*
 * The card functions SD stream storage asks the application for. Stream
 * storage sits below the application, so it never links them: the
 * application installs its table once at start-up, and the disk monitor
 * reads it back on every round.
 */
#ifndef KOVA_SS_CARD_HOOKS_H
#define KOVA_SS_CARD_HOOKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KovaSsCardHooks {
    /* Card state: 5 no card device, 0 the mount table cannot be read, 2 not
     * mounted properly (not mounted, read-only, not vfat), 1 mounted. */
    int (*check_sd_card_mount)(void);
    /* The mount path ("/mnt/sdcard"). */
    const char *(*get_sd_mount_path)(void);
    /* Total, used and free space in KB. 0, or -1 with the three zeroed. */
    int (*get_sd_card_capacity)(uint32_t *total_kb, uint32_t *used_kb, uint32_t *free_kb);
    /* The write mode the application wants: 0 off, 1 events, 2 continuous. */
    int (*get_sd_record_write_mode)(void);
    /* Unmounts and mounts the card again when it is not mounted properly. */
    int (*remount_sd_card)(void);
} KovaSsCardHooks;

/* Installs the table (copied; every member must be set), or removes it
 * (NULL). 0, or -1 for a table with a member missing (nothing changes). */
int kova_ipc_ss_set_card_hooks(const KovaSsCardHooks *hooks);

/* Copies the installed table into out: 0, or -1 when none is installed. */
int kova_ipc_ss_get_card_hooks(KovaSsCardHooks *out);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_SS_CARD_HOOKS_H */
