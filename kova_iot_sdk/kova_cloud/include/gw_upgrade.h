/*
 * Firmware from the cloud: the offer (on the cloud's command or by the
 * silent check), handed to the application's upgrade-offered callback, and
 * the download on its own thread with the percent reported and the keyed
 * digest checked before the application is told the result.
 */
#ifndef KOVA_GW_UPGRADE_H
#define KOVA_GW_UPGRADE_H

#include <stdint.h>

#include "gw_cntl.h"
#include "kova/op_ret.h"
#include "uni_msg_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;

/* Upgrade-information request: made with Malloc (zeroed) by the caller of
 * gw_get_upgrd_if, freed by the message handler. */
typedef struct {
    fw_ug ug;
    uint8_t tp;   /* the cloud's firmware type */
    char cid[26]; /* sub-device id, empty for the device itself */
} gw_upgrd_req;

/* upgradeStatus values reported to the cloud. */
#define UG_STAT_DOWNLOADING 2
#define UG_STAT_SUCCESS 3 /* the new firmware runs */
#define UG_STAT_FAILED 4  /* also an upgrade a restart cut short */

#define UG_DEFAULT_BUF 15360u
/* Firmware channels without a cloud pair, and cloud types without a channel. */
#define UG_TP_NONE 0xFF

op_ret gw_upgrade_start(const char *dev_id, const fw_ug *ug, ug_data_cb data_cb, void *arg, ug_notify_cb notify_cb,
                        uint32_t auto_rept, uint32_t buf_size);
/* The cloud type of a firmware channel, and back; UG_TP_NONE outside the
 * five pairs. */
uint8_t gw_upgrd_tp_chg(uint8_t channel);
uint8_t gw_upgrd_tp_from_cloud(uint8_t cloud_tp);
/* Posts the upgrade-information message; the request is then the
 * handler's. The station is in the upgrade state (of the sub-device's kind
 * when cid is given) from here until neither this check nor a download is
 * under way. */
op_ret gw_get_upgrd_if(gw_upgrd_req *req);
/* 1 while a download runs. */
int gw_upgrade_running(void);
/* The messages were released: checks posted and never taken are not under
 * way; the upgrade state they held ends unless a download runs. */
void gw_upgrd_checks_released(void);

/* Message and timer-message bodies (registered in gw_cntl's tables). */
void __get_upgrd_if_cb(msg_data_t *msg);
void __gw_fw_ug__cb(tm_msg *tm);
/* Tells the cloud how the last upgrade it was told of ended (an upgrade
 * told "downloading" is remembered in the store until the cloud has taken
 * its end): a failure at once; after a restart, success when the device
 * runs the offered version and that is not the version it ran when the
 * upgrade started, else failure; tried again until taken. */
void __gw_ug_outcome_cb(tm_msg *tm);
/* The application will not burn the image this run downloaded (it turned
 * the image down, or the burn was refused): the cloud hears the upgrade
 * failed. Returns at once; the report is made on the timer's thread. No
 * effect when no downloaded image waits for its burn. */
void gw_upgrade_not_burned(void);

/* ---- Pure helpers ---- */

/* The download percent: offset x 100 / (total + 1), or the large-total
 * form above 42,949,671 bytes; at most 98. */
uint32_t gw_upgrd_percent(uint32_t offset, uint32_t total);
/* Fills ug from an offer ("url", "httpsUrl", "size" as number or decimal
 * text, "hmac" of 64 hex characters, "version"); the cloud type is given.
 * -803 for a missing or unusable member. */
op_ret gw_upgrd_parse_offer(const struct cJSON *res, uint8_t cloud_tp, fw_ug *ug);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_GW_UPGRADE_H */
