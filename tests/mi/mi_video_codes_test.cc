// Every request of the video modules (sensor, video input, video
// processing, video encoder, regions) as the recording fake sees it: the
// code against the kernel's own _IOR/_IOW/_IOWR with the driver's payload
// length, and the descriptor's length equal to the code's. Payloads that
// carry a process address are wider on a 64-bit host; their rows name both
// lengths.
#include "mi_test_support.h"

#include <sys/ioctl.h>

#include <functional>

#include "board/board.h"
#include "mi_rgn.h"
#include "mi_sensor.h"
#include "mi_sys.h"
#include "mi_venc.h"
#include "mi_vif.h"
#include "mi_vpe.h"

namespace {

using mi_test::fake_records;

// _IOW takes a type and stores its sizeof, so a char array of len bytes puts exactly len in the
// size field. In the usual Linux layout the size starts at bit 16, the letter at bit 8 and the
// request number at bit 0: W(0x0b, 8) is 0x4008690B, where 0x69 is 'i' and 0x40000000 marks a
// payload that goes to the driver only.
#define W(n, len) static_cast<unsigned long>(_IOW('i', n, char[len]))
#define R(n, len) static_cast<unsigned long>(_IOR('i', n, char[len]))
// Both direction bits are set, so RW(0x02, 56) is 0xC0386902. A wrapper that sends the right
// number and length with the wrong direction still fails its row, because check compares whole
// codes.
#define RW(n, len) static_cast<unsigned long>(_IOWR('i', n, char[len]))
// A request without a payload: direction and size are both zero, which is how check knows to skip
// the length comparison.
#define NONE(n) static_cast<unsigned long>(_IO('i', n))

// One expected request. The code is built with the host's payload length, while device_len keeps
// the length a 32-bit address gives, so a row such as SetBitmap carries 24 in the code and 20
// beside it. The call is a closure, so a row can pass records that live in the test body; those
// must outlive check, which holds because check runs the rows before it returns.
struct Row {
    const char *name;
    const char *node;
    unsigned long code;    // as sent on this host
    uint32_t device_len;   // the payload length on the 32-bit device
    std::function<void()> call;
};

// The node is part of what a row proves, since the modules reuse the same numbers: SENSOR_Enable
// and ModRequest00 of the encoder both come out as W(0x00, 4). The same constants install the
// fakes and select the records, so a call that reaches the wrong node finds nothing under its own.
const char *const kVenc = "/dev/mi_venc";
const char *const kVpe = "/dev/mi_vpe";
const char *const kVif = "/dev/mi_vif";
const char *const kSensor = "/dev/mi_sensor";
const char *const kRgn = "/dev/mi_rgn";

// With the fakes installed, a row needs no working channel or sensor behind it: the encoder
// parameter rows use channel 0 without creating it. What a call returns is not looked at here,
// only what it sent, so a row that depends on success has to assert it inside its own closure.
class MiVideoCodes : public mi_test::BoardTest {
protected:
    // The base fixture is set up first and the fakes are installed on top of it. A failed install
    // ends SetUp with a fatal failure, and the test body is then not run, so no row can be judged
    // against a node that does not record.
    void SetUp() override {
        mi_test::BoardTest::SetUp();
        for (const char *n : {kVenc, kVpe, kVif, kSensor, kRgn}) ASSERT_EQ(0, board_simdev_fake_install(n));
    }

    // Runs each row's call and finds its code among the requests it made.
    void check(const std::vector<Row> &rows) {
        // Rows run in the order written and share the node's state, so a later row may rely on an
        // earlier one, as the encoder stream rows do. A row may also send more requests than the
        // one it names; the others are ignored, which lets several rows look at the same wrapper
        // for different codes.
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            // The count taken before the call is the index of the first new record. Without it a
            // row could pass on a request that an earlier row had sent with the same code, as with
            // the repeated GetStream rows.
            size_t before = board_simdev_fake_count(row.node);
            row.call();
            auto recs = fake_records(row.node);
            bool found = false;
            for (size_t i = before; i < recs.size(); ++i) {
                // The search does not stop at the first match: if a call sends the code more than
                // once, the descriptor length of each match is checked as well.
                if (recs[i].code != row.code) continue;
                found = true;
                EXPECT_EQ(static_cast<unsigned>('i'), (recs[i].code >> 8) & 0xFFu);
                // The length in the code and the length in the descriptor are filled in separately
                // by the caller, so an equal code does not prove an equal descriptor. Codes made
                // by NONE have no size to compare and are left out.
                if (_IOC_SIZE(row.code) > 0) {
                    EXPECT_EQ(_IOC_SIZE(row.code), recs[i].len);
                }
            }
            // The expected code is printed in hex so that its direction, length and number can be
            // read off directly. A mismatch in any one of the three shows up here as a request
            // that was not sent, not as a wrong value.
            EXPECT_TRUE(found) << std::hex << "code 0x" << row.code << " not sent";
            // Only payloads that carry an address differ from the device.
            EXPECT_GE(_IOC_SIZE(row.code), row.device_len);
        }
    }
};

// Sensor and video-input requests carry no process address, so both lengths agree in all rows.
// Arguments that travel as leading words count towards the payload: VIF_SetChnPortAttr sends
// device and port, 8 bytes, ahead of a 32-byte record, which makes 40.
TEST_F(MiVideoCodes, SensorAndVideoInput) {
    // The record is sized for the widest request that uses it, SENSOR_Request03: 80 bytes of
    // payload less the two leading 4-byte arguments leaves 72. A shorter array would let that
    // wrapper run past its end; the narrower requests use only a part of it.
    MI_U8 rec[72] = {}, flag = 0, a = 0, b = 0;
    MI_VIF_DevAttr dev{};
    MI_VIF_ChnPortAttr port{};
    // Captures are by reference, so all rows share these records and a getter may overwrite what a
    // later setter sends. That is harmless here because only codes and lengths are compared; a row
    // that checked contents would need a record of its own.
    check({
        {"SENSOR_Enable", kSensor, W(0x00, 4), 4, [] { MI_SENSOR_Enable(0); }},
        {"SENSOR_Disable", kSensor, W(0x01, 4), 4, [] { MI_SENSOR_Disable(0); }},
        {"SENSOR_Request02", kSensor, RW(0x02, 56), 56, [&] { MI_SENSOR_Request02(0, rec); }},
        {"SENSOR_Request03", kSensor, RW(0x03, 80), 80, [&] { MI_SENSOR_Request03(0, 1, rec); }},
        {"SENSOR_Request04", kSensor, RW(0x04, 8), 8, [&] { MI_SENSOR_Request04(0, rec); }},
        {"SENSOR_Request05", kSensor, W(0x05, 8), 8, [] { MI_SENSOR_Request05(0, 1); }},
        {"SENSOR_Request06", kSensor, RW(0x06, 12), 12, [&] { MI_SENSOR_Request06(0, 1, rec); }},
        {"SENSOR_Request07", kSensor, RW(0x07, 8), 8, [&] { MI_SENSOR_Request07(0, rec); }},
        {"SENSOR_Request08", kSensor, RW(0x08, 60), 60, [&] { MI_SENSOR_Request08(0, 1, rec); }},
        {"SENSOR_Request09", kSensor, RW(0x09, 60), 60, [&] { MI_SENSOR_Request09(0, &flag, rec); }},
        {"SENSOR_SetModeFlag", kSensor, W(0x0a, 8), 8, [] { MI_SENSOR_SetModeFlag(0, 0); }},
        {"SENSOR_SetFlagPair", kSensor, W(0x0b, 8), 8, [] { MI_SENSOR_SetFlagPair(0, 0, 0); }},
        {"SENSOR_GetFlagPair", kSensor, RW(0x0c, 8), 8, [&] { MI_SENSOR_GetFlagPair(0, &a, &b); }},
        {"SENSOR_Request0D", kSensor, W(0x0d, 8), 8, [] { MI_SENSOR_Request0D(0, 1); }},
        {"SENSOR_Request0E", kSensor, RW(0x0e, 8), 8, [&] { MI_SENSOR_Request0E(0, &flag); }},
        {"SENSOR_Request0F", kSensor, RW(0x0f, 20), 20, [] { MI_SENSOR_Request0F(1, 2, 3, 4, 5); }},
        {"VIF_SetDevAttr", kVif, W(0x00, 52), 52, [&] { MI_VIF_SetDevAttr(0, &dev); }},
        {"VIF_GetDevAttr", kVif, RW(0x01, 52), 52, [&] { MI_VIF_GetDevAttr(0, &dev); }},
        {"VIF_EnableDev", kVif, W(0x02, 4), 4, [] { MI_VIF_EnableDev(0); }},
        {"VIF_DisableDev", kVif, W(0x03, 4), 4, [] { MI_VIF_DisableDev(0); }},
        {"VIF_SetChnPortAttr", kVif, W(0x04, 40), 40, [&] { MI_VIF_SetChnPortAttr(0, 0, &port); }},
        {"VIF_GetChnPortAttr", kVif, RW(0x05, 40), 40, [&] { MI_VIF_GetChnPortAttr(0, 0, &port); }},
        {"VIF_EnableChnPort", kVif, W(0x06, 8), 8, [] { MI_VIF_EnableChnPort(0, 0); }},
        {"VIF_DisableChnPort", kVif, W(0x07, 8), 8, [] { MI_VIF_DisableChnPort(0, 0); }},
        {"VIF_Request08", kVif, W(0x08, 36), 36, [&] { MI_VIF_Request08(0, 0, rec); }},
        {"VIF_Request09", kVif, W(0x09, 8), 8, [] { MI_VIF_Request09(1, 1); }},
    });
}

// Most requests here have one length on both widths. The exceptions carry an address: the ISP API
// pair, the data buffer pair and LoadChnData. They grow by the wider address and by the padding
// that aligns it, for example 20 bytes of header, 4 of padding and 8 of address make 32, against
// 20 + 4 = 24 on the device.
TEST_F(MiVideoCodes, VideoProcessing) {
    MI_VPE_ChannelAttr attr{};
    MI_VPE_ChannelPara para{};
    MI_VPE_PortMode mode{};
    MI_VPE_Crop crop{};
    MI_U8 rec[8] = {};
    MI_U32 word = 0, results[6] = {};
    const MI_U8 items[1][8] = {{1}};
    // One item is enough, because the request has a fixed size: it is 84 bytes here with one item,
    // and the results sit at the fixed offset 56 whatever the count.
    MI_VPE_QueryItems q{items, 1};
    // The first word is the header's own size, five words of 4 bytes, and the second is the length
    // of the data block. It says 4 because the rows below pass the single word as their data.
    IspApiHeader h = {20, 4, 0x1001, 0, 0};
    // The fake lends a real buffer for the data loading.
    MI_PHY lent = 0;
    // LoadChnData first asks the driver for a buffer through request 0x18 and copies the caller's
    // data there, so the address in the fake's answer is really written to. It has to be mapped
    // memory of at least the size loaded; an invented address would crash the test.
    ASSERT_EQ(0, MI_SYS_MMA_Alloc(nullptr, 4096, &lent));
    void *va = nullptr;
    ASSERT_EQ(0, MI_SYS_Mmap(lent, 4096, &va, 0));
    MI_U64 va64 = reinterpret_cast<uintptr_t>(va);
    // The answer goes in at offset 8 of the 16-byte payload: 4 bytes of size, 4 of padding, then
    // the 64-bit address. The address is widened to 64 bits first so that all 8 bytes are defined
    // on either host width.
    ASSERT_EQ(0, board_simdev_fake_reply(kVpe, 0x18, 0, 0, 8, &va64, 8));
    check({
        {"CreateChn", kVpe, W(0x00, 112), 112, [&] { MI_VPE_CreateChn(0, &attr); }},
        {"DestroyChn", kVpe, W(0x01, 4), 4, [] { MI_VPE_DestroyChn(0); }},
        {"GetChnAttr", kVpe, RW(0x02, 112), 112, [&] { MI_VPE_GetChnAttr(0, &attr); }},
        {"SetChnAttr", kVpe, W(0x03, 112), 112, [&] { MI_VPE_SetChnAttr(0, &attr); }},
        {"StartChn", kVpe, W(0x04, 4), 4, [] { MI_VPE_StartChn(0); }},
        {"StopChn", kVpe, W(0x05, 4), 4, [] { MI_VPE_StopChn(0); }},
        {"SetChnParam", kVpe, W(0x06, 32), 32, [&] { MI_VPE_SetChnParam(0, &para); }},
        {"GetChnParam", kVpe, RW(0x07, 32), 32, [&] { MI_VPE_GetChnParam(0, &para); }},
        {"SetChnParam08", kVpe, W(0x08, 12), 12, [&] { MI_VPE_SetChnParam08(0, rec); }},
        {"GetChnParam09", kVpe, RW(0x09, 12), 12, [&] { MI_VPE_GetChnParam09(0, rec); }},
        {"QueryChnItems", kVpe, RW(0x0A, 84), 84, [&] { MI_VPE_QueryChnItems(0, &q, results, 0); }},
        {"SetChnMode", kVpe, W(0x0B, 8), 8, [] { MI_VPE_SetChnMode(0, 0); }},
        {"GetChnMode", kVpe, RW(0x0C, 8), 8, [&] { MI_VPE_GetChnMode(0, &word); }},
        {"EnablePort", kVpe, W(0x0D, 8), 8, [] { MI_VPE_EnablePort(0, 0); }},
        {"DisablePort", kVpe, W(0x0E, 8), 8, [] { MI_VPE_DisablePort(0, 0); }},
        {"SetPortMode", kVpe, W(0x0F, 24), 24, [&] { MI_VPE_SetPortMode(0, 0, &mode); }},
        {"GetPortMode", kVpe, RW(0x10, 24), 24, [&] { MI_VPE_GetPortMode(0, 0, &mode); }},
        {"SetPortCrop", kVpe, W(0x11, 16), 16, [&] { MI_VPE_SetPortCrop(0, 0, &crop); }},
        {"GetPortCrop", kVpe, RW(0x12, 16), 16, [&] { MI_VPE_GetPortCrop(0, 0, &crop); }},
        {"SetPortParam13", kVpe, W(0x13, 16), 16, [&] { MI_VPE_SetPortParam13(0, 0, rec); }},
        {"GetPortParam14", kVpe, RW(0x14, 16), 16, [&] { MI_VPE_GetPortParam14(0, 0, rec); }},
        // The data block's address: a 64-bit word after 4 bytes of padding.
        {"SetIspApiParam", kVpe, W(0x15, 32), 24, [&] { MI_VPE_SetIspApiParam(&h, &word); }},
        {"GetIspApiParam", kVpe, W(0x16, 32), 24, [&] { MI_VPE_GetIspApiParam(&h, &word); }},
        {"SetChnParam17", kVpe, W(0x17, 8), 8, [] { MI_VPE_SetChnParam17(0, 1); }},
        // {size, address}: the address is a 64-bit word.
        {"AllocDataBuf", kVpe, RW(0x18, 16), 8, [&] {
             // The pointer is local and is not used afterwards: it names the same page that va
             // does, and the test releases that page itself at the end.
             void *p = nullptr;
             MI_VPE_AllocDataBuf(16, &p);
         }},
        {"FreeDataBuf", kVpe, W(0x19, 8), 4, [&] { MI_VPE_FreeDataBuf(va); }},
        {"LoadChnData", kVpe, W(0x1C, 16), 12, [] { MI_VPE_LoadChnData(0, "iq", 2); }},
        {"ChnRequest1A", kVpe, W(0x1A, 4), 4, [] { MI_VPE_ChnRequest1A(0); }},
        {"ChnRequest1B", kVpe, W(0x1B, 4), 4, [] { MI_VPE_ChnRequest1B(0); }},
    });
    // The fake only records FreeDataBuf, so the page is still mapped after the rows have run and
    // the test must give it back. The mapping goes first and the memory under it second.
    EXPECT_EQ(0, MI_SYS_Munmap(va, 4096));
    EXPECT_EQ(0, MI_SYS_MMA_Free(lent));
}

// The rows follow a region's life: initialise, create, use, detach, destroy, shut down. Deinit has
// to stay last, since the check after the table reads the newest record of the node and expects it
// to be that request.
TEST_F(MiVideoCodes, Regions) {
    MI_RGN_Attr attr{0, 1, 16, 16};
    MI_U16 pixels[4] = {};
    // Two by two pixels of 16 bits, which is what the four-element array holds. SetBitmap sends
    // the handle, three words and the address: 4 + 12 + 8 = 24 bytes here and 4 + 12 + 4 = 20 on
    // the device.
    MI_RGN_Bitmap bmp{1, 2, 2, pixels};
    MI_ChnPort port{0, 0, 0, 0};
    MI_RGN_ChnPortParam param{};
    MI_RGN_CanvasInfo canvas{};
    MI_U8 rec[8] = {};
    check({
        // The palette's address fills the 8 bytes.
        {"Init", kRgn, W(0x00, 8), 8, [] { MI_RGN_Init(nullptr); }},
        {"Create", kRgn, W(0x02, 20), 20, [&] { MI_RGN_Create(1, &attr); }},
        {"GetAttr", kRgn, RW(0x04, 20), 20, [&] { MI_RGN_GetAttr(1, &attr); }},
        // The pixel address is a 64-bit word.
        {"SetBitmap", kRgn, W(0x05, 24), 20, [&] { MI_RGN_SetBitmap(1, &bmp); }},
        {"AttachToChnPort", kRgn, W(0x06, 60), 60, [&] { MI_RGN_AttachToChnPort(1, &port, &param); }},
        {"SetDisplayAttr", kRgn, W(0x08, 60), 60, [&] { MI_RGN_SetDisplayAttr(1, &port, &param); }},
        {"GetDisplayAttr", kRgn, RW(0x09, 60), 60, [&] { MI_RGN_GetDisplayAttr(1, &port, &param); }},
        {"GetCanvas", kRgn, RW(0x0a, 40), 40, [&] { MI_RGN_GetCanvas(1, &canvas); }},
        {"UpdateCanvas", kRgn, W(0x0b, 4), 4, [] { MI_RGN_UpdateCanvas(1); }},
        {"DetachFromChnPort", kRgn, W(0x07, 20), 20, [&] { MI_RGN_DetachFromChnPort(1, &port); }},
        {"Request0C", kRgn, W(0x0c, 32), 32, [&] { MI_RGN_Request0C(&port, rec, rec); }},
        {"Destroy", kRgn, W(0x03, 4), 4, [] { MI_RGN_Destroy(1); }},
        {"Deinit", kRgn, NONE(0x01), 0, [] { MI_RGN_Deinit(); }},
    });
    // The shut-down request carries no descriptor at all.
    EXPECT_EQ(0u, fake_records(kRgn).back().arg);
}

// A fetch sends several requests (0x43 for the handle, 0x44 for the buffer, 0x46 for a pack, 0x0b
// as well), so several rows call GetStream and each picks out one code. The answers prepared below
// must be consistent with each other, or the fetch would stop before reaching the later requests.
TEST_F(MiVideoCodes, EncoderChannelsAndStreams) {
    // A channel no other test uses: the module keeps its poll descriptor.
    const MI_U32 kChn = 13;
    // A real stream buffer the fake names, and one single-pack frame in it.
    MI_PHY buf = 0;
    ASSERT_EQ(0, MI_SYS_MMA_Alloc(nullptr, 4096, &buf));
    // Four bytes of start code, the header 0x65 and three bytes of payload. As H.264 the low five
    // bits of 0x65 give unit type 5, a key frame. memcpy with an explicit length is needed because
    // the data begins with zero bytes.
    std::memcpy(board_simdev_phys_ptr(buf, 8), "\0\0\0\1\x65xyz", 8);
    const MI_U32 handle = 1;
    // The handle is the second word of the 8-byte payload, hence offset 4. Occurrence 0 makes this
    // the answer to all requests of that number, so the repeated fetches keep getting the same
    // handle.
    ASSERT_EQ(0, board_simdev_fake_reply(kVenc, 0x43, 0, 0, 4, &handle, 4));
    struct {
        MI_U64 phys;
        MI_U32 size;
    } info{buf, 4096};
    // Only 12 bytes are copied, the 8-byte address and the 4-byte size, although the struct itself
    // may be padded to 16. They land behind the channel and the handle, at offset 8 of the 24-byte
    // payload.
    ASSERT_EQ(0, board_simdev_fake_reply(kVenc, 0x44, 0, 0, 8, &info, 12));
    struct Pack {
        MI_U64 flags, pts, seq, extra, phys;
        // Packed, the struct is 5 x 8 + 4 = 44 bytes, so the reply ends at offset 52 of the
        // 56-byte payload and no undefined tail padding is copied. The flags are 1 | (2 << 1) = 5,
        // and the pack's address is the start of the buffer, so all 8 bytes of it lie inside the
        // mapping.
        MI_U32 len;
    } __attribute__((packed)) pack{1 | (2 << 1), 1, 1, 0, buf, 8};
    ASSERT_EQ(0, board_simdev_fake_reply(kVenc, 0x46, 0, 0, 8, &pack, sizeof pack));
    MI_VENC_ChnAttr attr{};
    attr.au32Word[0] = MI_VENC_CODEC_H264;
    MI_VENC_ChnStat stat{};
    MI_U32 dev = 0;
    MI_VENC_Pack packs[2] = {};
    MI_VENC_Stream s{};
    s.pstPack = packs;
    // On the way in this is the room in packs, not a number of packs expected.
    s.u32PackCount = 2;
    // The order matters. The first fetch already maps the buffer, so the row for 0x44 restarts
    // reception to have it mapped anew. The first fetch and release are asserted because the later
    // rows build on them; an assertion in a closure leaves only that closure, so the remaining
    // rows still run.
    check({
        {"CreateChn", kVenc, W(0x02, 80), 80, [&] { MI_VENC_CreateChn(kChn, &attr); }},
        {"GetChnDevid", kVenc, RW(0x42, 8), 8, [&] { MI_VENC_GetChnDevid(kChn, &dev); }},
        {"StartRecvFrames", kVenc, W(0x05, 4), 4, [] { MI_VENC_StartRecvFrames(kChn); }},
        {"GetFd", kVenc, RW(0x14, 8), 8, [] { MI_VENC_GetFd(kChn); }},
        {"QueryChnStat", kVenc, RW(0x08, 44), 44, [&] { MI_VENC_QueryChnStat(kChn, &stat); }},
        {"GetStream handle", kVenc, RW(0x43, 8), 8, [&] { ASSERT_EQ(0, MI_VENC_GetStream(kChn, &s, 40)); }},
        {"ReleaseStream", kVenc, W(0x49, 4), 4, [&] { ASSERT_EQ(0, MI_VENC_ReleaseStream(kChn, &s)); }},
        {"GetStream buffer", kVenc, RW(0x44, 24), 24, [&] {
             MI_VENC_RestartRecvFrames(kChn);  // forgets the mapping: the next fetch maps again
             MI_VENC_GetStream(kChn, &s, 40);
         }},
        {"GetStream pack", kVenc, RW(0x46, 56), 56, [&] { MI_VENC_GetStream(kChn, &s, 40); }},
        {"GetStream first pack", kVenc, RW(0x0b, 80), 80, [&] { MI_VENC_GetStream(kChn, &s, 40); }},
        {"ReleaseStream end", kVenc, W(0x0c, 76), 76, [&] { MI_VENC_ReleaseStream(kChn, &s); }},
        {"RequestIdr", kVenc, W(0x10, 8), 8, [] { MI_VENC_RequestIdr(kChn, 1); }},
        {"StopRecvFrames", kVenc, W(0x07, 4), 4, [] { MI_VENC_StopRecvFrames(kChn); }},
        {"DestroyChn", kVenc, W(0x03, 4), 4, [] { MI_VENC_DestroyChn(kChn); }},
    });
}

// The calls go out on channel 0 although nothing created it, which works because the fake does not
// model channel state. The set and get of a pair are separate rows, since they differ in direction
// even where number and length look alike.
TEST_F(MiVideoCodes, EncoderParameters) {
    // All zero on purpose: SetChnParam20 and SetChnParam2E refuse a record whose first or second
    // word is 1 before sending anything, so such a record would make their rows fail. The 34 words
    // are more than the widest request using it needs, 60 bytes with the channel.
    MI_U32 rec[34] = {};
    MI_VENC_ChnAttr attr{};
    MI_VENC_ParamJpeg jpeg{};
    const MI_U8 cfg[4] = {0, 0, 0, 1};
    void *histo = nullptr;
    // SetChnParam0E is given 2 because 0 and 1 are refused without a request. ExitModule comes
    // last, so no encoder call follows the module's shut-down.
    check({
        {"ModRequest00", kVenc, W(0x00, 4), 4, [&] { MI_VENC_ModRequest00(rec); }},
        {"ModRequest01", kVenc, RW(0x01, 4), 4, [] { MI_VENC_ModRequest01(1); }},
        {"ChnRequest04", kVenc, W(0x04, 4), 4, [] { MI_VENC_ChnRequest04(0); }},
        {"SetChnParam06", kVenc, W(0x06, 8), 8, [&] { MI_VENC_SetChnParam06(0, rec); }},
        {"SetChnAttr", kVenc, W(0x09, 80), 80, [&] { MI_VENC_SetChnAttr(0, &attr); }},
        {"GetChnAttr", kVenc, RW(0x0A, 80), 80, [&] { MI_VENC_GetChnAttr(0, &attr); }},
        // {channel, address, length}: the address is a 64-bit word.
        {"SendChnData", kVenc, W(0x0D, 16), 12, [&] { MI_VENC_SendChnData(0, rec, 4); }},
        {"SetChnParam0E", kVenc, W(0x0E, 8), 8, [] { MI_VENC_SetChnParam0E(0, 2); }},
        {"GetChnParam0F", kVenc, RW(0x0F, 8), 8, [&] { MI_VENC_GetChnParam0F(0, rec); }},
        {"SetChnFlag11", kVenc, W(0x11, 8), 8, [] { MI_VENC_SetChnFlag11(0, 1); }},
        {"SetChnParam12", kVenc, W(0x12, 12), 12, [&] { MI_VENC_SetChnParam12(0, rec); }},
        {"GetChnParam13", kVenc, RW(0x13, 12), 12, [&] { MI_VENC_GetChnParam13(0, rec); }},
        {"SetChnIndexedParam16", kVenc, W(0x16, 32), 32, [&] { MI_VENC_SetChnIndexedParam16(0, rec); }},
        {"GetChnIndexedParam17", kVenc, RW(0x17, 36), 36, [&] { MI_VENC_GetChnIndexedParam17(0, 1, rec); }},
        {"SetChnParam18", kVenc, W(0x18, 12), 12, [&] { MI_VENC_SetChnParam18(0, rec); }},
        {"GetChnParam19", kVenc, RW(0x19, 12), 12, [&] { MI_VENC_GetChnParam19(0, rec); }},
        {"SetChnParam1A", kVenc, W(0x1A, 12), 12, [&] { MI_VENC_SetChnParam1A(0, rec); }},
        {"GetChnParam1B", kVenc, RW(0x1B, 12), 12, [&] { MI_VENC_GetChnParam1B(0, rec); }},
        {"SetChnParam1C", kVenc, W(0x1C, 20), 20, [&] { MI_VENC_SetChnParam1C(0, rec); }},
        {"GetChnParam1D", kVenc, RW(0x1D, 20), 20, [&] { MI_VENC_GetChnParam1D(0, rec); }},
        {"SetChnParam1E", kVenc, W(0x1E, 20), 20, [&] { MI_VENC_SetChnParam1E(0, rec); }},
        {"GetChnParam1F", kVenc, RW(0x1F, 20), 20, [&] { MI_VENC_GetChnParam1F(0, rec); }},
        {"SetChnParam20", kVenc, W(0x20, 16), 16, [&] { MI_VENC_SetChnParam20(0, rec); }},
        {"GetChnParam21", kVenc, RW(0x21, 16), 16, [&] { MI_VENC_GetChnParam21(0, rec); }},
        {"SetChnParam22", kVenc, W(0x22, 12), 12, [&] { MI_VENC_SetChnParam22(0, rec); }},
        {"GetChnParam23", kVenc, RW(0x23, 12), 12, [&] { MI_VENC_GetChnParam23(0, rec); }},
        {"SetChnParam24", kVenc, W(0x24, 16), 16, [&] { MI_VENC_SetChnParam24(0, rec); }},
        {"GetChnParam25", kVenc, RW(0x25, 16), 16, [&] { MI_VENC_GetChnParam25(0, rec); }},
        {"SetChnParam26", kVenc, W(0x26, 32), 32, [&] { MI_VENC_SetChnParam26(0, rec); }},
        {"GetChnParam27", kVenc, RW(0x27, 32), 32, [&] { MI_VENC_GetChnParam27(0, rec); }},
        {"SetChnParam28", kVenc, W(0x28, 12), 12, [&] { MI_VENC_SetChnParam28(0, rec); }},
        {"GetChnParam29", kVenc, RW(0x29, 12), 12, [&] { MI_VENC_GetChnParam29(0, rec); }},
        {"SetChnParam2A", kVenc, W(0x2A, 36), 36, [&] { MI_VENC_SetChnParam2A(0, rec); }},
        {"GetChnParam2B", kVenc, RW(0x2B, 36), 36, [&] { MI_VENC_GetChnParam2B(0, rec); }},
        {"SetChnParam2C", kVenc, W(0x2C, 20), 20, [&] { MI_VENC_SetChnParam2C(0, rec); }},
        {"GetChnParam2D", kVenc, RW(0x2D, 20), 20, [&] { MI_VENC_GetChnParam2D(0, rec); }},
        {"SetChnParam2E", kVenc, W(0x2E, 16), 16, [&] { MI_VENC_SetChnParam2E(0, rec); }},
        {"GetChnParam2F", kVenc, RW(0x2F, 16), 16, [&] { MI_VENC_GetChnParam2F(0, rec); }},
        {"SetChnParam30", kVenc, W(0x30, 16), 16, [&] { MI_VENC_SetChnParam30(0, rec); }},
        {"GetChnParam31", kVenc, RW(0x31, 16), 16, [&] { MI_VENC_GetChnParam31(0, rec); }},
        {"SetChnParam32", kVenc, W(0x32, 32), 32, [&] { MI_VENC_SetChnParam32(0, rec); }},
        {"GetChnParam33", kVenc, RW(0x33, 32), 32, [&] { MI_VENC_GetChnParam33(0, rec); }},
        {"SetJpegParam", kVenc, W(0x34, 140), 140, [&] { MI_VENC_SetJpegParam(0, &jpeg); }},
        {"GetJpegParam", kVenc, RW(0x35, 140), 140, [&] { MI_VENC_GetJpegParam(0, &jpeg); }},
        {"SetChnParam36", kVenc, W(0x36, 60), 60, [&] { MI_VENC_SetChnParam36(0, rec); }},
        {"GetChnParam37", kVenc, RW(0x37, 60), 60, [&] { MI_VENC_GetChnParam37(0, rec); }},
        {"SetChnParam38", kVenc, W(0x38, 16), 16, [&] { MI_VENC_SetChnParam38(0, rec); }},
        {"GetChnParam39", kVenc, RW(0x39, 16), 16, [&] { MI_VENC_GetChnParam39(0, rec); }},
        {"SetChnParam3B", kVenc, W(0x3B, 24), 24, [&] { MI_VENC_SetChnParam3B(0, rec); }},
        {"GetChnParam3A", kVenc, RW(0x3A, 24), 24, [&] { MI_VENC_GetChnParam3A(0, rec); }},
        {"SetChnParam3C", kVenc, W(0x3C, 20), 20, [&] { MI_VENC_SetChnParam3C(0, rec); }},
        {"GetChnParam3D", kVenc, RW(0x3D, 20), 20, [&] { MI_VENC_GetChnParam3D(0, rec); }},
        {"SetChnParam3E", kVenc, W(0x3E, 20), 20, [&] { MI_VENC_SetChnParam3E(0, rec); }},
        {"GetChnParam3F", kVenc, RW(0x3F, 20), 20, [&] { MI_VENC_GetChnParam3F(0, rec); }},
        {"SetChnParam40", kVenc, W(0x40, 8), 8, [&] { MI_VENC_SetChnParam40(0, rec); }},
        {"GetChnParam41", kVenc, RW(0x41, 8), 8, [&] { MI_VENC_GetChnParam41(0, rec); }},
        {"SetInputBindFlag", kVenc, W(0x4A, 8), 8, [&] { MI_VENC_SetInputBindFlag(0, rec); }},
        {"AllocCustomMap", kVenc, RW(0x4B, 24), 24, [] {
             MI_PHY phys = 0;
             void *virt = nullptr;
             MI_VENC_AllocCustomMap(12, &phys, &virt);  // a channel without maps
         }},
        {"ApplyCustomMap", kVenc, W(0x4C, 16), 16, [] { MI_VENC_ApplyCustomMap(12, 0x1000); }},
        {"SetHistoStaticInfoCfg", kVenc, W(0x4D, 8), 8, [&] { MI_VENC_SetHistoStaticInfoCfg(0, cfg); }},
        {"GetLastHistoStaticInfo", kVenc, RW(0x4E, 52), 52, [&] { MI_VENC_GetLastHistoStaticInfo(0, &histo); }},
        {"SetChnParam50", kVenc, W(0x50, 44), 44, [&] { MI_VENC_SetChnParam50(0, rec); }},
        {"SetChnParam51", kVenc, W(0x51, 16), 16, [&] { MI_VENC_SetChnParam51(0, rec); }},
        {"GetChnParam52", kVenc, RW(0x52, 16), 16, [&] { MI_VENC_GetChnParam52(0, rec); }},
        {"ExitModule", kVenc, NONE(0x54), 0, [] { _MI_VENC_ExitModule(); }},
    });
}

// A getter whose request fails leaves the caller's record as it was; a null
// record is refused before any request.
TEST_F(MiVideoCodes, GettersKeepTheRecordOnFailure) {
    using Getter = MI_S32 (*)(MI_U32, MI_U32 *);
    // The nine getters share one signature, channel and record, so a table of function pointers
    // can run the same steps on each of them.
    const struct {
        const char *name;
        Getter get;
        uint32_t nr;
    } getters[] = {
        {"0F", MI_VENC_GetChnParam0F, 0x0F}, {"13", MI_VENC_GetChnParam13, 0x13},
        {"21", MI_VENC_GetChnParam21, 0x21}, {"27", MI_VENC_GetChnParam27, 0x27},
        {"2B", MI_VENC_GetChnParam2B, 0x2B}, {"37", MI_VENC_GetChnParam37, 0x37},
        {"3A", MI_VENC_GetChnParam3A, 0x3A}, {"41", MI_VENC_GetChnParam41, 0x41},
        {"52", MI_VENC_GetChnParam52, 0x52},
    };
    const MI_U32 answer[14] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    for (const auto &g : getters) {
        SCOPED_TRACE(g.name);
        // The driver's answer both fails and changes the payload: a 9 is put right behind the
        // channel word. A getter that copied back before looking at the result would therefore
        // leave a visible trace in the caller's record.
        ASSERT_EQ(0, board_simdev_fake_reply(kVenc, g.nr, 0, static_cast<int>(0xA0022008), 4, answer, 4));
        MI_U32 rec[14];
        // The pattern is neither the 9 of the answer nor zero, so both copying the payload and
        // clearing the record would be noticed. Fourteen words match the widest getter in the
        // table, 0x37: 60 bytes less the 4-byte channel is 56.
        for (MI_U32 &w : rec) w = 0x5A5A5A5A;
        EXPECT_EQ(static_cast<MI_S32>(0xA0022008), g.get(0, rec));
        for (MI_U32 w : rec) EXPECT_EQ(0x5A5A5A5Au, w);
        size_t before = board_simdev_fake_count(kVenc);
        // The code differs from the driver's failure above, and the unchanged count shows that the
        // refusal came from the wrapper itself.
        EXPECT_EQ(static_cast<MI_S32>(0xA0022006), g.get(0, nullptr));
        EXPECT_EQ(before, board_simdev_fake_count(kVenc));
    }
    // Refused values: nothing is sent.
    size_t before = board_simdev_fake_count(kVenc);
    // Each record has a single word set, so the two refusals are tested apart: a check that looked
    // at the first word only would let the second record through.
    const MI_U32 head_set[3] = {1, 0, 0}, second_set[3] = {0, 1, 0};
    EXPECT_EQ(static_cast<MI_S32>(0xA0022003), MI_VENC_SetChnParam0E(0, 0));
    EXPECT_EQ(static_cast<MI_S32>(0xA0022003), MI_VENC_SetChnParam0E(0, 1));
    EXPECT_EQ(static_cast<MI_S32>(0xA0022003), MI_VENC_SetChnParam20(0, head_set));
    EXPECT_EQ(static_cast<MI_S32>(0xA0022003), MI_VENC_SetChnParam20(0, second_set));
    EXPECT_EQ(static_cast<MI_S32>(0xA0022003), MI_VENC_SetChnParam2E(0, head_set));
    EXPECT_EQ(static_cast<MI_S32>(0xA0022003), MI_VENC_SetChnParam2E(0, second_set));
    EXPECT_EQ(static_cast<MI_S32>(0xA0022006), MI_VENC_SendChnData(0, nullptr, 4));
    EXPECT_EQ(static_cast<MI_S32>(0xA0022006), _MI_VENC_InitModule(nullptr));
    // One comparison covers the eight refused calls above. The count was taken after the loop, so
    // the getters' requests do not enter into it.
    EXPECT_EQ(before, board_simdev_fake_count(kVenc));
    // The module-level request carries only the first word of its record.
    const MI_U32 three[3] = {7, 8, 9};
    // The record has three different words, so the 4-byte length and the value 7 together show
    // that exactly the first one was sent.
    EXPECT_EQ(0, MI_VENC_ModRequest00(three));
    auto last = fake_records(kVenc).back();
    EXPECT_EQ(4u, last.len);
    EXPECT_EQ(7u, mi_test::u32_at(last.in, 0));
}

}  // namespace
