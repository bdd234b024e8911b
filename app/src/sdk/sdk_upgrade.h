// The firmware download's callbacks (the SDK's firmware record).
#ifndef APP_SDK_UPGRADE_H
#define APP_SDK_UPGRADE_H

#include "gw_cntl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A firmware offer: the file "/dev/DSTN517_APP.bin" is made anew and the
 * download started. An offer while a download runs is refused. */
void IPC_APP_upgrade_info_cb(const fw_ug *fw);
/* Download data: appended to the file (arg). 0, or -1 when it could not be
 * written whole (the download then fails). */
op_ret IPC_APP_upgrade_data_cb(const fw_ug *fw, uint32_t total, uint32_t offset, const uint8_t *data, uint32_t len,
                               uint32_t *remain, void *arg);
/* Download end: the file is closed; only a download that succeeded and whose
 * file holds exactly the offered size leaves the marker "/OTABurnStart". */
void IPC_APP_upgrade_finish_cb(const fw_ug *fw, int result, void *arg);

#ifdef __cplusplus
}
#endif

#endif  // APP_SDK_UPGRADE_H
