// Test hooks of the SDK glue: the table of outside calls (tests put
// recorders in it), single passes of its threads and the reset of its
// once-only state. Only tests include this.
#ifndef APP_SDK_TEST_HOOKS_H
#define APP_SDK_TEST_HOOKS_H

#include "sdk_internal.h"
#include "sdk_ports.h"

// The real functions, as the table starts.
SdkPorts SdkRealPorts();

// One pass of the motion thread (without its 100-ms wait).
void MotionPass();

// The picture callback given to cloud storage (capacity in, length out).
extern "C" int CloudStorageSnapshot(uint8_t *buf, uint32_t *size);

// Forget the bound the first restart order set.
void SdkDoorReportsSettleResetForTest();
// True while a doorbell notice is being sent.
bool DoorbellPressRunning();
// Presses not sent because too many were waiting behind the one being sent.
uint32_t DoorbellPressesDropped();
// Presses taken and not yet being sent.
size_t DoorbellPressesWaiting();
// The camera's call once a snapshot is in place (installed by the first
// press): a test stands in for the camera with it.
void DoorbellSnapshotWritten(const char *path, const uint8_t *data, size_t size);
// Runs on the press thread once it has moved a snapshot from the camera's
// path and before it reads it; nullptr: none.
void SdkDoorbellSetTakingHookForTest(void (*hook)());

// Forget what ran once: the device record, the online steps, the P2P start
// and the stored clarity.
void SdkDeviceConfigResetForTest();
void SdkStartResetForTest();
void SdkLiveResetForTest();
// Forget the seconds the last rings carried (a new fake clock may read them
// again).
void SdkDoorbellPressResetForTest();
// The client's day query as the browsing rules see it (activity mode 4,
// the client acting now), without the query's other steps.
void SdkLiveBrowseForTest(uint32_t client);

// The steps of a factory reset; the hook runs before each (a test cuts the
// power there). nullptr: no hook.
enum {
    RESET_STEP_MARK = 1,      // the mark that a reset is under way is written
    RESET_STEP_TOLD,          // the indoor unit is told
    RESET_STEP_NETWORK,       // the home network's settings go
    RESET_STEP_STORE,         // the key-value store goes
    RESET_STEP_SETTINGS,      // the other settings files go
    RESET_STEP_MARK_REMOVED,  // the mark goes
    RESET_STEP_REBOOT,        // the station reboots
};
void SdkResetSetStepHook(void (*hook)(int step));

#endif  // APP_SDK_TEST_HOOKS_H
