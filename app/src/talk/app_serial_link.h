/*
 * The serial line to the indoor monitor unit: port set-up, the receive step
 * and ring, and the frames the door station sends. Every frame is written
 * once and whole (writers hold the port in turn, so frames never mix);
 * there is no acknowledgement and no resend on this line. Status, time and
 * access-point name frames may be sent from any thread; only the command
 * loop reads the line.
 */
#ifndef APP_SERIAL_LINK_H
#define APP_SERIAL_LINK_H

#include "app_indoor_frame.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { SERIAL_BAUD = 115200, SERIAL_SEND_FAILED = 255 };

/* Device paths of the three ports; the link uses port 2. */
extern const char *const kSerialPortPath[3];

/* Opens a port read-write, without controlling terminal, non-blocking and
 * close-on-exec, set to 115200 8N1 raw. Returns the descriptor or -1. */
int SerialOpenPort(int port);
/* Opens port 2, sets it up and closes it again. 0 or -1. */
int SerialConfigurePort(void);
/* Configures and opens port 2, resets its receive state and starts the
 * command-loop thread ProcessTalkData. Returns the thread-creation result. */
int SerialLinkStart(void);
/* Recovery of a silent line: closes port 2, configures and reopens it,
 * waits 200 ms, discards pending output, then sends the status answer
 * (command 1). What the indoor unit sent meanwhile stays for the receive
 * parser. */
int SerialReopen(void);
/* Clears the in-frame flag and restarts the port's receive ring. */
void SerialResetRx(int port);
/* One receive step on port 2: reads up to 12 bytes without waiting and
 * feeds each to SerialRxByte. */
void SerialRxPoll(void);
/* The receive parser; a dropped frame is logged with its reason. */
void SerialRxByte(int port, uint8_t b);
/* Takes the next decoded frame of a port: 1 and the frame, or 0. */
int SerialFetchFrame(IndoorFrame *out, int port);
/* The checksum of coded payload bytes 0..8. */
uint8_t SerialChecksum(const uint8_t payload[INDOOR_FRAME_VALUES]);
/* Writes 0x02, the 10 coded payload bytes and 0x03 to the port, whole.
 * 0, or 255 after printing the system error. A payload holding a frame
 * mark is refused. */
int SerialSendFrame(const uint8_t payload[10], int port);

/* Status frame: command, argument 1, argument 2, the version digits,
 * argument 3, 0, 5. 0 or 255. */
int SendIndoorStatusFrame(uint8_t cmd, uint8_t a1, uint8_t a2, uint8_t a3);
/* Access-point name frame of MAC bytes 4 and 5; prints the name. */
int SendSsidFrame(uint8_t mac4, uint8_t mac5);
/* When online: sets the clock to local time from the cloud's time, zone
 * and daylight-saving state, and sends the time frame. 0 at once when
 * offline; the cloud call's result when it fails; -1 for a time the frame
 * cannot carry. */
int SendServerTime(void);
/* Loads the offset the indoor unit's clock was last given (kept by
 * SendServerTime) and gives it to the clock services, so that the unit's
 * dated orders are read with it until the station sets the unit's clock
 * again. Run by SerialLinkStart before the line is read. 0 when one was
 * kept, -1 when none (or a bad one) was. */
int SerialLinkLoadIndoorOffset(void);
/* Maps an indicator event to the indicator state: 0 -> 0; 1, 3, 5 -> 3;
 * 4 -> 2; others leave it. */
void SetIndicatorEvent(int event);

/* The status byte of command 1: 0x80 when the wired link is active, OR
 * (when online) the alarm switch at bit 6. */
uint8_t IndoorStatusByte(void);

#ifdef __cplusplus
}
#endif

#endif /* APP_SERIAL_LINK_H */
