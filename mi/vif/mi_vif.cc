// Media interface, video input and image sensor: one request per call,
// outputs copied back on 0.
#include "mi_frame.h"
#include "mi_sensor.h"
#include "mi_vif.h"

#include <cstring>

// Turns video-input and image-sensor calls into single driver requests. Each call lays out its
// arguments at fixed byte offsets, sends them through vif or sensor, which choose the target
// module, and returns the driver's status. Larger payloads are built in a zeroed Buf, small ones
// in plain words. Calls with results copy them out after a status of 0, so a failure leaves the
// caller's memory alone. No state is kept between calls, and the order of enabling and configuring
// is left to the caller.
static_assert(sizeof(MI_VIF_DevAttr) == 48, "device attribute");
static_assert(sizeof(MI_VIF_ChnPortAttr) == 32, "channel-port attribute");

namespace {

int vif(unsigned long code, void *p) { return _MI_FrameIoctl(MI_FRAME_VIF, code, p); }
int sensor(unsigned long code, void *p) { return _MI_FrameIoctl(MI_FRAME_SENSOR, code, p); }

// {u32, bytes} payloads of any size up to 80.
struct Buf {
    // Starts zeroed, so bytes that are not filled in go out as 0. The 80 bytes match the largest
    // request, 4 + 4 + 72 in MI_SENSOR_Request03. Offsets are not checked, so a larger record
    // needs a larger array.
    MI_U8 b[80] = {};
    // Copies bytes so that any offset works, whatever its alignment.
    void u32(size_t off, MI_U32 v) { std::memcpy(b + off, &v, 4); }
    void put(size_t off, const void *src, size_t n) {
        // A null source leaves the zeros standing: the request keeps its full size and carries an
        // empty record.
        if (src) std::memcpy(b + off, src, n);
    }
};

}  // namespace

extern "C" MI_S32 MI_VIF_SetDevAttr(MI_U32 dev, const MI_VIF_DevAttr *attr) {
    Buf p;
    p.u32(0, dev);
    // With a null attr the driver receives 48 zero bytes; the call does not fail here for that
    // reason.
    p.put(4, attr, 48);
    return vif(MI_IOC(MI_IOC_W, 0x00, 52), p.b);
}

extern "C" MI_S32 MI_VIF_GetDevAttr(MI_U32 dev, MI_VIF_DevAttr *attr) {
    Buf p;
    p.u32(0, dev);
    MI_S32 r = vif(MI_IOC(MI_IOC_RW, 0x01, 52), p.b);
    // A null attr still runs the request, and the caller then gets the status alone.
    if (r == 0 && attr) std::memcpy(attr, p.b + 4, 48);
    return r;
}

// The payload is a single word, so the parameter's own address serves as the buffer.
extern "C" MI_S32 MI_VIF_EnableDev(MI_U32 dev) { return vif(MI_IOC(MI_IOC_W, 0x02, 4), &dev); }
extern "C" MI_S32 MI_VIF_DisableDev(MI_U32 dev) { return vif(MI_IOC(MI_IOC_W, 0x03, 4), &dev); }

extern "C" MI_S32 MI_VIF_SetChnPortAttr(MI_U32 chn, MI_U32 port, const MI_VIF_ChnPortAttr *attr) {
    Buf p;
    p.u32(0, chn);
    p.u32(4, port);
    // Channel and port take the first 8 bytes, so the 32-byte attribute ends at 40, the size given
    // in the request code.
    p.put(8, attr, 32);
    return vif(MI_IOC(MI_IOC_W, 0x04, 40), p.b);
}

extern "C" MI_S32 MI_VIF_GetChnPortAttr(MI_U32 chn, MI_U32 port, MI_VIF_ChnPortAttr *attr) {
    Buf p;
    p.u32(0, chn);
    p.u32(4, port);
    MI_S32 r = vif(MI_IOC(MI_IOC_RW, 0x05, 40), p.b);
    if (r == 0 && attr) std::memcpy(attr, p.b + 8, 32);
    return r;
}

extern "C" MI_S32 MI_VIF_EnableChnPort(MI_U32 chn, MI_U32 port) {
    MI_U32 p[2] = {chn, port};
    return vif(MI_IOC(MI_IOC_W, 0x06, 8), p);
}

extern "C" MI_S32 MI_VIF_DisableChnPort(MI_U32 chn, MI_U32 port) {
    MI_U32 p[2] = {chn, port};
    return vif(MI_IOC(MI_IOC_W, 0x07, 8), p);
}

extern "C" MI_S32 MI_VIF_Request08(MI_U32 chn, MI_U32 port, MI_U8 rec[28]) {
    Buf p;
    p.u32(0, chn);
    p.u32(4, port);
    // rec is both input and output: its old bytes are sent, and on success it is overwritten with
    // the reply.
    p.put(8, rec, 28);
    // Declared write-only, yet the driver's 28 bytes come back on 0.
    MI_S32 r = vif(MI_IOC(MI_IOC_W, 0x08, 36), p.b);
    if (r == 0 && rec) std::memcpy(rec, p.b + 8, 28);
    return r;
}

extern "C" MI_S32 MI_VIF_Request09(MI_U32 value, MI_U8 flag) {
    Buf p;
    // The layout reverses the parameter list: the flag sits in byte 0, bytes 1 to 3 stay 0, and
    // the value follows at offset 4.
    p.b[0] = flag;
    p.u32(4, value);
    return vif(MI_IOC(MI_IOC_W, 0x09, 8), p.b);
}

// ---- Image sensor ---------------------------------------------------------------

extern "C" MI_S32 MI_SENSOR_Enable(MI_U32 s) { return sensor(MI_IOC(MI_IOC_W, 0x00, 4), &s); }
extern "C" MI_S32 MI_SENSOR_Disable(MI_U32 s) { return sensor(MI_IOC(MI_IOC_W, 0x01, 4), &s); }

namespace {

// {sensor, record}: the record goes in and, on 0, comes back.
MI_S32 sensor_record(MI_U32 nr, MI_U32 s, size_t head, const void *head_bytes, MI_U8 *rec, size_t n) {
    Buf p;
    p.u32(0, s);
    p.put(4, head_bytes, head);
    // The record follows the optional head. With no head it starts at offset 4; with the 4-byte
    // index of MI_SENSOR_Request03 it starts at 8 and its 72 bytes end exactly at 80.
    p.put(4 + head, rec, n);
    MI_S32 r = sensor(MI_IOC(MI_IOC_RW, nr, 4 + head + n), p.b);
    if (r == 0 && rec) std::memcpy(rec, p.b + 4 + head, n);
    return r;
}

// Shared 8-byte form for the flag calls: sensor number, then the flags in bytes 4 and 5, with 6
// and 7 left 0. Setters pass null outputs, so nothing is copied back for them.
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
    // The index travels as the head, in front of the record. It is sent but not copied back.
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
    // The flag is padded to four bytes so that the record starts at offset 8, the same place from
    // which MI_SENSOR_Request09 reads it.
    MI_U8 head[4] = {flag, 0, 0, 0};
    return sensor_record(0x08, s, 4, head, rec, 52);
}
// Does not use sensor_record because the flag has to come back as well. Apart from the sensor
// number the payload goes in as zeros, so the old contents of flag and rec are not sent. Either
// output may be null.
extern "C" MI_S32 MI_SENSOR_Request09(MI_U32 s, MI_U8 *flag, MI_U8 rec[52]) {
    Buf p;
    p.u32(0, s);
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
    // The current flag values are sent along, so the caller should set both before the call; a
    // null pointer counts as 0 and gets no result.
    return sensor_flags(0x0c, MI_IOC_RW, s, a ? *a : 0, b ? *b : 0, a, b);
}
extern "C" MI_S32 MI_SENSOR_Request0D(MI_U32 s, MI_U8 flag) {
    return sensor_flags(0x0d, MI_IOC_W, s, flag, 0, nullptr, nullptr);
}
extern "C" MI_S32 MI_SENSOR_Request0E(MI_U32 s, MI_U8 *flag) {
    return sensor_flags(0x0e, MI_IOC_RW, s, flag ? *flag : 0, 0, flag, nullptr);
}
extern "C" MI_S32 MI_SENSOR_Request0F(MI_U32 a, MI_U32 b, MI_U32 c, MI_U32 d, MI_U32 e) {
    MI_U32 p[5] = {a, b, c, d, e};
    return sensor(MI_IOC(MI_IOC_RW, 0x0f, 20), p);
}
