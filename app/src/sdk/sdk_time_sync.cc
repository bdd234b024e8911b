// The clock from the cloud: time and zone offset, then the device clock in
// local time with the time frame to the indoor unit.
#include "app_sdk.h"

#include "app_device_state.h"
#include "media_feed.h"
#include "sdk_ports.h"

extern "C" int IPC_APP_Sync_Utc_Time(void) {
    SdkPorts &p = AppSdkPorts();
    uint32_t utc = 0;
    int32_t zone = 0;
    int r = p.get_service_time_force(&utc, &zone);
    printf("Get Server Time Success: %lu %d\n", static_cast<unsigned long>(utc), r);
    if (r == 0) {
        DeviceState.local_time_offset.store(zone);
        p.send_server_time();
    }
    return r;
}

extern "C" int32_t GetLocalTimeOffset(void) { return DeviceState.local_time_offset.load(); }

extern "C" int InitVideoMsg(void) {
    return AppSdkPorts().video_msg_init(&g_stream_media_info, 0, 10);
}
