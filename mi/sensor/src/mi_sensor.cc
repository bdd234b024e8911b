// Media interface, image sensor: one request per call, outputs copied back
// on 0.
#include "mi_frame.h"
#include "mi_payload.h"
#include "mi_sensor.h"

#include <cstring>

namespace {

// Packs sensor calls into small byte payloads that begin with the sensor number, apart from the
// plain five-word request at the end. Two helpers carry the repeated layouts: sensor_record for a
// record that travels both ways, and sensor_flags for one or two flag bytes. Both write to the
// caller's memory only when the driver returned 0.
int sensor(unsigned long code, void *p) { return _MI_FrameIoctl(MI_FRAME_SENSOR, code, p); }

using Buf = mi_payload::Buf<80>;

}  // namespace

extern "C" MI_S32 MI_SENSOR_Enable(MI_U32 s) { return sensor(MI_IOC(MI_IOC_W, 0x00, 4), &s); }
extern "C" MI_S32 MI_SENSOR_Disable(MI_U32 s) { return sensor(MI_IOC(MI_IOC_W, 0x01, 4), &s); }

namespace {

// {sensor, record}: the record goes in and, on 0, comes back.
MI_S32 sensor_record(MI_U32 nr, MI_U32 s, size_t head, const void *head_bytes, MI_U8 *rec, size_t n) {
    // The largest user is request 0x03 with 4 + 4 + 72 = 80 bytes, which fills the buffer exactly;
    // a longer record needs a bigger Buf.
    Buf p;
    p.u32(0, s);
    p.put(4, head_bytes, head);
    p.put(4 + head, rec, n);
    // The size in the code follows the layout: request 0x02 has no head and sends 4 + 0 + 52 = 56
    // bytes, request 0x08 sends 4 + 4 + 52 = 60.
    MI_S32 r = sensor(MI_IOC(MI_IOC_RW, nr, 4 + head + n), p.b);
    if (r == 0 && rec) std::memcpy(rec, p.b + 4 + head, n);
    return r;
}

// Sends 8 bytes with the flags at offsets 4 and 5. Callers that only set a flag pass null outputs,
// so nothing is copied back for them.
MI_S32 sensor_flags(MI_U32 nr, MI_U32 dir, MI_U32 s, MI_U8 a, MI_U8 b, MI_U8 *out_a, MI_U8 *out_b) {
    Buf p;
    p.u32(0, s);
    p.b[4] = a;
    p.b[5] = b;
    MI_S32 r = sensor(MI_IOC(dir, nr, 8), p.b);
    if (r == 0 && out_a) *out_a = p.b[4];
    if (r == 0 && out_b) *out_b = p.b[5];
    return r;
}

}  // namespace

extern "C" MI_S32 MI_SENSOR_Request02(MI_U32 s, MI_U8 rec[52]) { return sensor_record(0x02, s, 0, nullptr, rec, 52); }
extern "C" MI_S32 MI_SENSOR_Request03(MI_U32 s, MI_U32 index, MI_U8 rec[72]) {
    return sensor_record(0x03, s, 4, &index, rec, 72);
}
extern "C" MI_S32 MI_SENSOR_Request04(MI_U32 s, MI_U8 v[4]) { return sensor_record(0x04, s, 0, nullptr, v, 4); }
extern "C" MI_S32 MI_SENSOR_Request05(MI_U32 s, MI_U32 value) {
    MI_U32 p[2] = {s, value};
    return sensor(MI_IOC(MI_IOC_W, 0x05, 8), p);
}
extern "C" MI_S32 MI_SENSOR_Request06(MI_U32 s, MI_U32 value, MI_U8 v[4]) {
    return sensor_record(0x06, s, 4, &value, v, 4);
}
extern "C" MI_S32 MI_SENSOR_Request07(MI_U32 s, MI_U8 v[4]) { return sensor_record(0x07, s, 0, nullptr, v, 4); }
extern "C" MI_S32 MI_SENSOR_Request08(MI_U32 s, MI_U8 flag, MI_U8 rec[52]) {
    // The flag is widened to four bytes so that the record starts at offset 8.
    MI_U8 head[4] = {flag, 0, 0, 0};
    return sensor_record(0x08, s, 4, head, rec, 52);
}
extern "C" MI_S32 MI_SENSOR_Request09(MI_U32 s, MI_U8 *flag, MI_U8 rec[52]) {
    Buf p;
    p.u32(0, s);
    // Same layout as request 0x08, but the flag and the record are outputs only, so the caller's
    // contents are not put into the payload. The size is 4 + 4 + 52 = 60.
    MI_S32 r = sensor(MI_IOC(MI_IOC_RW, 0x09, 60), p.b);
    if (r == 0) {
        if (flag) *flag = p.b[4];
        if (rec) std::memcpy(rec, p.b + 8, 52);
    }
    return r;
}
extern "C" MI_S32 MI_SENSOR_SetModeFlag(MI_U32 s, MI_U8 flag) {
    return sensor_flags(0x0a, MI_IOC_W, s, flag, 0, nullptr, nullptr);
}
extern "C" MI_S32 MI_SENSOR_SetFlagPair(MI_U32 s, MI_U8 a, MI_U8 b) {
    return sensor_flags(0x0b, MI_IOC_W, s, a, b, nullptr, nullptr);
}
extern "C" MI_S32 MI_SENSOR_GetFlagPair(MI_U32 s, MI_U8 *a, MI_U8 *b) {
    // The pointers are read before the request and written after it; a null one sends 0 and
    // receives nothing.
    return sensor_flags(0x0c, MI_IOC_RW, s, a ? *a : 0, b ? *b : 0, a, b);
}
extern "C" MI_S32 MI_SENSOR_Request0D(MI_U32 s, MI_U8 flag) {
    return sensor_flags(0x0d, MI_IOC_W, s, flag, 0, nullptr, nullptr);
}
extern "C" MI_S32 MI_SENSOR_Request0E(MI_U32 s, MI_U8 *flag) {
    // The flag goes in and comes back through the same pointer; the second flag byte is sent as 0.
    return sensor_flags(0x0e, MI_IOC_RW, s, flag ? *flag : 0, 0, flag, nullptr);
}
extern "C" MI_S32 MI_SENSOR_Request0F(MI_U32 a, MI_U32 b, MI_U32 c, MI_U32 d, MI_U32 e) {
    MI_U32 p[5] = {a, b, c, d, e};
    return sensor(MI_IOC(MI_IOC_RW, 0x0f, 20), p);
}
