/*
 * The command loop's thread and the values it owns that other threads read
 * and change (the calling door, the indoor talk flag, the Wi-Fi request).
 */
#ifndef APP_TALK_LOOP_H
#define APP_TALK_LOOP_H

#include <atomic>
#include <cstdint>

/* Idle passes before a silent line is re-opened; 65535 (bit 15 set) once a
 * frame has arrived, which stops the count. */
enum : uint32_t { TALK_WATCHDOG_START = 3000, TALK_WATCHDOG_DISARMED = 65535 };

/* The door named by the last call or channel switch: 0 and 1 the doors, 2
 * and 3 the camera channels. Always below INDOOR_DOOR_COUNT. */
extern std::atomic<uint8_t> g_calling_door;
/* Argument 2 of the last command 21, cleared by command 17. */
extern std::atomic<uint8_t> g_indoor_talk_flag;
/* Low four bits of payload value 6 of the last command 21. */
extern std::atomic<uint8_t> g_wifi_request;

/* Thread body: hello frame, then one pass per millisecond when idle:
 * countdown actions, one queued command out, the line read, at most one
 * received command handled. */
void *ProcessTalkData(void *arg);

#endif /* APP_TALK_LOOP_H */
