/*
 * The application's calls into SD stream storage (app_sdk_storage.cc).
 */
#ifndef APP_SDK_STORAGE_H
#define APP_SDK_STORAGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Forward to kova_ipc_ss_set_write_mode (0 none, 1 events, 2 continuous)
 * and kova_ipc_ss_pb_stop_all. 0 or the call's negative result (-2 for a
 * negative mode). */
int AppSsSetWriteMode(int mode);
int AppSsPbStopAll(void);

#ifdef __cplusplus
}
#endif

#endif /* APP_SDK_STORAGE_H */
