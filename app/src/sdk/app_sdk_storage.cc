// The application's calls into SD stream storage.
#include "app_sdk_storage.h"
#include "kova_stream_storage.h"

extern "C" int AppSsSetWriteMode(int mode) {
    return mode < 0 ? -2 : kova_ipc_ss_set_write_mode(static_cast<uint32_t>(mode));
}

extern "C" int AppSsPbStopAll(void) { return kova_ipc_ss_pb_stop_all(); }
