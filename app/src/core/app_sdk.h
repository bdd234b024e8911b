/*
 * The application's side of the camera SDK: the SDK start thread with the
 * device identity it hands over, and the callbacks through which the SDK
 * reaches the device (network status, phone-app sessions, doorbell and
 * motion notices, reset, restart, firmware download, cloud time).
 */
#ifndef APP_SDK_H
#define APP_SDK_H

#include "kova/media_types.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Device identity and the SDK start thread ---------------------------- */

enum {
    SDK_PATH_LEN = 65,
    SDK_PRODUCT_KEY_LEN = 17,
    SDK_UUID_LEN = 26,    /* the SDK takes at most 25 characters */
    SDK_AUTHKEY_LEN = 59, /* the SDK takes at most 32 characters */
    SDK_FW_VERSION_LEN = 23,
    SDK_UUID_MAX = 25,
    SDK_AUTHKEY_MAX = 32,
    SDK_MAX_P2P_USERS = 6,
};

/* What the application gives the SDK; filled once by IpcSdkInit. */
typedef struct SdkDeviceConfig {
    char storage_path[SDK_PATH_LEN];
    char upgrade_file_path[SDK_PATH_LEN];
    char sd_path[SDK_PATH_LEN];
    char product_key[SDK_PRODUCT_KEY_LEN];
    char uuid[SDK_UUID_LEN];
    char authkey[SDK_AUTHKEY_LEN];
    char fw_version[SDK_FW_VERSION_LEN];
    uint32_t max_p2p_users;
} SdkDeviceConfig;

/* A copy of the record as it stands (zeroed before IpcSdkInit ran). */
void SdkDeviceConfigGet(SdkDeviceConfig *out);
/* The firmware version text ("2.2.16"), or NULL while the SDK start thread
 * has not filled the record. */
const char *SdkDeviceConfigVersion(void);

/* Writes "/etc/Fw.conf": the version text and its zero byte. 0 or -1. */
int WriteFirmwareVersionFile(void);
/* Chooses UUID and AUTHKEY from "/DeviceInfo/device.conf" (section "Kova"),
 * falling back to the compiled-in values for a missing file or key and for
 * a value longer than the SDK takes. */
void LoadDeviceIdentity(SdkDeviceConfig *config);

/* Thread body started by main; detaches itself and never returns. */
void *IpcSdkThread(void *arg);
/* Fills SdkDeviceConfig, the media description and the SDK start record
 * and starts the SDK (mode 1: access-point provisioning when not yet
 * activated). 0. */
int IpcSdkInit(int mode, const char *token);
/* The SDK's network-status callback (status values of the cloud layer:
 * 7 cloud online, 12 the MQTT session down, ...). */
void IPC_APP_net_status_change_cb(uint8_t status);
/* The steps run once after the device first went online (channel names,
 * stream storage, P2P, first reports, cloud storage, video messages, time,
 * skills, the motion thread). Later calls do nothing. */
void IpcSdkRunOnlineSteps(void);

/* ---- Phone-app sessions -------------------------------------------------- */

/* Starts the P2P media transfer once. 0, or the transfer's result. */
int InitP2PTransfer(uint32_t max_users);
/* The transfer's event callback: event number and its record of u32. */
int __KOVA_APP_p2p_event_cb(int event, void *record);
/* Talk-back audio from a phone: the transfer's talk frame record. */
void IPC_APP_rev_audio_cb(const void *frame, uint32_t source);
void IPC_APP_rev_video_cb(const void *frame, uint32_t source);
/* Decodes a G.711 mu-law frame and plays it, unless a ring tone plays. */
void PlayTalkAudio(const uint8_t *frame, uint32_t len, uint32_t rate, uint32_t bits, uint32_t channels);

/* 1 while a phone browses the card's recordings (activity mode 4): its
 * session is open and it played, listed or downloaded lately. Otherwise
 * browsing ends here (mode 4 becomes 2 while a recording runs, else 0)
 * and 0 is returned. */
int PhoneBrowsing(void);

/* Live hooks: a phone viewer or the streaming gateway comes or goes, the
 * phone's speaker (talk-back) starts or stops. */
void Kova_VideoStart(void);
void Kova_VideoStop(void);
void Kova_StreamStart(void);
void Kova_StreamStop(void);
void Kova_SpeakerEnable(void);
void Kova_SpeakerDisable(void);

/* ---- Doorbell and motion --------------------------------------------------- */

/* The indoor unit's call: a doorbell press, stamped with the time of this
 * call. SendImageThread sends it with a snapshot; a press while one is
 * being sent goes after it. */
void DoorbellPressed(void);
/* Thread body (detaches itself), started by DoorbellPressed only: sends
 * the presses waiting, in order. */
void *SendImageThread(void *arg);
/* Before the station restarts (reset, reboot, upgrade): waits, for at most
 * 5 s after the first such call of the process (on the monotonic clock),
 * for the presses taken to be rung and their pictures and addresses sent
 * and acknowledged, so that a press just before the restart rings once:
 * not lost with what is only in memory, nor rung again from storage. Ends
 * at once while the cloud link is down. */
void DoorReportsSettleForRestart(void);
/* The phone's answer to a doorbell call ("accept", "stop", "heartbeat"). */
void IPC_APP_handle_doorbell_status(const char *answer);
/* Starts the video-message service. Its result. */
int InitVideoMsg(void);
/* Raises the motion trigger that thread_md_proc acts on. */
void RaiseMotionTrigger(void);
/* Thread body: motion notices with a snapshot, at most one a minute. */
void *thread_md_proc(void *arg);
/* Copies the snapshot into buf when it is smaller than 102400 bytes and
 * than `capacity`; *len is its size, 0 when none was taken. 0 or -1. */
int IPC_APP_get_motion_snapshot(uint8_t *buf, uint32_t capacity, uint32_t *len);

/* ---- Reset, restart, firmware ------------------------------------------------ */

/* Factory reset: marks itself under way, answers command 3, wipes the
 * settings (the home network's password first) and reboots. */
void IPC_APP_reset_system_cb(int kind);
/* At start-up, before any setting is read: a factory reset that a power
 * cut stopped is finished (its wipe done again and its mark removed). 1 when
 * one was finished, else 0. */
int FactoryResetFinishPending(void);
void IPC_APP_restart_request_cb(void);
/* 1 while a firmware download from the cloud writes its image, else 0; set
 * by the download's callbacks. */
int CloudDownloadActive(void);
void CloudDownloadSetActive(int active);
/* A factory reset stops a running download: it fails at its next data,
 * and its image is never marked for burning. */
void CloudDownloadStopForReset(void);
/* The downloaded firmware will not be burned (the indoor unit's upgrade
 * order refused): the cloud hears the upgrade failed. Returns at once. */
void CloudUpgradeNotBurned(void);

/* ---- Cloud time --------------------------------------------------------------- */

/* Gets the cloud time and zone, stores the offset and sets the clock (with
 * the time frame to the indoor unit). The SDK call's result. */
int IPC_APP_Sync_Utc_Time(void);
/* The local time offset (seconds added to UTC). */
int32_t GetLocalTimeOffset(void);

#ifdef __cplusplus
}
#endif

#endif /* APP_SDK_H */
