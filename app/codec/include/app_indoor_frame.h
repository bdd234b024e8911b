/*
 * The indoor-unit line's 12-byte frame: coding, checksum, the receive parser
 * with its ring of decoded frames, and the builders of the frames the door
 * station sends. Pure: bytes in, records out; no descriptors, threads or
 * clocks, so every rule is tested alone with tables of vectors.
 *
 * On the line: 0x02, payload bytes 0..9, 0x03. Payload bytes 0..8 carry a
 * value 0..239 plus 0x10, so a coded byte is never 0x02 or 0x03; payload
 * byte 9 is the sum of coded bytes 0..8, modulo 256, OR 0x80.
 */
#ifndef APP_INDOOR_FRAME_H
#define APP_INDOOR_FRAME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    INDOOR_FRAME_SIZE = 12,
    INDOOR_FRAME_VALUES = 9,  /* payload values 0..8: command and eight values */
    INDOOR_FRAME_START = 0x02,
    INDOOR_FRAME_END = 0x03,
    INDOOR_VALUE_OFFSET = 0x10,
    INDOOR_VALUE_MAX = 239,   /* the largest value whose coded byte fits */
    INDOOR_RX_RING_SLOTS = 10,
    INDOOR_DOOR_COUNT = 4,    /* doors 0 and 1, camera channels 2 and 3 */
};

/* Command numbers the door station sends with frames of their own form. */
enum {
    INDOOR_CMD_TIME = 27,     /* coded command byte '+' */
    INDOOR_CMD_AP_NAME = 55,  /* coded command byte 'G' */
};

/* The checksum of coded payload bytes 0..8. */
uint8_t IndoorFrameChecksum(const uint8_t coded[INDOOR_FRAME_VALUES]);

/* Codes nine values into a whole frame. Returns 0, or -1 (out untouched)
 * when a value is above 239 and could not be told from a frame mark. */
int IndoorFrameEncode(const uint8_t values[INDOOR_FRAME_VALUES], uint8_t out[INDOOR_FRAME_SIZE]);

/* The receiver's decoding of one byte: 0x10 or more loses 0x10, smaller
 * bytes are kept as they are. */
uint8_t IndoorDecodeByte(uint8_t coded);

/* Why a single frame is refused. */
typedef enum {
    INDOOR_FRAME_OK = 0,
    INDOOR_FRAME_NO_START,      /* byte 0 is not 0x02 */
    INDOOR_FRAME_NO_END,        /* byte 11 is not 0x03 */
    INDOOR_FRAME_MARK_INSIDE,   /* 0x02 or 0x03 among the payload bytes */
    INDOOR_FRAME_BAD_CHECKSUM,  /* payload byte 9 differs from the checksum */
} IndoorFrameResult;

const char *IndoorFrameResultText(IndoorFrameResult r);

/* A decoded frame in the form the command loop fetches it: byte 0 the
 * value 2, byte 1 the command, bytes 2..9 payload values 1..8, byte 10 the
 * checksum less 0x10, byte 11 the decoded end mark. */
typedef struct {
    uint8_t b[INDOOR_FRAME_SIZE];
} IndoorFrame;

/* Checks and decodes one whole 12-byte frame from the line. */
IndoorFrameResult IndoorFrameDecode(const uint8_t bytes[INDOOR_FRAME_SIZE], IndoorFrame *out);

/* The fields of a fetched frame by their roles. */
typedef struct {
    uint8_t cmd;
    uint8_t a1;        /* payload value 1 */
    uint8_t a2;        /* payload value 2 */
    uint8_t v[9];      /* v[3]..v[8]: payload values 3..8 (v[0..2] unused) */
    uint8_t addr;      /* the low four bits of V8 */
} IndoorCommand;

void IndoorCommandFromFrame(const IndoorFrame *f, IndoorCommand *out);

/* A door index carried in a frame value (the calling door of a call, for
 * instance). Returns 0 and sets *door when the value names one of the four
 * door slots, -1 otherwise; the value indexes tables, so nothing else may
 * be used. */
int IndoorDoorFromValue(uint8_t value, uint8_t *door);

/* ---- Receive parser ---------------------------------------------------- */

/* Receive state of one port. */
typedef struct {
    uint8_t raw[INDOOR_FRAME_SIZE];  /* bytes since the last 0x02 */
    uint8_t position;                /* next position in raw */
    uint8_t in_frame;                /* set by 0x02, cleared by 0x03 */
    uint8_t ring[INDOOR_RX_RING_SLOTS][INDOOR_FRAME_SIZE]; /* byte 0: 0 free, 2 held */
    uint8_t write_index;
    uint8_t read_index;
} IndoorRxState;

/* What one received byte did. */
typedef enum {
    INDOOR_RX_NONE = 0,           /* byte taken, nothing finished */
    INDOOR_RX_QUEUED,             /* a good frame entered the ring */
    INDOOR_RX_NOISE,              /* a byte outside any frame, ignored */
    INDOOR_RX_DROP_TRUNCATED,     /* 0x02 before the frame in progress ended */
    INDOOR_RX_DROP_SHORT,         /* 0x03 after fewer than 10 payload bytes */
    INDOOR_RX_DROP_LONG,          /* more than 10 payload bytes */
    INDOOR_RX_DROP_CHECKSUM,      /* payload byte 9 differs from the checksum */
    INDOOR_RX_DROP_RING_FULL,     /* good frame, but the ring slot is still held */
    INDOOR_RX_STRAY_END,          /* 0x03 outside a frame (a doubled end mark) */
} IndoorRxEvent;

const char *IndoorRxEventText(IndoorRxEvent e);

/* Clears the in-frame flag and restarts the ring at slot 0 (frames still
 * held are discarded). */
void IndoorRxReset(IndoorRxState *s);

/* Feeds one byte. A frame is delivered only when it began with 0x02, held
 * exactly ten payload bytes and ended with 0x03, and its checksum holds. */
IndoorRxEvent IndoorRxByte(IndoorRxState *s, uint8_t b);

/* Takes the frame at the read index: copies it to *out, frees the slot,
 * advances the read index and returns 1; 0 when there is none. */
int IndoorRxFetch(IndoorRxState *s, IndoorFrame *out);

/* ---- Builders ---------------------------------------------------------- */

/* Values of a status frame: command, argument 1, argument 2, the version
 * characters at positions 2, 4 and 5 of the version text ("2.2.16" gives
 * '2', '1', '6'; 0 for each position the text does not reach, or that is
 * NULL), argument 3, 0, 5. Returns 0, or -1 when a value exceeds 239. */
int IndoorBuildStatus(uint8_t cmd, uint8_t a1, uint8_t a2, uint8_t a3, const char *version,
                      uint8_t values[INDOOR_FRAME_VALUES]);

/* Values of the time frame: 27, year - 1970, month 1..12, day, hour,
 * minute, second, 0, 0. Returns -1 when a field is out of its range or the
 * year is outside 1970..2209. */
int IndoorBuildTime(int year, int month, int day, int hour, int minute, int second,
                    uint8_t values[INDOOR_FRAME_VALUES]);

/* Values of the access-point name frame: 55, the four hexadecimal digits
 * of MAC bytes 4 and 5 (high then low four bits), 0, 0, 0, 0. */
void IndoorBuildApName(uint8_t mac4, uint8_t mac5, uint8_t values[INDOOR_FRAME_VALUES]);

/* Values of the two-number form: the command, then two numbers of four
 * base-240 digits each, least significant first (payload values 1..4 and
 * 5..8). Returns -1 when a number is 240^4 or more. */
int IndoorBuildNumbers(uint8_t cmd, uint32_t first, uint32_t second, uint8_t values[INDOOR_FRAME_VALUES]);

/* The number held in four base-240 digits, least significant first; -1
 * when a digit is above 239. */
int64_t IndoorNumberFromDigits(const uint8_t digits[4]);

#ifdef __cplusplus
}
#endif

#endif /* APP_INDOOR_FRAME_H */
