// The indoor-unit frame codec and receive parser (no I/O).
#include "app_indoor_frame.h"

#include <cstring>

// Turns nine small values into 12-byte line frames, and line bytes back into records. Outgoing, a
// builder fills the nine values and IndoorFrameEncode adds the offset, checksum and marks.
// Incoming, IndoorRxByte gathers one frame in the raw buffer, rx_end checks it and decodes it into
// the ring, and IndoorRxFetch takes it out in a form IndoorCommandFromFrame can split into fields.
// IndoorFrameDecode makes similar checks on a whole frame without any state. The receive calls
// share one IndoorRxState, which has no lock of its own and must be reset before the first byte.
static_assert(sizeof(IndoorFrame) == INDOOR_FRAME_SIZE, "a fetched frame is 12 bytes");
static_assert(sizeof(IndoorRxState::ring[0]) == INDOOR_FRAME_SIZE, "ring slots hold whole frames");

namespace {

// Equal to the start mark, so a fetched frame begins with 2. Each slot carries its own flag, so
// equal read and write indexes are not ambiguous and all ten slots can be filled.
constexpr uint8_t kSlotHeld = 2;
constexpr uint8_t kStatusByte8 = 5;   // status frames always carry 5 in value 8
constexpr int kPayloadBytes = 10;     // bytes between the two marks

// 239 becomes 0xFF, the top of the byte; 242 would wrap to 0x02, so the range must be checked
// first.
uint8_t coded(uint8_t value) { return static_cast<uint8_t>(value + INDOOR_VALUE_OFFSET); }

bool is_mark(uint8_t b) { return b == INDOOR_FRAME_START || b == INDOOR_FRAME_END; }

// Checksum of the raw bytes 1..9 of a frame as it stands on the line.
bool raw_checksum_ok(const uint8_t raw[INDOOR_FRAME_SIZE]) {
    return IndoorFrameChecksum(raw + 1) == raw[10];
}

void decode_into(const uint8_t raw[INDOOR_FRAME_SIZE], uint8_t out[INDOOR_FRAME_SIZE]) {
    out[0] = INDOOR_FRAME_START;
    // The end mark 0x03 is below the offset and stays 3, while a checksum of 0x90 becomes 0x80.
    for (int i = 1; i < INDOOR_FRAME_SIZE; ++i) out[i] = IndoorDecodeByte(raw[i]);
}

}  // namespace

extern "C" uint8_t IndoorFrameChecksum(const uint8_t c[INDOOR_FRAME_VALUES]) {
    unsigned sum = 0;
    for (int i = 0; i < INDOOR_FRAME_VALUES; ++i) sum += c[i];
    // Bit 7 keeps the checksum apart from both marks: a coded sum of 0x102 would leave 0x02, which
    // goes out as 0x82.
    return static_cast<uint8_t>((sum & 0xFFu) | 0x80u);
}

extern "C" int IndoorFrameEncode(const uint8_t values[INDOOR_FRAME_VALUES], uint8_t out[INDOOR_FRAME_SIZE]) {
    for (int i = 0; i < INDOOR_FRAME_VALUES; ++i)
        if (values[i] > INDOOR_VALUE_MAX) return -1;
    // Built aside and copied at the end, so out may overlap values.
    uint8_t f[INDOOR_FRAME_SIZE];
    f[0] = INDOOR_FRAME_START;
    for (int i = 0; i < INDOOR_FRAME_VALUES; ++i) f[1 + i] = coded(values[i]);
    f[10] = IndoorFrameChecksum(f + 1);
    f[11] = INDOOR_FRAME_END;
    std::memcpy(out, f, sizeof f);
    return 0;
}

extern "C" uint8_t IndoorDecodeByte(uint8_t c) {
    return c >= INDOOR_VALUE_OFFSET ? static_cast<uint8_t>(c - INDOOR_VALUE_OFFSET) : c;
}

extern "C" const char *IndoorFrameResultText(IndoorFrameResult r) {
    switch (r) {
    case INDOOR_FRAME_OK: return "ok";
    case INDOOR_FRAME_NO_START: return "byte 0 is not the start mark 02";
    case INDOOR_FRAME_NO_END: return "byte 11 is not the end mark 03";
    case INDOOR_FRAME_MARK_INSIDE: return "a frame mark (02 or 03) among the payload bytes";
    case INDOOR_FRAME_BAD_CHECKSUM: return "checksum mismatch";
    }
    return "unknown";
}

extern "C" IndoorFrameResult IndoorFrameDecode(const uint8_t bytes[INDOOR_FRAME_SIZE], IndoorFrame *out) {
    if (bytes[0] != INDOOR_FRAME_START) return INDOOR_FRAME_NO_START;
    if (bytes[11] != INDOOR_FRAME_END) return INDOOR_FRAME_NO_END;
    // The checksum byte is included: a proper one has bit 7 set, so a mark there also means
    // damage.
    for (int i = 1; i <= kPayloadBytes; ++i)
        if (is_mark(bytes[i])) return INDOOR_FRAME_MARK_INSIDE;
    if (!raw_checksum_ok(bytes)) return INDOOR_FRAME_BAD_CHECKSUM;
    if (out) decode_into(bytes, out->b);
    return INDOOR_FRAME_OK;
}

extern "C" void IndoorCommandFromFrame(const IndoorFrame *f, IndoorCommand *out) {
    std::memset(out, 0, sizeof *out);
    out->cmd = f->b[1];
    out->a1 = f->b[2];
    out->a2 = f->b[3];
    // Byte 0 holds the start value, so payload value i sits in byte 1 + i and V8 comes from byte
    // 9.
    for (int i = 3; i <= 8; ++i) out->v[i] = f->b[1 + i];
    out->addr = static_cast<uint8_t>(out->v[8] & 0x0F);
}

extern "C" int IndoorDoorFromValue(uint8_t value, uint8_t *door) {
    // On refusal *door keeps its old content, so the result must be looked at first.
    if (value >= INDOOR_DOOR_COUNT) return -1;
    *door = value;
    return 0;
}

// ---- Receive parser ----------------------------------------------------------

extern "C" const char *IndoorRxEventText(IndoorRxEvent e) {
    switch (e) {
    case INDOOR_RX_NONE: return "none";
    case INDOOR_RX_QUEUED: return "queued";
    case INDOOR_RX_NOISE: return "byte outside a frame";
    case INDOOR_RX_DROP_TRUNCATED: return "frame cut short by a new start mark";
    case INDOOR_RX_DROP_SHORT: return "frame with fewer than 10 payload bytes";
    case INDOOR_RX_DROP_LONG: return "frame with more than 10 payload bytes";
    case INDOOR_RX_DROP_CHECKSUM: return "checksum mismatch";
    case INDOOR_RX_DROP_RING_FULL: return "receive ring full";
    case INDOOR_RX_STRAY_END: return "end mark outside a frame";
    }
    return "unknown";
}

// All zero is the idle state: outside a frame, every slot free. Without it a chance 2 at the head
// of a slot would pass for a held frame.
extern "C" void IndoorRxReset(IndoorRxState *s) { std::memset(s, 0, sizeof *s); }

namespace {

IndoorRxEvent rx_end(IndoorRxState *s) {
    if (!s->in_frame) return INDOOR_RX_STRAY_END;
    // Cleared before the checks, so whatever their outcome the next frame needs a new 0x02.
    s->in_frame = 0;
    // The length is checked as well as the checksum: the raw buffer still
    // holds bytes of an older frame, and a short frame must not borrow them.
    if (s->position != 1 + kPayloadBytes) return INDOOR_RX_DROP_SHORT;
    s->raw[s->position] = INDOOR_FRAME_END;
    s->position = 0;
    if (!raw_checksum_ok(s->raw)) return INDOOR_RX_DROP_CHECKSUM;
    uint8_t *slot = s->ring[s->write_index];
    // With the ring full the new frame is lost and the older ones stay. The write index does not
    // move, so the next good frame tries this slot again.
    if (slot[0] == kSlotHeld) return INDOOR_RX_DROP_RING_FULL;
    decode_into(s->raw, slot);
    slot[0] = kSlotHeld;
    s->write_index = static_cast<uint8_t>((s->write_index + 1) % INDOOR_RX_RING_SLOTS);
    return INDOOR_RX_QUEUED;
}

}  // namespace

extern "C" IndoorRxEvent IndoorRxByte(IndoorRxState *s, uint8_t b) {
    if (b == INDOOR_FRAME_START) {
        // Position 1 means only the start mark has arrived, so a repeated 0x02 loses nothing.
        // Otherwise the old frame is reported as dropped, and this byte still opens the new one.
        IndoorRxEvent e = (s->in_frame && s->position > 1) ? INDOOR_RX_DROP_TRUNCATED : INDOOR_RX_NONE;
        s->raw[0] = b;
        s->position = 1;
        s->in_frame = 1;
        return e;
    }
    if (b == INDOOR_FRAME_END) return rx_end(s);
    if (!s->in_frame) return INDOOR_RX_NOISE;
    // Positions 1 to 10 take payload; at 11 only 0x03 is acceptable. This also keeps the store
    // below inside raw. The rest of an overlong frame then counts as noise and its end mark as a
    // stray one.
    if (s->position > kPayloadBytes) {
        s->in_frame = 0;
        s->position = 0;
        return INDOOR_RX_DROP_LONG;
    }
    s->raw[s->position++] = b;
    return INDOOR_RX_NONE;
}

extern "C" int IndoorRxFetch(IndoorRxState *s, IndoorFrame *out) {
    uint8_t *slot = s->ring[s->read_index];
    // Both indexes step by one and wrap from 9 to 0, so a free slot here means an empty ring, and
    // frames leave in order of arrival.
    if (slot[0] != kSlotHeld) return 0;
    std::memcpy(out->b, slot, INDOOR_FRAME_SIZE);
    slot[0] = 0;
    s->read_index = static_cast<uint8_t>((s->read_index + 1) % INDOOR_RX_RING_SLOTS);
    return 1;
}

// ---- Builders ------------------------------------------------------------------

extern "C" int IndoorBuildStatus(uint8_t cmd, uint8_t a1, uint8_t a2, uint8_t a3, const char *version,
                                 uint8_t values[INDOOR_FRAME_VALUES]) {
    uint8_t v[INDOOR_FRAME_VALUES] = {cmd, a1, a2, 0, 0, 0, a3, 0, kStatusByte8};
    // The version digits are read where the text reaches; a shorter text
    // gives 0 for the rest, as before the version is known at all.
    static const int kPos[3] = {2, 4, 5};
    if (version) {
        size_t len = std::strlen(version);
        // Characters go out as their codes, '2' as 50. The text "2.2" has length 3, so only
        // position 2 is filled and the other two values stay 0.
        for (int i = 0; i < 3; ++i)
            if (static_cast<size_t>(kPos[i]) < len) v[3 + i] = static_cast<uint8_t>(version[kPos[i]]);
    }
    for (uint8_t x : v)
        if (x > INDOOR_VALUE_MAX) return -1;
    std::memcpy(values, v, sizeof v);
    return 0;
}

extern "C" int IndoorBuildTime(int year, int month, int day, int hour, int minute, int second,
                               uint8_t values[INDOOR_FRAME_VALUES]) {
    // The year 2024 is sent as 54. Second 60 admits a leap second, and the day is held to 1..31
    // whatever the month.
    if (year < 1970 || year - 1970 > INDOOR_VALUE_MAX || month < 1 || month > 12 || day < 1 || day > 31 ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60)
        return -1;
    uint8_t v[INDOOR_FRAME_VALUES] = {INDOOR_CMD_TIME,
                                      static_cast<uint8_t>(year - 1970),
                                      static_cast<uint8_t>(month),
                                      static_cast<uint8_t>(day),
                                      static_cast<uint8_t>(hour),
                                      static_cast<uint8_t>(minute),
                                      static_cast<uint8_t>(second),
                                      0,
                                      0};
    std::memcpy(values, v, sizeof v);
    return 0;
}

// A byte 0xAB gives 10 and 11. No digit exceeds 15, so this builder has nothing to refuse.
extern "C" void IndoorBuildApName(uint8_t mac4, uint8_t mac5, uint8_t values[INDOOR_FRAME_VALUES]) {
    uint8_t v[INDOOR_FRAME_VALUES] = {INDOOR_CMD_AP_NAME,
                                      static_cast<uint8_t>(mac4 >> 4),
                                      static_cast<uint8_t>(mac4 & 15),
                                      static_cast<uint8_t>(mac5 >> 4),
                                      static_cast<uint8_t>(mac5 & 15),
                                      0,
                                      0,
                                      0,
                                      0};
    std::memcpy(values, v, sizeof v);
}

namespace {

constexpr uint64_t kDigitBase = INDOOR_VALUE_MAX + 1;
// 3317760000: too large for a signed 32-bit product but below 2^32, so a uint32_t can exceed it
// and has to be tested.
constexpr uint64_t kNumberLimit = kDigitBase * kDigitBase * kDigitBase * kDigitBase;

// 1000 gives 40, 4, 0, 0, since 1000 = 4 * 240 + 40. Numbers at or above kNumberLimit would lose
// their top part, so the caller refuses them.
void put_digits(uint32_t n, uint8_t out[4]) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(n % kDigitBase);
        n = static_cast<uint32_t>(n / kDigitBase);
    }
}

}  // namespace

extern "C" int IndoorBuildNumbers(uint8_t cmd, uint32_t first, uint32_t second,
                                  uint8_t values[INDOOR_FRAME_VALUES]) {
    if (cmd > INDOOR_VALUE_MAX || first >= kNumberLimit || second >= kNumberLimit) return -1;
    values[0] = cmd;
    put_digits(first, values + 1);
    put_digits(second, values + 5);
    return 0;
}

// Works from the highest digit down: 40, 4, 0, 0 gives 4, then 4 * 240 + 40 = 1000. The 64-bit
// result holds the largest number, 3317759999, and leaves -1 free for the error.
extern "C" int64_t IndoorNumberFromDigits(const uint8_t digits[4]) {
    int64_t n = 0;
    for (int i = 3; i >= 0; --i) {
        if (digits[i] > INDOOR_VALUE_MAX) return -1;
        n = n * static_cast<int64_t>(kDigitBase) + digits[i];
    }
    return n;
}
