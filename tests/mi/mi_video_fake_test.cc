// Payloads and edge cases of the video modules through the recording fake:
// the NAL split, stream-buffer handles and pack addresses, sensor and
// video-input records, the video-processing 3A hooks and ISP API carriage,
// and region canvases.
#include "mi_test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include "board/board.h"
#include "mi_frame.h"
#include "mi_rgn.h"
#include "mi_sensor.h"
#include "mi_sys.h"
#include "mi_venc.h"
#include "mi_vif.h"
#include "mi_vpe.h"

// The 3A side, as the image-processing library registers it: calls are
// counted with the number of requests the video-processing node had seen.
namespace {
// What one hook call received, and when. The request count is the only notion of time here:
// comparing it with the requests a test made tells whether the hook ran before or after the driver
// was asked.
struct HookCall {
    MI_U32 chn;
    MI_U32 words[2];
    size_t requests_before;
};
// The hooks are plain function pointers without a context argument, so what they see has to go
// into globals. They keep their contents between tests, which is why each user clears them first.
std::vector<HookCall> g_starts, g_stops;

// The two words are copied instead of keeping the pointer, so the record does not depend on how
// long the caller's array lives. The count is read inside the hook, which is what fixes its place
// among the requests.
int Cus3A_StartChannel(MI_U32 chn, MI_U32 *words) {
    g_starts.push_back({chn, {words[0], words[1]}, board_simdev_fake_count("/dev/mi_vpe")});
    return 0;
}

int Cus3A_StopChannel(MI_U32 chn) {
    // A stop passes only the channel; the two zero words merely fill the record.
    g_stops.push_back({chn, {0, 0}, board_simdev_fake_count("/dev/mi_vpe")});
    return 0;
}

const MI_VPE_Cus3AHooks k3AHooks = {Cus3A_StartChannel, Cus3A_StopChannel};

// Registers the hooks for one test and removes them after it.
struct Registered3A {
    // The records are emptied before the table is registered, so a count of 1 later really means
    // one call in this test.
    Registered3A() {
        g_starts.clear();
        g_stops.clear();
        MI_VPE_RegisterCus3AHooks(&k3AHooks);
    }
    // Removal sits in the destructor because a failed ASSERT returns from the test early; without
    // it the hooks would stay registered for the tests that follow.
    ~Registered3A() { MI_VPE_RegisterCus3AHooks(nullptr); }
};
}  // namespace

namespace {

using mi_test::fake_records;
using mi_test::u32_at;

// Unlike the request-code fixture, this one installs no fakes. A test that wants to script a node
// installs its fake itself, and the tests without one talk to the simulated board, where settings
// are stored and can be read back.
class MiVideoFake : public mi_test::BoardTest {};

// Builds a stream whose unit boundaries are known in advance: a unit takes 5 bytes, start code and
// header, plus its payload length.
std::vector<MI_U8> nal_stream(const std::vector<std::pair<int, int>> &nals) {
    // (header byte, payload length) with four-byte start codes.
    std::vector<MI_U8> d;
    for (auto &n : nals) {
        d.insert(d.end(), {0, 0, 0, 1, static_cast<MI_U8>(n.first)});
        // The filler 0x55 contains no zero byte, so the payload cannot form a start code and add a
        // unit the table does not list.
        d.insert(d.end(), static_cast<size_t>(n.second), 0x55);
    }
    return d;
}

// The unit type comes from the header byte in a way that depends on the codec. For H.264 it is the
// low five bits, so 0x67 gives 7; for H.265 it is six bits above the lowest, so 0x26 >> 1 gives
// 19. The pack's own type follows the picture unit, not the parameter sets ahead of it.
TEST(MiVencNalu, SplitTable) {
    // The types list holds what must be recorded even when the split fails: the unknown H.264 unit
    // 0x69 appears as type 9, while the pack's data type stays 0. Codec 4 records no units at all.
    struct Row {
        const char *name;
        MI_U32 codec;
        std::vector<std::pair<int, int>> nals;
        MI_S32 result;
        MI_U32 data_type;
        std::vector<MI_U32> types;
    } rows[] = {
        {"h264 key frame", 2, {{0x67, 10}, {0x68, 4}, {0x06, 6}, {0x65, 40}}, 0, 5, {7, 8, 6, 5}},
        {"h264 predicted", 2, {{0x41, 30}}, 0, 1, {1}},
        {"h264 unknown unit", 2, {{0x67, 10}, {0x69, 4}}, static_cast<MI_S32>(0xA002201F), 0, {7, 9}},
        {"h265 key frame", 3, {{0x40, 10}, {0x42, 20}, {0x44, 4}, {0x26, 50}}, 0, 19, {32, 33, 34, 19}},
        {"h265 type 2 as 1", 3, {{0x04, 20}}, 0, 1, {1}},
        {"h265 starts with 20", 3, {{0x28, 20}}, static_cast<MI_S32>(0xA002201F), 0, {20}},
        {"jpeg untouched", 4, {{0xFF, 10}}, 0, 0, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<MI_U8> d = nal_stream(r.nals);
        MI_VENC_Pack pk{};
        // The split relies on this length to know where the data ends, so it has to equal the
        // bytes really present.
        pk.u32Len = static_cast<MI_U32>(d.size());
        MI_VENC_Stream s{};
        s.pstPack = &pk;
        s.u32PackCount = 1;
        EXPECT_EQ(r.result, _MI_VENC_ParseNalu(r.codec, &s, d.data()));
        EXPECT_EQ(r.data_type, pk.u32DataType);
        ASSERT_EQ(r.types.size(), pk.u32DataNum);
        size_t off = 0;
        // Offsets point at the start code, not at the header. For the H.264 key frame they are 0,
        // 15, 24 and 35, because the units are 15, 9, 11 and 45 bytes long.
        for (size_t i = 0; i < r.types.size(); ++i) {
            EXPECT_EQ(r.types[i], pk.astPackInfo[i].u32PackType);
            EXPECT_EQ(off, pk.astPackInfo[i].u32PackOffset);
            off += 5 + static_cast<size_t>(r.nals[i].second);
        }
        // The last unit must reach the end of the pack, in that example 35 + 45 = 80. Failed
        // splits are left out, and so are empty lists, where size() - 1 would wrap around.
        if (r.result == 0 && !r.types.empty()) {
            const MI_VENC_PackInfo &last = pk.astPackInfo[r.types.size() - 1];
            EXPECT_EQ(pk.u32Len, last.u32PackOffset + last.u32PackLength);
        }
    }
    // Three-byte start codes and a short pack.
    MI_U8 three[] = {0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x65, 9, 9, 9};
    MI_VENC_Pack pk{};
    pk.u32Len = sizeof three;
    MI_VENC_Stream s{};
    // The pack count stays 0 here and the split still works, so it does not depend on that field.
    s.pstPack = &pk;
    EXPECT_EQ(0, _MI_VENC_ParseNalu(2, &s, three));
    EXPECT_EQ(2u, pk.u32DataNum);
    EXPECT_EQ(6u, pk.astPackInfo[1].u32PackOffset);
    // Assigning a fresh value keeps the address of pk, so s.pstPack stays valid through the
    // following cases.
    pk = MI_VENC_Pack{};
    // Only the start code lies inside this pack. The 0x67 behind it would be H.265 type 51 if it
    // were read, so the expected 40 also shows that the header outside the pack was not used.
    pk.u32Len = 3;
    EXPECT_EQ(0, _MI_VENC_ParseNalu(3, &s, three));
    EXPECT_EQ(40u, pk.u32DataType);
    // More than eight units: the scan stops at eight.
    std::vector<std::pair<int, int>> many(10, {0x06, 3});
    std::vector<MI_U8> d = nal_stream(many);
    pk = MI_VENC_Pack{};
    pk.u32Len = static_cast<MI_U32>(d.size());
    EXPECT_EQ(0, _MI_VENC_ParseNalu(2, &s, d.data()));
    EXPECT_EQ(8u, pk.u32DataNum);
    EXPECT_EQ(static_cast<MI_S32>(0xA0022006), _MI_VENC_ParseNalu(2, nullptr, d.data()));
}

TEST(MiVencNalu, ArbitraryBytesStayInBounds) {
    // Start-code-rich random packs of every length up to 2000 bytes: the
    // scan never reads past the pack and never records more than eight units.
    uint32_t seed = 12345;
    // A fixed seed and a simple generator give the same bytes in every run, so a failure can be
    // repeated. The upper half is returned because the low bits of such a generator repeat after
    // very short cycles.
    auto rnd = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (MI_U32 len = 0; len <= 2000; len += 7) {
        // The buffer is exactly as long as the pack, so a read past the pack is also a read past
        // the vector, which a memory checker can report.
        std::vector<MI_U8> d(len);
        // About one byte in four takes an arbitrary value and the rest are 0 or 1. That makes the
        // sequence 0 0 1 frequent, where evenly spread bytes would hardly ever form a start code.
        for (MI_U8 &b : d) b = static_cast<MI_U8>(rnd() % 4 == 0 ? rnd() : rnd() % 2);
        for (MI_U32 codec : {2u, 3u}) {
            MI_VENC_Pack pk{};
            pk.u32Len = len;
            MI_VENC_Stream s{};
            s.pstPack = &pk;
            // The result is not checked, since random headers may well name units the split
            // refuses. The limits below have to hold in both cases.
            _MI_VENC_ParseNalu(codec, &s, d.data());
            EXPECT_LE(pk.u32DataNum, 8u);
            // For an empty pack the bound becomes 1, so that a unit recorded at offset 0 would be
            // tolerated there.
            for (MI_U32 i = 0; i < pk.u32DataNum; ++i) EXPECT_LT(pk.astPackInfo[i].u32PackOffset, std::max<MI_U32>(len, 1));
        }
    }
}

// Follows one channel through four fetches: a first buffer, a change to a second one, a pack that
// reaches outside it, and a good pack again. The mapping count shows when the wrapper maps and
// unmaps, and the replies are numbered so that each fetch meets its own case.
TEST_F(MiVideoFake, StreamBufferHandlesAndPackAddresses) {
    ASSERT_EQ(0, board_simdev_fake_install("/dev/mi_venc"));
    // Two real stream buffers the fake names by handle.
    MI_PHY buf1 = 0, buf2 = 0;
    ASSERT_EQ(0, MI_SYS_MMA_Alloc(nullptr, 8192, &buf1));
    ASSERT_EQ(0, MI_SYS_MMA_Alloc(nullptr, 8192, &buf2));
    // The data starts 16 bytes into the buffer, so the pack's address must be turned into an
    // offset within the mapping; returning the start of the mapping would fail the comparison.
    std::memcpy(board_simdev_phys_ptr(buf1 + 16, 8), "\0\0\0\1\x41xyz", 8);
    // The literal is split because a, b and c are hexadecimal digits: written in one piece, they
    // would be taken as part of the \x41 escape.
    std::memcpy(board_simdev_phys_ptr(buf2, 8), "\0\0\0\1\x41" "abc", 8);
    const char *v = "/dev/mi_venc";
    const MI_U32 handle1 = 1, handle2 = 2;
    // The third argument selects the occurrence. The first handle request gets 1, and the entry
    // with 0 answers those that have no entry of their own, so all later fetches see handle 2.
    ASSERT_EQ(0, board_simdev_fake_reply(v, 0x43, 1, 0, 4, &handle1, 4));
    ASSERT_EQ(0, board_simdev_fake_reply(v, 0x43, 0, 0, 4, &handle2, 4));
    struct {
        MI_U64 phys;
        MI_U32 size;
    } info1{buf1, 8192}, info2{buf2, 8192};
    ASSERT_EQ(0, board_simdev_fake_reply(v, 0x44, 1, 0, 8, &info1, 12));
    ASSERT_EQ(0, board_simdev_fake_reply(v, 0x44, 0, 0, 8, &info2, 12));
    // Packs: {flags, pts, seq, extra, phys, len} at offset 8.
    struct Pack {
        MI_U64 flags, pts, seq, extra, phys;
        MI_U32 len;
    } __attribute__((packed));
    // Bit 4 is set in this pack only. Its address is 16 bytes into the first buffer, matching the
    // data written there.
    Pack p1{1 | (2 << 1) | (1 << 4), 1000, 7, 0, buf1 + 16, 8};
    Pack p2{1 | (2 << 1), 2000, 8, 5, buf2, 8};
    // Starts inside the second buffer but ends at 8190 + 8 = 8198, six bytes past its 8192. A
    // check of the start address alone would accept it.
    Pack outside{1 | (2 << 1), 3000, 9, 0, buf2 + 8190, 8};
    ASSERT_EQ(0, board_simdev_fake_reply(v, 0x46, 1, 0, 8, &p1, sizeof p1));
    ASSERT_EQ(0, board_simdev_fake_reply(v, 0x46, 2, 0, 8, &p2, sizeof p2));
    ASSERT_EQ(0, board_simdev_fake_reply(v, 0x46, 3, 0, 8, &outside, sizeof outside));

    MI_VENC_Pack packs[4] = {};
    MI_VENC_Stream s{};
    s.pstPack = packs;
    s.u32PackCount = 4;
    ASSERT_EQ(0, MI_VENC_GetStream(3, &s, 10));
    EXPECT_EQ(0, std::memcmp(packs[0].pu8Addr, "\0\0\0\1\x41xyz", 8));
    EXPECT_EQ(buf1 + 16, packs[0].phyAddr);
    EXPECT_EQ(7u, s.u32Seq);
    EXPECT_EQ(1u, s.au32CodecInfo[11]);
    EXPECT_EQ(1u, packs[0].u32DataType);
    ASSERT_EQ(0, MI_VENC_ReleaseStream(3, &s));
    // Releasing the stream puts the packs back but keeps the mapping, so a following frame from
    // the same buffer need not be mapped again.
    EXPECT_EQ(1u, board_simdev_mapping_count());

    // A new handle: the old mapping goes, the new buffer is mapped.
    ASSERT_EQ(0, MI_VENC_GetStream(3, &s, 10));
    EXPECT_EQ(0, std::memcmp(packs[0].pu8Addr, "\0\0\0\1\x41" "abc", 8));
    // Bit 0 is set as for an ordinary frame end, and the nonzero extra field adds bit 1, giving 3.
    EXPECT_EQ(3, packs[0].bFrameEnd);  // the extra field marks bit 1
    EXPECT_EQ(1u, board_simdev_mapping_count());
    ASSERT_EQ(0, MI_VENC_ReleaseStream(3, &s));

    // A pack outside the mapping is put back and the frame ended.
    EXPECT_EQ(static_cast<MI_S32>(0xA0022011), MI_VENC_GetStream(3, &s, 10));
    // The failed fetch must not leave the stream holding a buffer, or a later release would give
    // back something that was already returned.
    EXPECT_EQ(nullptr, s.pu8HeldBuf);
    auto r = fake_records(v);
    ASSERT_GE(r.size(), 2u);
    // The two newest requests show the clean-up order: first the pack goes back with 0x49, then
    // the frame is ended with 0x0c.
    EXPECT_EQ(0x49u, r[r.size() - 2].nr);
    EXPECT_EQ(0x0cu, r.back().nr);
    // Release puts back exactly the packs taken, not the array's capacity.
    size_t before = fake_records(v).size();
    // The three numbered pack replies are used up by now, so the fourth fetch gets this general
    // one.
    ASSERT_EQ(0, board_simdev_fake_reply(v, 0x46, 0, 0, 8, &p2, sizeof p2));
    ASSERT_EQ(0, MI_VENC_GetStream(3, &s, 10));
    ASSERT_EQ(0, MI_VENC_ReleaseStream(3, &s));
    r = fake_records(v);
    size_t puts = 0;
    // Counting starts at the records made after the failed fetch, whose own 0x49 would otherwise
    // be included. The array has room for four packs but only one was taken, so one put is
    // expected.
    for (size_t i = before; i < r.size(); ++i) puts += r[i].nr == 0x49;
    EXPECT_EQ(1u, puts);
    EXPECT_EQ(0, MI_VENC_DestroyChn(3));
    // Destroying the channel is what finally drops the mapping that the releases kept.
    EXPECT_EQ(0u, board_simdev_mapping_count());
}

// Compares payload bytes, where the request table compares only codes and lengths. Literal codes
// are used here, so these checks do not depend on the macros of the other test.
TEST_F(MiVideoFake, SensorAndVideoInputRecords) {
    ASSERT_EQ(0, board_simdev_fake_install("/dev/mi_sensor"));
    ASSERT_EQ(0, board_simdev_fake_install("/dev/mi_vif"));
    ASSERT_EQ(0, MI_SENSOR_SetFlagPair(0, 1, 2));
    auto r = fake_records("/dev/mi_sensor");
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(0x4008690Bul, r[0].code);
    // The channel or pad word comes first, then one byte per flag. The last two bytes are padding
    // and must be sent as zero, not as leftovers from the stack.
    const MI_U8 expect[8] = {0, 0, 0, 0, 1, 2, 0, 0};
    EXPECT_EQ(0, std::memcmp(expect, r[0].in, 8));
    // The flags sent are the caller's; the driver's come back.
    const MI_U8 answer[2] = {7, 8};
    ASSERT_EQ(0, board_simdev_fake_reply("/dev/mi_sensor", 0x0c, 0, 0, 4, answer, 2));
    MI_U8 a = 3, b = 4;
    ASSERT_EQ(0, MI_SENSOR_GetFlagPair(0, &a, &b));
    // The record keeps the payload as it was sent, so 3 and 4 are still visible there although the
    // answer has replaced them in a and b.
    EXPECT_EQ(3, fake_records("/dev/mi_sensor").back().in[4]);
    EXPECT_EQ(4, fake_records("/dev/mi_sensor").back().in[5]);
    EXPECT_EQ(7, a);
    EXPECT_EQ(8, b);
    ASSERT_EQ(0, MI_SENSOR_SetModeFlag(0, 0));
    EXPECT_EQ(0x4008690Aul, fake_records("/dev/mi_sensor").back().code);

    // Request 0x08 of the video input copies back only on 0.
    MI_U8 rec[28];
    std::memset(rec, 1, sizeof rec);
    MI_U8 drv[28];
    std::memset(drv, 9, sizeof drv);
    // The failing answer carries the 9s too, so the untouched record proves that the result is
    // looked at before anything is copied. The 28 bytes sit behind two leading words: 8 + 28 = 36,
    // which is the 0x24 in the code.
    ASSERT_EQ(0, board_simdev_fake_reply("/dev/mi_vif", 0x08, 1, static_cast<int>(0xA0062003), 8, drv, 28));
    EXPECT_EQ(static_cast<MI_S32>(0xA0062003), MI_VIF_Request08(0, 0, rec));
    EXPECT_EQ(1, rec[0]);
    ASSERT_EQ(0, board_simdev_fake_reply("/dev/mi_vif", 0x08, 2, 0, 8, drv, 28));
    EXPECT_EQ(0, MI_VIF_Request08(0, 0, rec));
    // The last byte is checked so that a copy that is too short is noticed.
    EXPECT_EQ(9, rec[27]);
    EXPECT_EQ(0x40246908ul, fake_records("/dev/mi_vif").back().code);
    MI_VIF_DevAttr dev{};
    dev.au32Word[4] = 2;
    ASSERT_EQ(0, MI_VIF_SetDevAttr(0, &dev));
    EXPECT_EQ(0x40346900ul, fake_records("/dev/mi_vif").back().code);
    // One leading word and four words of the record come before it: 4 + 4 x 4 = 20.
    EXPECT_EQ(2u, u32_at(fake_records("/dev/mi_vif").back().in, 20));
    MI_VIF_ChnPortAttr pa{0, 0, 640, 360, 640, 360, 3, 0, {0, 0}, 0};
    ASSERT_EQ(0, MI_VIF_SetChnPortAttr(0, 0, &pa));
    EXPECT_EQ(0x40286904ul, fake_records("/dev/mi_vif").back().code);
    // Two leading words and six 16-bit sizes come before this field: 8 + 12 = 20.
    EXPECT_EQ(3u, u32_at(fake_records("/dev/mi_vif").back().in, 20));
}

// No fake is installed, so the simulated drivers answer. The sequence goes from the sensor to the
// device and then to the port, and the values read back must be those the board stored.
TEST_F(MiVideoFake, VideoInputAndSensorOnTheBoard) {
    MI_VIF_DevAttr dev{};
    dev.au32Word[0] = 7;
    ASSERT_EQ(0, MI_SENSOR_SetModeFlag(0, 0));
    ASSERT_EQ(0, MI_SENSOR_Enable(0));
    ASSERT_EQ(0, MI_VIF_SetDevAttr(0, &dev));
    MI_VIF_DevAttr got{};
    ASSERT_EQ(0, MI_VIF_GetDevAttr(0, &got));
    EXPECT_EQ(7u, got.au32Word[0]);
    ASSERT_EQ(0, MI_VIF_EnableDev(0));
    MI_VIF_ChnPortAttr pa{0, 0, 320, 240, 320, 240, 3, 0, {0, 0}, 0}, back{};
    ASSERT_EQ(0, MI_VIF_SetChnPortAttr(0, 0, &pa));
    ASSERT_EQ(0, MI_VIF_GetChnPortAttr(0, 0, &back));
    EXPECT_EQ(320, back.u16DestWidth);
    ASSERT_EQ(0, MI_SENSOR_SetFlagPair(0, 0, 0));
    // Started at 9 so that the expected zeros can only come from the driver's answer.
    MI_U8 a = 9, b = 9;
    ASSERT_EQ(0, MI_SENSOR_GetFlagPair(0, &a, &b));
    EXPECT_EQ(0, a);
    EXPECT_EQ(0, b);
}

// Start runs after the create request and stop before the destroy request, so the 3A side is
// active only inside the channel's life as the driver sees it. A change of that order would show
// in requests_before.
TEST_F(MiVideoFake, ProcessingStartsAndStopsThe3ASide) {
    Registered3A hooks;
    ASSERT_EQ(0, board_simdev_fake_install("/dev/mi_vpe"));
    // Both requests are made to fail, and the hooks are expected to run all the same: they do not
    // depend on the driver's answer, while the error still reaches the caller.
    ASSERT_EQ(0, board_simdev_fake_reply("/dev/mi_vpe", 0x00, 0, static_cast<int>(0xA0078003), 0, nullptr, 0));
    ASSERT_EQ(0, board_simdev_fake_reply("/dev/mi_vpe", 0x01, 0, static_cast<int>(0xA0078003), 0, nullptr, 0));
    MI_VPE_ChannelAttr attr{};
    // Only words 1 and 3 of the attribute are handed to the start hook; distinct values show that
    // they are not swapped or taken from a neighbouring word.
    attr.au32Word[1] = 11;
    attr.au32Word[3] = 33;
    EXPECT_EQ(static_cast<MI_S32>(0xA0078003), MI_VPE_CreateChn(2, &attr));
    ASSERT_EQ(1u, g_starts.size());
    EXPECT_EQ(2u, g_starts[0].chn);
    EXPECT_EQ(11u, g_starts[0].words[0]);
    EXPECT_EQ(33u, g_starts[0].words[1]);
    EXPECT_EQ(1u, g_starts[0].requests_before);  // after the request
    EXPECT_EQ(static_cast<MI_S32>(0xA0078003), MI_VPE_DestroyChn(2));
    ASSERT_EQ(1u, g_stops.size());
    // One request, the create, had been counted when stop ran; a count of 2 would mean that the
    // channel was destroyed first.
    EXPECT_EQ(1u, g_stops[0].requests_before);  // before the request
    auto r = fake_records("/dev/mi_vpe");
    EXPECT_EQ(0x40706900ul, r[0].code);
    EXPECT_EQ(0x40046901ul, r[1].code);

    // An ISP API get leaves the header as it was.
    IspApiHeader h = {20, 64, 0x1234, 1, 0};
    MI_U8 data[64] = {};
    // The answer overwrites offset 16, the fifth word of the header, and returns 5. The caller
    // sees the 5 as the result, while its own header keeps the 0.
    ASSERT_EQ(0, board_simdev_fake_reply("/dev/mi_vpe", 0x16, 0, 5, 16, "\x7f\x7f\x7f\x7f", 4));
    EXPECT_EQ(5, MI_VPE_GetIspApiParam(&h, data));
    EXPECT_EQ(0, h.s32Ret);
    board_simdev_record g = fake_records("/dev/mi_vpe").back();
    EXPECT_EQ(0x40206916ul, g.code);
    EXPECT_EQ(0x1234u, u32_at(g.in, 8));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data), mi_test::u64_at(g.in, 24));

    // Two items: exactly two results come back; seven are refused.
    const MI_U8 items[2][8] = {{1}, {2}};
    MI_VPE_QueryItems q{items, 2};
    MI_U32 results[6] = {9, 9, 9, 9, 9, 9};
    const MI_U32 answers[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(0, board_simdev_fake_reply("/dev/mi_vpe", 0x0A, 0, 0, 56, answers, sizeof answers));
    ASSERT_EQ(0, MI_VPE_QueryChnItems(0, &q, results, 4));
    EXPECT_EQ(2u, results[1]);
    // The driver answered six words, but the two items limit the copy to two, so the third keeps
    // its 9. Copying the whole block would overrun an array sized for the items.
    EXPECT_EQ(9u, results[2]);
    // Seven exceeds the six results the request has room for. The items array really holds two, so
    // the count must be refused before any item is read.
    q.u32Count = 7;
    EXPECT_NE(0, MI_VPE_QueryChnItems(0, &q, results, 4));
}

// The 3A side runs only while registered; each entry of the table stands
// alone, and removing the table stops both.
TEST_F(MiVideoFake, The3ASideRunsOnlyWhileRegistered) {
    ASSERT_EQ(0, board_simdev_fake_install("/dev/mi_vpe"));
    MI_VPE_ChannelAttr attr{};
    attr.au32Word[1] = 7;
    attr.au32Word[3] = 9;
    struct Row {
        const char *name;
        bool registered, with_start, with_stop;
        size_t starts, stops;
    };
    const Row rows[] = {
        {"never registered", false, false, false, 0, 0},
        {"both hooks", true, true, true, 1, 1},
        {"start hook only", true, true, false, 1, 0},
        {"stop hook only", true, false, true, 0, 1},
        {"empty table", true, false, false, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        g_starts.clear();
        g_stops.clear();
        // A null entry stands for a side that has no hook, so start and stop can be tested
        // separately from an absent table.
        MI_VPE_Cus3AHooks h = {row.with_start ? Cus3A_StartChannel : nullptr,
                               row.with_stop ? Cus3A_StopChannel : nullptr};
        EXPECT_EQ(0, MI_VPE_RegisterCus3AHooks(row.registered ? &h : nullptr));
        h = {nullptr, nullptr};  // the table is copied at registration
        size_t before = board_simdev_fake_count("/dev/mi_vpe");
        // The fake has no scripted failure here, so both calls return 0 and the difference between
        // rows lies in the hooks alone.
        EXPECT_EQ(0, MI_VPE_CreateChn(1, &attr));
        EXPECT_EQ(0, MI_VPE_DestroyChn(1));
        // The requests go out either way.
        EXPECT_EQ(before + 2, board_simdev_fake_count("/dev/mi_vpe"));
        EXPECT_EQ(row.starts, g_starts.size());
        EXPECT_EQ(row.stops, g_stops.size());
        if (row.starts) {
            EXPECT_EQ(1u, g_starts[0].chn);
            EXPECT_EQ(7u, g_starts[0].words[0]);
            EXPECT_EQ(9u, g_starts[0].words[1]);
        }
    }
    // Removed again: nothing runs.
    g_starts.clear();
    g_stops.clear();
    // Registering first and removing right after tests the removal itself; after the loop alone,
    // the last row's empty table would already explain the silence.
    EXPECT_EQ(0, MI_VPE_RegisterCus3AHooks(&k3AHooks));
    EXPECT_EQ(0, MI_VPE_RegisterCus3AHooks(nullptr));
    EXPECT_EQ(0, MI_VPE_CreateChn(1, &attr));
    EXPECT_EQ(0, MI_VPE_DestroyChn(1));
    EXPECT_TRUE(g_starts.empty());
    EXPECT_TRUE(g_stops.empty());
}

TEST_F(MiVideoFake, ProcessingOnTheBoard) {
    MI_VPE_ChannelAttr attr{};
    // Width in the low half and height in the high half of one word; the unsigned constant keeps
    // the shift free of sign trouble.
    attr.au32Word[0] = 640 | (360u << 16);
    ASSERT_EQ(0, MI_VPE_SetChnMode(0, 0));
    ASSERT_EQ(0, MI_VPE_CreateChn(0, &attr));
    ASSERT_EQ(0, MI_VPE_StartChn(0));
    MI_VPE_PortMode m{};
    // The mode is read first and then changed, so fields the test does not know keep the driver's
    // values.
    ASSERT_EQ(0, MI_VPE_GetPortMode(0, 1, &m));
    m.u16Width = 640;
    m.u16Height = 360;
    m.ePixelFormat = 11;
    m.u32Word3 = 0;
    ASSERT_EQ(0, MI_VPE_SetPortMode(0, 1, &m));
    MI_VPE_PortMode back{};
    ASSERT_EQ(0, MI_VPE_GetPortMode(0, 1, &back));
    EXPECT_EQ(640, back.u16Width);
    EXPECT_EQ(11u, back.ePixelFormat);
    MI_VPE_Crop c{0, 0, 320, 180}, cb{};
    ASSERT_EQ(0, MI_VPE_SetPortCrop(0, 1, &c));
    ASSERT_EQ(0, MI_VPE_GetPortCrop(0, 1, &cb));
    EXPECT_EQ(180, cb.u16Height);
    ASSERT_EQ(0, MI_VPE_EnablePort(0, 1));
    // ISP API set then get: the data block comes back through its address.
    IspApiHeader h = {20, 8, 0x3001, 0, 0};
    MI_U8 in[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8] = {};
    ASSERT_EQ(0, MI_VPE_SetIspApiParam(&h, in));
    ASSERT_EQ(0, MI_VPE_GetIspApiParam(&h, out));
    EXPECT_EQ(0, std::memcmp(in, out, 8));
    // No buffer lent: nothing copied, nothing loaded.
    ASSERT_EQ(0, board_simdev_fault_request("/dev/mi_vpe", 0x18, 1, static_cast<int>(0xA007200C), 0));
    board_simdev_trace_clear();
    EXPECT_EQ(static_cast<MI_S32>(0xA007200C), MI_VPE_LoadChnData(0, "x", 1));
    EXPECT_EQ(1u, board_simdev_trace_count());
    // Data loading through a lent buffer.
    const char blob[] = "calibration";
    EXPECT_EQ(0, MI_VPE_LoadChnData(0, blob, sizeof blob));
    void *buf = nullptr;
    ASSERT_EQ(0, MI_VPE_AllocDataBuf(64, &buf));
    ASSERT_NE(nullptr, buf);
    // Writing the full 64 bytes shows that the pointer handed out is usable memory of the size
    // asked for.
    std::memset(buf, 1, 64);
    EXPECT_EQ(0, MI_VPE_FreeDataBuf(buf));
    ASSERT_EQ(0, MI_VPE_DisablePort(0, 1));
    ASSERT_EQ(0, MI_VPE_StopChn(0));
    ASSERT_EQ(0, MI_VPE_DestroyChn(0));
}

// A canvas mapping that cannot be made, flushed or given back answers
// 0xA0032011; a commit that failed keeps the mapping for the next try.
TEST_F(MiVideoFake, RegionCanvasMappingFailuresKeepTheEntry) {
    // The region module answers with its own code, not with the 0xA0092011 that the system module
    // returns for the refused request.
    const MI_S32 kBadAddr = static_cast<MI_S32>(0xA0032011);
    static const MI_U32 palette[256] = {};
    ASSERT_EQ(0, MI_RGN_Init(palette));
    MI_RGN_Attr attr = {0, 1, 64, 16};
    ASSERT_EQ(0, MI_RGN_Create(5, &attr));
    MI_RGN_CanvasInfo c{}, again{};
    const int kRefused = static_cast<int>(0xA0092011);
    // The failed mapping must leave nothing behind. The fault is used up by that attempt, so the
    // same call succeeds right after it.
    ASSERT_EQ(0, board_simdev_fault_request("/dev/mi_sys", 0x0a, 1, kRefused, 0));
    EXPECT_EQ(kBadAddr, MI_RGN_GetCanvas(5, &c));
    EXPECT_EQ(0u, board_simdev_mapping_count());
    ASSERT_EQ(0, MI_RGN_GetCanvas(5, &c));
    ASSERT_EQ(1u, board_simdev_mapping_count());
    struct Row {
        const char *name;
        uint32_t nr;
    } rows[] = {{"flush refused", 0x1e}, {"unmap refused", 0x0b}};
    // Flush and unmap are the two steps before the commit, and either can fail. In both cases the
    // mapping must still be counted once, and the same address must be handed out again, so that
    // the caller can retry.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(0, board_simdev_fault_request("/dev/mi_sys", row.nr, 1, kRefused, 0));
        board_simdev_trace_clear();
        EXPECT_EQ(kBadAddr, MI_RGN_UpdateCanvas(5));
        // Not committed: no request reached the region node.
        for (size_t i = 0; i < board_simdev_trace_count(); ++i) {
            // The whole trace is searched, because the failed update still sends requests to the
            // system node; only the region node must stay silent.
            board_simdev_record r;
            board_simdev_trace_get(i, &r);
            EXPECT_STRNE("/dev/mi_rgn", r.node);
        }
        EXPECT_EQ(1u, board_simdev_mapping_count());
        // The entry is kept: the canvas comes back without a new mapping.
        ASSERT_EQ(0, MI_RGN_GetCanvas(5, &again));
        EXPECT_EQ(c.virtAddr, again.virtAddr);
        EXPECT_EQ(1u, board_simdev_mapping_count());
    }
    // With no fault pending the retry goes through, and only now does the mapping disappear.
    ASSERT_EQ(0, MI_RGN_UpdateCanvas(5));
    EXPECT_EQ(0u, board_simdev_mapping_count());
    EXPECT_EQ(0, MI_RGN_Destroy(5));
    EXPECT_EQ(0, MI_RGN_Deinit());
}

// The canvas stays mapped from the first GetCanvas until the update commits it, so pointers from
// repeated calls stay equal in between and must not be used after the commit.
TEST_F(MiVideoFake, RegionCanvasesMapOnceUntilCommitted) {
    static const MI_U32 palette[256] = {};
    ASSERT_EQ(0, MI_RGN_Init(palette));
    MI_RGN_Attr attr = {0, 1, 128, 32};  // stride 256
    ASSERT_EQ(0, MI_RGN_Create(4, &attr));
    board_simdev_trace_clear();
    MI_RGN_CanvasInfo c1{}, c2{};
    ASSERT_EQ(0, MI_RGN_GetCanvas(4, &c1));
    ASSERT_EQ(0, MI_RGN_GetCanvas(4, &c2));
    EXPECT_EQ(c1.virtAddr, c2.virtAddr);
    EXPECT_EQ(256u, c1.u32Stride);
    EXPECT_EQ(1u, board_simdev_mapping_count());
    // One mapping, cached, of height x stride bytes.
    size_t mmaps = 0;
    for (size_t i = 0; i < board_simdev_trace_count(); ++i) {
        board_simdev_record r;
        board_simdev_trace_get(i, &r);
        if (std::string(r.node) == "/dev/mi_sys" && r.nr == 0x0a) {
            ++mmaps;
            EXPECT_EQ(1u, u32_at(r.in, 0));
            // 32 lines of 256 bytes make 8192; the stride is 128 pixels of 2 bytes.
            EXPECT_EQ(8192u, u32_at(r.in, 4));
        }
    }
    EXPECT_EQ(1u, mmaps);
    // Fills the first line; its last byte, 255, is read after the canvas has been committed and
    // mapped again, which shows that the pixels live in the region and not in the mapping.
    std::memset(c1.virtAddr, 0xF0, 256);
    ASSERT_EQ(0, MI_RGN_UpdateCanvas(4));
    EXPECT_EQ(0u, board_simdev_mapping_count());
    // Without a mapping only the commit request goes out.
    board_simdev_trace_clear();
    ASSERT_EQ(0, MI_RGN_UpdateCanvas(4));
    ASSERT_EQ(1u, board_simdev_trace_count());
    board_simdev_record r;
    board_simdev_trace_get(0, &r);
    EXPECT_EQ(0x4004690Bul, r.code);
    ASSERT_EQ(0, MI_RGN_GetCanvas(4, &c1));
    EXPECT_EQ(0xF0, static_cast<MI_U8 *>(c1.virtAddr)[255]);
    ASSERT_EQ(0, MI_RGN_UpdateCanvas(4));
    // The handle is out of range and is refused with the parameter error, not with the mapping
    // error of the test above.
    EXPECT_EQ(static_cast<MI_S32>(0xA0032003), MI_RGN_GetCanvas(1024, &c1));
    // Attach, read the display attribute back, detach, destroy.
    MI_ChnPort port = {0, 0, 0, 1};
    MI_RGN_ChnPortParam show = {1, 16, 8, 100, {}}, got{};
    ASSERT_EQ(0, MI_RGN_AttachToChnPort(4, &port, &show));
    ASSERT_EQ(0, MI_RGN_GetDisplayAttr(4, &port, &got));
    EXPECT_EQ(16u, got.u32X);
    EXPECT_EQ(100u, got.u32Layer);
    ASSERT_EQ(0, MI_RGN_DetachFromChnPort(4, &port));
    ASSERT_EQ(0, MI_RGN_Destroy(4));
    ASSERT_EQ(0, MI_RGN_Deinit());
}

// Frame events are driven by simulated time, so the test moves the clock itself and needs no real
// waiting for frames.
TEST_F(MiVideoFake, IspFrameEventsFollowStartedChannels) {
    int fe = board_open("/dev/isp_fe", O_RDWR);
    int api = board_open("/dev/ispmid_cusapi", O_RDWR);
    ASSERT_GE(fe, 0);
    ASSERT_GE(api, 0);
    // No channel started: no events.
    board_simdev_advance_ms(80);
    EXPECT_EQ(0, _MI_FrameWaitReadable(fe, 0));
    MI_VPE_ChannelAttr attr{};
    ASSERT_EQ(0, MI_VPE_CreateChn(1, &attr));
    ASSERT_EQ(0, MI_VPE_StartChn(1));
    board_simdev_advance_ms(40);
    ASSERT_EQ(1, _MI_FrameWaitReadable(fe, 1000));
    uint32_t mask = 0;
    ASSERT_EQ(4, read(fe, &mask, sizeof mask));
    // The word is a bit mask of channels: channel 1 gives 1 << 1 = 2.
    EXPECT_EQ(2u, mask);
    EXPECT_EQ(0, _MI_FrameWaitReadable(api, 0));
    // A word written back to the API node is taken by the board.
    uint32_t word = 7;
    EXPECT_EQ(4, write(api, &word, sizeof word));
    ASSERT_EQ(0, MI_VPE_StopChn(1));
    ASSERT_EQ(0, MI_VPE_DestroyChn(1));
    while (_MI_FrameWaitReadable(fe, 0) == 1) ASSERT_EQ(4, read(fe, &mask, sizeof mask));
    // Events raised before the stop were drained just above; without that, an old one could be
    // mistaken for a new one here.
    board_simdev_advance_ms(80);
    EXPECT_EQ(0, _MI_FrameWaitReadable(fe, 0));
    EXPECT_EQ(0, board_close(fe));
    EXPECT_EQ(0, board_close(api));
}

// Exercises the loop that exposure and white balance control depend on: measure, set a result,
// take a frame, measure again. Settings take effect only with a new frame, so the calls to
// board_simdev_isp_frame are part of the sequence and cannot be left out.
TEST_F(MiVideoFake, IspMeasuresThePictureItShows) {
    // 8 bytes of head and 128 x 90 cells of 4 bytes make 46088. Only the first 32 x 32 cells are
    // averaged below.
    std::vector<MI_U8> stats(46088);
    IspApiHeader h = {20, static_cast<MI_U32>(stats.size()), 0x2E01, 0, 0};
    // Fetches fresh statistics on each call and averages the fourth byte of each cell, so two
    // calls differ only if a frame was taken between them.
    auto mean_y = [&] {
        EXPECT_EQ(0, MI_VPE_GetIspApiParam(&h, stats.data()));
        double sum = 0;
        for (size_t c = 0; c < 32 * 32; ++c) sum += stats[8 + 4 * c + 3];
        return sum / (32 * 32);
    };
    // The drawn scene averages an 18 % grey (47 of 255 in linear light) at
    // the default exposure.
    double bright = mean_y();
    EXPECT_NEAR(bright, 47.0, 6.0);
    // The exposure in force is what the frame information reports.
    // A result applies only with its change word set, from the next frame on.
    MI_U32 ae[14] = {56, 0, 5000, 1024, 1024};
    IspApiHeader set = {20, sizeof ae, 0x2E06, 0, 0};
    ASSERT_EQ(0, MI_VPE_SetIspApiParam(&set, ae));
    ASSERT_EQ(0, board_simdev_isp_frame(0));
    EXPECT_NEAR(mean_y(), bright, 0.5);
    ae[1] = 1;
    ASSERT_EQ(0, MI_VPE_SetIspApiParam(&set, ae));
    EXPECT_NEAR(mean_y(), bright, 0.5);  // the frame already taken is unchanged
    ASSERT_EQ(0, board_simdev_isp_frame(0));
    EXPECT_LT(mean_y(), bright * 0.75);
    MI_U8 info[65] = {};
    IspApiHeader fi = {20, sizeof info, 0x2E05, 0, 0};
    ASSERT_EQ(0, MI_VPE_GetIspApiParam(&fi, info));
    // These two words give the grid that mean_y walks through, 32 by 32.
    EXPECT_EQ(32u, u32_at(info, 12));
    EXPECT_EQ(32u, u32_at(info, 16));
    EXPECT_EQ(5000u, u32_at(info, 24));
    MI_U8 sensor[108] = {};
    IspApiHeader si = {20, sizeof sensor, 0x2E04, 0, 0};
    ASSERT_EQ(0, MI_VPE_GetIspApiParam(&si, sensor));
    EXPECT_EQ(40000u, u32_at(sensor, 48));
    // White balance: the statistics follow the gains.
    MI_U32 awb[6] = {24, 1, 1536, 1024, 512, 5000};
    IspApiHeader aw = {20, sizeof awb, 0x2E0A, 0, 0};
    ASSERT_EQ(0, MI_VPE_SetIspApiParam(&aw, awb));
    ASSERT_EQ(0, board_simdev_isp_frame(0));
    // Here a cell has 3 bytes: 8 + 128 x 90 x 3 = 34568.
    std::vector<MI_U8> wb(34568);
    IspApiHeader ws = {20, static_cast<MI_U32>(wb.size()), 0x2E07, 0, 0};
    ASSERT_EQ(0, MI_VPE_GetIspApiParam(&ws, wb.data()));
    double r = 0, b = 0;
    for (size_t c = 0; c < 128 * 90; ++c) {
        r += wb[8 + 3 * c];
        b += wb[8 + 3 * c + 2];
    }
    // The margin is far below the 3 to 1 ratio of the gains, so the check proves the direction
    // without depending on the colours of the scene.
    EXPECT_GT(r, b * 1.2);
    MI_U16 hist[128] = {};
    IspApiHeader hh = {20, sizeof hist, 0x2E02, 0, 0};
    ASSERT_EQ(0, MI_VPE_GetIspApiParam(&hh, hist));
    // The bins are 16 bits wide and are summed in 32. The total is compared and not the single
    // bins, as their distribution changes with the exposure and gains set above.
    MI_U32 total = 0;
    for (MI_U16 v : hist) total += v;
    EXPECT_EQ(33909u, total);
}

}  // namespace
