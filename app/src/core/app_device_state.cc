// The shared state record and the online flag.
#include "app_device_state.h"

// Holds the process-wide state; relaxed atomics keep each value whole but give no ordering between
// fields.
DeviceStateRecord DeviceState;
std::atomic<uint32_t> g_device_online{0};

void DeviceStateDefaults() {
    // 300 ticks of 10 ms make a 3 second wait.
    DeviceState.door_open_wait[0].store(300, std::memory_order_relaxed);
    DeviceState.door_open_wait[1].store(300, std::memory_order_relaxed);
    DeviceState.live_viewer_count.store(0, std::memory_order_relaxed);
    DeviceState.live_flag.store(0, std::memory_order_relaxed);
    DeviceState.activity_mode.store(0, std::memory_order_relaxed);
}

bool IsDeviceOnline() { return g_device_online.load(std::memory_order_relaxed) == 1; }
