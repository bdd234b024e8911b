// The video encoder against the simulated encoder: channel life, frames
// fetched by waiting on the descriptor, key frames on request, multi-pack
// frames, parameter records, custom maps and histogram information.
#include "mi_test_support.h"

#include <stdlib.h>

#include <array>

#include "mi_frame.h"
#include "mi_rgn.h"
#include "mi_vpe.h"
#include "mi_sys.h"
#include "mi_venc.h"

namespace {

// The code has its top bit set, so the cast makes it a negative MI_S32. It stands for the
// encoder's busy answer, and one test also injects it as a device fault.
const MI_S32 kBusy = static_cast<MI_S32>(0xA0022012);

// Value-initialised, so every word not set here is zero. Width and height each go in twice, in
// words 1 and 6 and words 2 and 7. JPEG channels use another layout, so this helper does not fit
// them.
MI_VENC_ChnAttr h264(MI_U32 w, MI_U32 h, MI_U32 fps) {
    MI_VENC_ChnAttr a{};
    a.au32Word[0] = MI_VENC_CODEC_H264;
    a.au32Word[1] = a.au32Word[6] = w;
    a.au32Word[2] = a.au32Word[7] = h;
    a.au32Word[5] = 1;
    a.au32Word[8] = 2;
    a.au32Word[10] = 5;
    // The longest run in these tests, the reader that falls behind, spans 25 frame periods, so a
    // key frame due from the interval alone does not turn up in the middle of a check.
    a.au32Word[11] = 50;  // key-frame interval: longer than the test
    a.au32Word[13] = fps;
    a.au32Word[14] = 1;
    a.au32Word[15] = 512;
    return a;
}

// Adds to the board set-up the steps the encoder tests share: starting a channel, and fetching a
// frame in the order clock, descriptor, status, stream.
class MiVencBoard : public mi_test::BoardTest {
protected:
    // The variable is removed before the base class resets the simulator, so that reset already
    // runs without it. Left set, it would stay in the process environment and split the frames of
    // later tests too.
    void TearDown() override {
        unsetenv("KOVA_SIMDEV_VENC_PACKS");
        BoardTest::TearDown();
    }
    // Channel 0 on the manual clock, every frame in three packs.
    void start_three_pack_channel(int *fd) {
        // The simulator is reset after the variable is set, so that it starts over with three
        // packs in force. The clock mode is set again after the reset, just as SetUp does. The
        // descriptor comes back through a pointer because ASSERT macros need a void function, and
        // callers wrap the call in ASSERT_NO_FATAL_FAILURE because a failure here returns only
        // from this helper.
        setenv("KOVA_SIMDEV_VENC_PACKS", "3", 1);
        board_simdev_reset();
        board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL);
        MI_VENC_ChnAttr a = h264(160, 96, 25);
        ASSERT_EQ(0, MI_VENC_CreateChn(0, &a));
        ASSERT_EQ(0, MI_VENC_StartRecvFrames(0));
        *fd = MI_VENC_GetFd(0);
        ASSERT_GE(*fd, 0);
    }
    // Advances one frame period and fetches the frame.
    MI_S32 next_frame(MI_U32 chn, int fd, MI_VENC_Stream &s, MI_VENC_Pack *packs, MI_U32 capacity,
                      uint32_t advance_ms = 40) {
        // The default of 40 ms is one period at 25 fps (1000 / 25). An advance of 0 fetches the
        // frame that is already due when a channel has just started.
        board_simdev_advance_ms(advance_ms);
        // -100 and -101 are this helper's own codes: the descriptor did not become readable, or it
        // did but no pack was waiting. Other non-zero results come straight from the encoder
        // calls, so a failed assertion shows which step went wrong.
        if (_MI_FrameWaitReadable(fd, 2000) != 1) return -100;
        MI_VENC_ChnStat st{};
        MI_S32 r = MI_VENC_QueryChnStat(chn, &st);
        if (r != 0) return r;
        if (st.au32Word[4] == 0) return -101;
        // Cleared on each fetch, so that a field left from the frame before cannot satisfy an
        // expectation.
        std::memset(packs, 0, sizeof(MI_VENC_Pack) * capacity);
        s = MI_VENC_Stream{};
        s.pstPack = packs;
        // Word 4 of the status is the number of packs waiting. The request is held to the caller's
        // array: with 3 waiting and room for 16 it asks for 3, and with more waiting than there is
        // room for it asks for the capacity.
        s.u32PackCount = std::min(capacity, st.au32Word[4]);
        return MI_VENC_GetStream(chn, &s, 40);
    }
    // Starts a 176x144 H.264 channel at 25 fps and opens a file under the
    // board root for its stream; the channel's descriptor.
    int start_qcif(MI_U32 chn, const char *name, std::string *path, FILE **f) {
        // Failures are recorded with EXPECT because a function returning int cannot use ASSERT.
        // The caller must check *f for null and close it.
        MI_VENC_ChnAttr a = h264(176, 144, 25);
        EXPECT_EQ(0, MI_VENC_CreateChn(chn, &a));
        EXPECT_EQ(0, MI_VENC_StartRecvFrames(chn));
        *path = root_.dir() + "/" + name;
        *f = fopen(path->c_str(), "wb");
        return MI_VENC_GetFd(chn);
    }
};

// Walks one channel from creation to destruction and checks at each stage what is allowed: a held
// frame blocks the stop, a release works once, and a destroyed channel cannot be started.
TEST_F(MiVencBoard, ChannelLifeAndFramesThroughTheDescriptor) {
    MI_VENC_ChnAttr a = h264(160, 96, 25);
    ASSERT_EQ(0, MI_VENC_CreateChn(1, &a));
    // The driver's "exists" answer counts as success.
    EXPECT_EQ(0, MI_VENC_CreateChn(1, &a));
    // Preset to a value other than the expected 0, so the answer has to come from the call.
    MI_U32 dev = 7;
    ASSERT_EQ(0, MI_VENC_GetChnDevid(1, &dev));
    EXPECT_EQ(0u, dev);
    ASSERT_EQ(0, MI_VENC_StartRecvFrames(1));
    int fd = MI_VENC_GetFd(1);
    ASSERT_GE(fd, 0);
    // Asking again returns the same descriptor, not a second one.
    EXPECT_EQ(fd, MI_VENC_GetFd(1));

    MI_VENC_Pack packs[16];
    MI_VENC_Stream s{};
    ASSERT_EQ(0, next_frame(1, fd, s, packs, 16, 0));
    // The first frame is a key frame: SPS, PPS, then the IDR slice.
    EXPECT_EQ(1, packs[0].bFrameEnd);
    // These are H.264 NAL unit types: 7 is the sequence parameter set, 8 the picture parameter
    // set, 5 an IDR slice and 1 a slice of a predicted picture. The pack as a whole carries the
    // type of its slice.
    EXPECT_EQ(5u, packs[0].u32DataType);
    ASSERT_EQ(3u, packs[0].u32DataNum);
    EXPECT_EQ(7u, packs[0].astPackInfo[0].u32PackType);
    EXPECT_EQ(8u, packs[0].astPackInfo[1].u32PackType);
    EXPECT_EQ(5u, packs[0].astPackInfo[2].u32PackType);
    EXPECT_EQ(0u, packs[0].astPackInfo[0].u32PackOffset);
    // The last part must end exactly where the pack ends, so the three parts account for the
    // pack's length.
    EXPECT_EQ(packs[0].u32Len, packs[0].astPackInfo[2].u32PackOffset + packs[0].astPackInfo[2].u32PackLength);
    // The four-byte start code that comes before a NAL unit in an H.264 byte stream; files written
    // from these packs can therefore be read by ffmpeg as they are.
    EXPECT_EQ(0, std::memcmp(packs[0].pu8Addr, "\0\0\0\1", 4));
    EXPECT_EQ(1u, packs[0].astPackInfo[0].u32SliceId);
    EXPECT_NE(nullptr, s.pu8HeldBuf);
    // Held: the channel cannot stop yet.
    board_clock_ops quick{};
    // The stop is retried with sleeps in between. A sleep that returns at once lets the retries
    // run out without real waiting, and the trace then shows 101 requests for the single call.
    quick.sleep_ns = [](void *, uint64_t) {};
    board_set_clock(&quick);
    board_simdev_trace_clear();
    // EXPECT rather than ASSERT: the test must go on to the next line, because the clock in use
    // points to a local variable and has to be put back before the function returns.
    EXPECT_EQ(kBusy, MI_VENC_StopRecvFrames(1));
    board_set_clock(nullptr);
    EXPECT_EQ(101u, board_simdev_trace_count());
    ASSERT_EQ(0, MI_VENC_ReleaseStream(1, &s));
    EXPECT_EQ(nullptr, s.pu8HeldBuf);
    // The first release cleared the held buffer, so a second one has nothing to give back and is
    // refused.
    EXPECT_EQ(static_cast<MI_S32>(0xA0022006), MI_VENC_ReleaseStream(1, &s));

    // The next frames are predicted until a key frame is asked for.
    ASSERT_EQ(0, next_frame(1, fd, s, packs, 16));
    EXPECT_EQ(1u, packs[0].u32DataType);
    ASSERT_EQ(0, MI_VENC_ReleaseStream(1, &s));
    ASSERT_EQ(0, MI_VENC_RequestIdr(1, 1));
    ASSERT_EQ(0, next_frame(1, fd, s, packs, 16));
    EXPECT_EQ(5u, packs[0].u32DataType);
    ASSERT_EQ(0, MI_VENC_ReleaseStream(1, &s));

    // Nothing due: the fetch waits out its time-out.
    MI_VENC_Stream empty{};
    empty.pstPack = packs;
    empty.u32PackCount = 1;
    // The clock has not moved since the last release, so no frame can be due.
    EXPECT_EQ(static_cast<MI_S32>(0xA002200E), MI_VENC_GetStream(1, &empty, 0));
    // A time-out of -2 is refused as a bad argument, while -1 is accepted, as the real-clock test
    // shows.
    EXPECT_EQ(static_cast<MI_S32>(0xA0022003), MI_VENC_GetStream(1, &empty, -2));
    empty.u32PackCount = 0;
    EXPECT_EQ(static_cast<MI_S32>(0xA0022003), MI_VENC_GetStream(1, &empty, 0));
    // With room for no packs the call fails, but it still writes this marker into the sequence
    // field.
    EXPECT_EQ(static_cast<MI_U32>(MI_VENC_SEQ_NO_PACKS), empty.u32Seq);

    ASSERT_EQ(0, MI_VENC_StopRecvFrames(1));
    ASSERT_EQ(0, MI_VENC_DestroyChn(1));
    // Destroying the channel must also unmap its stream buffer.
    EXPECT_EQ(0u, board_simdev_mapping_count());
    EXPECT_NE(0, MI_VENC_StartRecvFrames(1));
}

// A channel destroyed and created again (a stream set up anew) keeps its
// descriptor, which wakes for the new channel's frames; the new channel's
// stream buffer is mapped afresh.
TEST_F(MiVencBoard, ChannelCreatedAgainKeepsItsDescriptor) {
    const MI_U32 chn = 11;  // a channel no other test holds a descriptor for
    MI_VENC_Pack packs[16];
    MI_VENC_Stream s{};
    int first_fd = -1;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The second round uses a larger picture, 176x144 after 160x96, so the new channel differs
        // from the old one in more than its age.
        MI_VENC_ChnAttr a = h264(round ? 176 : 160, round ? 144 : 96, 25);
        ASSERT_EQ(0, MI_VENC_CreateChn(chn, &a));
        ASSERT_EQ(0, MI_VENC_StartRecvFrames(chn));
        int fd = MI_VENC_GetFd(chn);
        ASSERT_GE(fd, 0);
        if (round == 0) first_fd = fd;
        EXPECT_EQ(first_fd, fd);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(0, next_frame(chn, fd, s, packs, 16, i == 0 ? 0 : 40));
            EXPECT_EQ(1, packs[0].bFrameEnd & 1);
            ASSERT_EQ(0, MI_VENC_ReleaseStream(chn, &s));
        }
        ASSERT_EQ(0, MI_VENC_StopRecvFrames(chn));
        ASSERT_EQ(0, MI_VENC_DestroyChn(chn));
        // Checked after each round: nothing mapped in round 0 may be carried into round 1.
        EXPECT_EQ(0u, board_simdev_mapping_count());
    }
}

// Fetches a three-pack frame once as a whole and once pack by pack. The end flag must be set on
// the third pack alone in both cases.
TEST_F(MiVencBoard, MultiPackFramesAndShortArrays) {
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(start_three_pack_channel(&fd));
    MI_VENC_Pack packs[16];
    MI_VENC_Stream s{};
    ASSERT_EQ(0, next_frame(0, fd, s, packs, 16, 0));
    EXPECT_EQ(3u, s.u32PackCount);  // the caller's count is not rewritten
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(static_cast<MI_U32>(i + 1), packs[i].astPackInfo[0].u32SliceId);
        EXPECT_EQ(i == 2 ? 1 : 0, packs[i].bFrameEnd);
    }
    ASSERT_EQ(0, MI_VENC_ReleaseStream(0, &s));

    // One pack at a time: the next fetch goes on with pack 2.
    board_simdev_advance_ms(40);
    MI_VENC_Pack one[1];
    // The same record serves three fetches without being filled again, because a release leaves
    // the pack array and the count usable.
    MI_VENC_Stream s1{};
    s1.pstPack = one;
    s1.u32PackCount = 1;
    ASSERT_EQ(0, MI_VENC_GetStream(0, &s1, 40));
    EXPECT_EQ(1u, one[0].astPackInfo[0].u32SliceId);
    ASSERT_EQ(0, MI_VENC_ReleaseStream(0, &s1));
    // The clock is not advanced between these fetches, so packs 2 and 3 can only come from the
    // frame already begun.
    ASSERT_EQ(0, MI_VENC_GetStream(0, &s1, 40));
    EXPECT_EQ(2u, one[0].astPackInfo[0].u32SliceId);
    EXPECT_EQ(0, one[0].bFrameEnd);
    ASSERT_EQ(0, MI_VENC_ReleaseStream(0, &s1));
    ASSERT_EQ(0, MI_VENC_GetStream(0, &s1, 40));
    EXPECT_EQ(3u, one[0].astPackInfo[0].u32SliceId);
    EXPECT_EQ(1, one[0].bFrameEnd);
    ASSERT_EQ(0, MI_VENC_ReleaseStream(0, &s1));
    ASSERT_EQ(0, MI_VENC_StopRecvFrames(0));
    ASSERT_EQ(0, MI_VENC_DestroyChn(0));
}

// When a fetch fails halfway, MI_VENC_GetStream itself must return the packs it has already taken,
// since the caller gets no handle to release them with.
TEST_F(MiVencBoard, AFetchFailingInsideAFrameGivesItsPacksBack) {
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(start_three_pack_channel(&fd));
    MI_VENC_Pack packs[16];
    MI_VENC_Stream s{};
    // the frame's second pack cannot be fetched
    ASSERT_EQ(0, board_simdev_fault_request("/dev/mi_venc", 0x46, 2, kBusy, 0));
    // The injected code reaches the caller unchanged.
    EXPECT_EQ(kBusy, next_frame(0, fd, s, packs, 16, 0));
    EXPECT_EQ(nullptr, s.pu8HeldBuf) << "nothing is left for the caller to release";
    EXPECT_NE(0, MI_VENC_ReleaseStream(0, &s));
    // the next frame comes whole, from its first pack
    ASSERT_EQ(0, next_frame(0, fd, s, packs, 16));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(static_cast<MI_U32>(i + 1), packs[i].astPackInfo[0].u32SliceId) << i;
        EXPECT_EQ(i == 2 ? 1 : 0, packs[i].bFrameEnd) << i;
    }
    ASSERT_EQ(0, MI_VENC_ReleaseStream(0, &s));
    // nothing held: the channel stops and goes
    ASSERT_EQ(0, MI_VENC_StopRecvFrames(0));
    ASSERT_EQ(0, MI_VENC_DestroyChn(0));
}

TEST_F(MiVencBoard, ParametersAreReadBack) {
    // In the JPEG layout the second copies of width and height are in words 5 and 6, not in 6 and
    // 7 as for H.264.
    MI_VENC_ChnAttr a{};
    a.au32Word[0] = MI_VENC_CODEC_JPEG;
    a.au32Word[1] = a.au32Word[5] = 160;
    a.au32Word[2] = a.au32Word[6] = 96;
    a.au32Word[3] = 0x180000;
    a.au32Word[10] = 7;
    a.au32Word[11] = 5;
    a.au32Word[12] = 1;
    a.au32Word[13] = 80;
    ASSERT_EQ(0, MI_VENC_CreateChn(2, &a));
    MI_U32 dev = 0;
    ASSERT_EQ(0, MI_VENC_GetChnDevid(2, &dev));
    // JPEG channels are on device 1, where the H.264 channel of the first test was on device 0.
    // Code that binds a channel has to ask for the device rather than assume it.
    EXPECT_EQ(1u, dev);
    MI_VENC_ParamJpeg jp{};
    ASSERT_EQ(0, MI_VENC_GetJpegParam(2, &jp));
    jp.au32Word[0] = 60;
    ASSERT_EQ(0, MI_VENC_SetJpegParam(2, &jp));
    MI_VENC_ParamJpeg back{};
    ASSERT_EQ(0, MI_VENC_GetJpegParam(2, &back));
    EXPECT_EQ(60u, back.au32Word[0]);
    MI_VENC_ChnAttr got{};
    ASSERT_EQ(0, MI_VENC_GetChnAttr(2, &got));
    // Both records were value-initialised, so whole-record comparison also covers the words that
    // were never set.
    EXPECT_EQ(0, std::memcmp(&a, &got, sizeof a));
    const MI_U32 rec[2] = {5, 6};
    MI_U32 out[2] = {};
    // Records are written through one numbered call and read through another: 12 with 13 here, and
    // 3B with 3A below, where the getter has the lower number.
    ASSERT_EQ(0, MI_VENC_SetChnParam12(2, rec));
    ASSERT_EQ(0, MI_VENC_GetChnParam13(2, out));
    EXPECT_EQ(6u, out[1]);
    const MI_U32 rec5[5] = {1, 2, 3, 4, 5};
    MI_U32 out5[5] = {};
    ASSERT_EQ(0, MI_VENC_SetChnParam3B(2, rec5));
    ASSERT_EQ(0, MI_VENC_GetChnParam3A(2, out5));
    EXPECT_EQ(5u, out5[4]);
    const MI_U32 flag = 0;
    EXPECT_EQ(0, MI_VENC_SetInputBindFlag(2, &flag));
    // Refused before any request.
    board_simdev_trace_clear();
    EXPECT_EQ(static_cast<MI_S32>(0xA0022003), MI_VENC_SetChnParam0E(2, 1));
    const MI_U32 head[3] = {1, 0, 0};
    EXPECT_EQ(static_cast<MI_S32>(0xA0022003), MI_VENC_SetChnParam20(2, head));
    EXPECT_EQ(static_cast<MI_S32>(0xA0022006), MI_VENC_GetChnParam13(2, nullptr));
    EXPECT_EQ(0u, board_simdev_trace_count());
    EXPECT_EQ(0, MI_VENC_SetChnParam0E(2, 2));
    // A failing getter leaves the caller's record alone.
    ASSERT_EQ(0, board_simdev_fault_request("/dev/mi_venc", 0x13, 1, static_cast<int>(0xA0022008), 0));
    // Nines differ from the 5 and 6 stored above, so even a partly written record would be
    // noticed.
    MI_U32 keep[2] = {9, 9};
    EXPECT_EQ(static_cast<MI_S32>(0xA0022008), MI_VENC_GetChnParam13(2, keep));
    EXPECT_EQ(9u, keep[0]);
    EXPECT_EQ(9u, keep[1]);

    // Custom maps alternate between the two buffers.
    MI_PHY p1 = 0, p2 = 0, p3 = 0;
    void *v1 = nullptr, *v2 = nullptr, *v3 = nullptr;
    ASSERT_EQ(0, MI_VENC_AllocCustomMap(2, &p1, &v1));
    // Asking again without applying gives the same buffer. Only MI_VENC_ApplyCustomMap moves on to
    // the other one, which is why p3 differs from p1.
    ASSERT_EQ(0, MI_VENC_AllocCustomMap(2, &p2, &v2));
    EXPECT_EQ(p1, p2);
    EXPECT_EQ(v1, v2);
    static_cast<uint8_t *>(v1)[0] = 0x42;
    ASSERT_EQ(0, MI_VENC_ApplyCustomMap(2, p1));
    ASSERT_EQ(0, MI_VENC_AllocCustomMap(2, &p3, &v3));
    EXPECT_NE(p1, p3);
    // The byte was written through the mapped pointer and is read through the physical address,
    // which shows that the two returned values name the same memory.
    EXPECT_EQ(0x42, static_cast<const uint8_t *>(board_simdev_phys_ptr(p1, 1))[0]);
    // An address that was not handed out as a map buffer is refused.
    EXPECT_EQ(static_cast<MI_S32>(0xA0022011), MI_VENC_ApplyCustomMap(2, 0x12345000));
    EXPECT_EQ(static_cast<MI_S32>(0xA0022006), MI_VENC_AllocCustomMap(2, nullptr, &v1));

    // Histogram information before it is configured: refused, address given.
    void *info = nullptr;
    EXPECT_EQ(static_cast<MI_S32>(0xA0022007), MI_VENC_GetLastHistoStaticInfo(2, &info));
    EXPECT_NE(nullptr, info);
    const MI_U8 cfg[4] = {0, 0, 0, 1};
    ASSERT_EQ(0, MI_VENC_SetHistoStaticInfoCfg(2, cfg));
    EXPECT_EQ(0, MI_VENC_GetLastHistoStaticInfo(2, &info));
    // Counted just before the channel goes and compared as a difference: destroying it must remove
    // exactly two mappings.
    size_t maps = board_simdev_mapping_count();
    ASSERT_EQ(0, MI_VENC_DestroyChn(2));
    EXPECT_EQ(maps - 2, board_simdev_mapping_count());
}

TEST_F(MiVencBoard, KeyFramesDecodeWithFfmpeg) {
    std::string path;
    FILE *f = nullptr;
    int fd = start_qcif(0, "out.h264", &path, &f);
    ASSERT_NE(nullptr, f);
    MI_VENC_Pack packs[16];
    MI_VENC_Stream s{};
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(0, next_frame(0, fd, s, packs, 16, i == 0 ? 0 : 40));
        // Writing packs[0] alone is enough because without the pack variable a frame arrives as
        // one pack.
        fwrite(packs[0].pu8Addr, 1, packs[0].u32Len, f);
        ASSERT_EQ(0, MI_VENC_ReleaseStream(0, &s));
    }
    // Closed first, so that buffered bytes are in the file before ffprobe opens it.
    fclose(f);
    // With -count_frames ffprobe decodes the stream, so the last number is pictures really
    // decoded. Error output is merged in, and an error on the first line fails the exact
    // comparison below.
    std::string cmd = "ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,nb_read_frames "
                      "-of csv=p=0 " + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    char line[256] = {};
    ASSERT_NE(nullptr, fgets(line, sizeof line, p));
    pclose(p);
    EXPECT_STREQ("h264,176,144,10\n", line);
    MI_VENC_StopRecvFrames(0);
    MI_VENC_DestroyChn(0);
}

// The frame numbers of an H.264 stream's pictures as ffmpeg's header trace
// reads them, an IDR picture as -1; *wrap = where they wrap.
std::vector<int> frame_numbers(const std::string &path, int *wrap) {
    // The stream is copied, not encoded again, so the headers traced are those in the file. ffmpeg
    // writes its trace to stderr, hence the redirection.
    std::string cmd = "ffmpeg -v verbose -i " + path + " -c copy -bsf:v trace_headers -f null - 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<int> out;
    if (!p) return out;
    char line[512];
    bool idr = false;
    while (fgets(line, sizeof line, p)) {
        const char *eq = strrchr(line, '=');
        if (!eq) continue;
        const int v = atoi(eq + 1);
        // The spaces around each name keep it from matching inside a longer one, such as frame_num
        // in log2_max_frame_num_minus4. The unit type is traced before the slice header, so idr is
        // already right when frame_num is read.
        if (strstr(line, " nal_unit_type ")) idr = v == 5;
        // A traced value of 0 gives 1 << 4 = 16, the smallest wrap H.264 allows; the test below
        // checks for at least that.
        if (strstr(line, " log2_max_frame_num_minus4 ")) *wrap = 1 << (v + 4);
        if (strstr(line, " frame_num ")) out.push_back(idr ? -1 : v);
    }
    pclose(p);
    return out;
}

// A reader that falls behind loses pictures, never a picture that later
// ones are predicted from: every predicted picture it gets follows the one
// before it, so the stream decodes without smeared colours.
TEST_F(MiVencBoard, AReaderBehindGetsAnUnbrokenPredictionChain) {
    std::string path;
    FILE *f = nullptr;
    int fd = start_qcif(0, "behind.h264", &path, &f);
    ASSERT_NE(nullptr, f);
    MI_VENC_Pack packs[16];
    MI_VENC_Stream s{};
    // The bytes are saved before the release, which gives the buffer back to the encoder.
    auto keep = [&] {
        fwrite(packs[0].pu8Addr, 1, packs[0].u32Len, f);
        return MI_VENC_ReleaseStream(0, &s);
    };
    ASSERT_EQ(0, next_frame(0, fd, s, packs, 16, 0));
    ASSERT_EQ(0, keep());
    ASSERT_EQ(0, next_frame(0, fd, s, packs, 16));
    ASSERT_EQ(0, keep());
    // Twenty frame periods without a fetch: more than the encoder holds.
    for (int i = 0; i < 20; ++i) board_simdev_advance_ms(40);
    int fetched = 0;
    // Empties what the encoder still holds. The clock stands still here, so no new frames are
    // added and the loop ends.
    for (;;) {
        MI_VENC_ChnStat st{};
        ASSERT_EQ(0, MI_VENC_QueryChnStat(0, &st));
        if (st.au32Word[4] == 0) break;
        s = MI_VENC_Stream{};
        s.pstPack = packs;
        s.u32PackCount = std::min<MI_U32>(16, st.au32Word[4]);
        ASSERT_EQ(0, MI_VENC_GetStream(0, &s, 0));
        ASSERT_EQ(0, keep());
        ++fetched;
    }
    EXPECT_GT(fetched, 0);
    EXPECT_LT(fetched, 20);  // some were lost
    // Fetched in time again.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, next_frame(0, fd, s, packs, 16));
        ASSERT_EQ(0, keep());
    }
    fclose(f);
    int wrap = 0;
    std::vector<int> nums = frame_numbers(path, &wrap);
    ASSERT_GE(wrap, 16);
    // The 5 are the two pictures fetched before the gap and the three after it.
    ASSERT_EQ(static_cast<size_t>(fetched + 5), nums.size());
    ASSERT_EQ(-1, nums[0]);
    // An IDR picture has frame number 0, so the predicted picture after it must be 1. With a wrap
    // of 16, picture 15 is followed by 0, since (15 + 1) % 16 = 0.
    int prev = 0;
    for (size_t i = 1; i < nums.size(); ++i) {
        if (nums[i] == -1) {
            prev = 0;
            continue;
        }
        EXPECT_EQ((prev + 1) % wrap, nums[i]) << "picture " << i << " is predicted from a picture never fetched";
        prev = nums[i];
    }
    MI_VENC_StopRecvFrames(0);
    MI_VENC_DestroyChn(0);
}

// Lays an opaque red region over a JPEG channel's picture, decodes the result and compares one
// pixel inside the region with one outside.
TEST_F(MiVencBoard, RegionsAreDrawnIntoThePicture) {
    MI_VENC_ChnAttr a{};
    a.au32Word[0] = MI_VENC_CODEC_JPEG;
    a.au32Word[1] = a.au32Word[5] = 160;
    a.au32Word[2] = a.au32Word[6] = 96;
    a.au32Word[10] = 7;
    a.au32Word[11] = 5;
    a.au32Word[12] = 1;
    a.au32Word[13] = 90;
    ASSERT_EQ(0, MI_VENC_CreateChn(2, &a));
    MI_U32 dev = 0;
    ASSERT_EQ(0, MI_VENC_GetChnDevid(2, &dev));
    MI_ChnPort vpe = {E_MI_MODULE_ID_VPE, 0, 0, 2}, venc = {E_MI_MODULE_ID_VENC, dev, 2, 0};
    ASSERT_EQ(0, MI_SYS_BindChnPortEx(&vpe, &venc, 25, 5, 1, 0));
    static const MI_U32 palette[256] = {};
    ASSERT_EQ(0, MI_RGN_Init(palette));
    MI_RGN_Attr ra = {0, 1, 64, 32};
    ASSERT_EQ(0, MI_RGN_Create(0, &ra));
    std::vector<MI_U8> px(64 * 32 * 2);
    // Two bytes a pixel, low byte first: 0x00 then 0xFF reads as 0xFF00, that is alpha F, red F,
    // green 0 and blue 0.
    for (size_t i = 0; i < px.size(); i += 2) {
        px[i] = 0x00;      // opaque red: 0xFF00 in ARGB4444
        px[i + 1] = 0xFF;
    }
    MI_RGN_Bitmap bmp = {1, 64, 32, px.data()};
    ASSERT_EQ(0, MI_RGN_SetBitmap(0, &bmp));
    MI_ChnPort rport = {0, 0, 0, 2};  // region ports name video processing 0
    MI_RGN_ChnPortParam show = {1, 64, 48, 100, {}};
    // Attached before the channel starts, so that the first frame already shows the region.
    ASSERT_EQ(0, MI_RGN_AttachToChnPort(0, &rport, &show));
    ASSERT_EQ(0, MI_VENC_StartRecvFrames(2));
    int fd = MI_VENC_GetFd(2);
    MI_VENC_Pack packs[4];
    MI_VENC_Stream s{};
    ASSERT_EQ(0, next_frame(2, fd, s, packs, 4, 0));
    std::string jpg = root_.dir() + "/snap.jpg";
    FILE *f = fopen(jpg.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(packs[0].pu8Addr, 1, packs[0].u32Len, f);
    fclose(f);
    ASSERT_EQ(0, MI_VENC_ReleaseStream(2, &s));
    // ffmpeg decodes the picture to RGB.
    std::string cmd = "ffmpeg -v error -i " + jpg + " -f rawvideo -pix_fmt rgb24 - 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::vector<MI_U8> rgb(160 * 96 * 3);
    size_t got = fread(rgb.data(), 1, rgb.size(), p);
    pclose(p);
    ASSERT_EQ(rgb.size(), got);
    auto at = [&](int x, int y) { return &rgb[(static_cast<size_t>(y) * 160 + x) * 3]; };
    // The 64x32 region placed at (64, 48) covers x 64 to 127 and y 48 to 79. (90, 60) lies inside
    // it and (20, 70) to its left. The limits are loose because JPEG does not keep colours
    // exactly.
    const MI_U8 *in = at(90, 60);
    EXPECT_GT(in[0], 180);
    EXPECT_LT(in[1], 90);
    EXPECT_LT(in[2], 90);
    const MI_U8 *out = at(20, 70);
    EXPECT_FALSE(out[0] > 180 && out[1] < 90 && out[2] < 90);
    ASSERT_EQ(0, MI_VENC_StopRecvFrames(2));
    ASSERT_EQ(0, MI_VENC_DestroyChn(2));
    ASSERT_EQ(0, MI_RGN_DetachFromChnPort(0, &rport));
    ASSERT_EQ(0, MI_RGN_Destroy(0));
    ASSERT_EQ(0, MI_RGN_Deinit());
}

// Mean red, green and blue of a JPEG, decoded by ffmpeg.
std::array<double, 3> rgb_means(const std::string &jpg, size_t pixels) {
    std::string cmd = "ffmpeg -v error -i " + jpg + " -f rawvideo -pix_fmt rgb24 - 2>/dev/null";
    // Zero means are also the answer when ffmpeg cannot be run or gives too few bytes; the
    // callers' lower bounds on brightness turn that into a test failure.
    std::array<double, 3> m{0, 0, 0};
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return m;
    std::vector<MI_U8> rgb(pixels * 3);
    size_t got = fread(rgb.data(), 1, rgb.size(), p);
    pclose(p);
    if (got != rgb.size()) return m;
    for (size_t i = 0; i < got; ++i) m[i % 3] += rgb[i];
    // Divided by pixels, not bytes, since each colour has one value per pixel.
    for (double &v : m) v /= static_cast<double>(pixels);
    return m;
}

TEST_F(MiVencBoard, SceneFollowsExposureAndWhiteBalance) {
    MI_VENC_ChnAttr a{};
    a.au32Word[0] = MI_VENC_CODEC_JPEG;
    a.au32Word[1] = a.au32Word[5] = 160;
    a.au32Word[2] = a.au32Word[6] = 96;
    a.au32Word[10] = 7;
    a.au32Word[11] = 5;
    a.au32Word[12] = 1;
    a.au32Word[13] = 90;
    ASSERT_EQ(0, MI_VENC_CreateChn(2, &a));
    ASSERT_EQ(0, MI_VENC_StartRecvFrames(2));
    int fd = MI_VENC_GetFd(2);
    // Fetches one picture, saves it and returns its colour means. It uses EXPECT because a lambda
    // that returns a value cannot use ASSERT.
    auto snap = [&](const char *name, uint32_t advance) {
        MI_VENC_Pack packs[4];
        MI_VENC_Stream s{};
        EXPECT_EQ(0, next_frame(2, fd, s, packs, 4, advance));
        std::string path = root_.dir() + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(packs[0].pu8Addr, 1, packs[0].u32Len, f);
        fclose(f);
        MI_VENC_ReleaseStream(2, &s);
        return rgb_means(path, 160 * 96);
    };
    auto base = snap("base.jpg", 0);
    // The later checks are ratios of this green mean, which would say little about a nearly black
    // picture.
    ASSERT_GT(base[1], 10.0);
    // Half the exposure: a darker picture. Half the light shows through the
    // display curve at about 0.73 of the code values (0.5 ^ (1 / 2.2)).
    MI_U32 ae[14] = {56, 1, 5000, 1024, 1024};  // change 1: applied
    IspApiHeader h = {20, sizeof ae, 0x2E06, 0, 0};
    ASSERT_EQ(0, MI_VPE_SetIspApiParam(&h, ae));
    auto dark = snap("dark.jpg", 200);
    // The bounds 0.6 and 0.85 enclose the expected 0.73. A picture scaled straight to half its
    // code values would fall below them.
    EXPECT_LT(dark[1], base[1] * 0.85);
    EXPECT_GT(dark[1], base[1] * 0.6);
    // Back to full exposure, with red up and blue down.
    ae[2] = 10000;
    ASSERT_EQ(0, MI_VPE_SetIspApiParam(&h, ae));
    // The red value 1536 is 1.5 times 1024 and the blue value 512 is half of it.
    MI_U32 awb[6] = {24, 1, 1536, 1024, 512, 5000};
    IspApiHeader hw = {20, sizeof awb, 0x2E0A, 0, 0};
    ASSERT_EQ(0, MI_VPE_SetIspApiParam(&hw, awb));
    auto warm = snap("warm.jpg", 200);
    // Red minus blue is compared with the same difference in the base picture, so a tint the scene
    // already has does not count.
    EXPECT_GT(warm[0] - warm[2], base[0] - base[2] + 10.0);
    MI_VENC_StopRecvFrames(2);
    MI_VENC_DestroyChn(2);
}

TEST_F(MiVencBoard, PlaysAY4mFileInsteadOfTheScene) {
    std::string y4m = root_.dir() + "/blue.y4m";
    std::string cmd = "ffmpeg -v error -f lavfi -i color=c=blue:s=64x48 -frames:v 3 -pix_fmt yuv420p -y " + y4m;
    ASSERT_EQ(0, system(cmd.c_str()));
    // The file name has to be set before the reset to take effect. It is removed straight
    // afterwards, so that later resets go back to the built-in scene.
    setenv("KOVA_SIMDEV_VIDEO", y4m.c_str(), 1);
    board_simdev_reset();
    board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL);
    unsetenv("KOVA_SIMDEV_VIDEO");
    MI_VENC_ChnAttr a{};
    a.au32Word[0] = MI_VENC_CODEC_JPEG;
    a.au32Word[1] = a.au32Word[5] = 160;
    a.au32Word[2] = a.au32Word[6] = 96;
    a.au32Word[10] = 7;
    a.au32Word[11] = 5;
    a.au32Word[12] = 1;
    a.au32Word[13] = 90;
    ASSERT_EQ(0, MI_VENC_CreateChn(2, &a));
    ASSERT_EQ(0, MI_VENC_StartRecvFrames(2));
    int fd = MI_VENC_GetFd(2);
    MI_VENC_Pack packs[4];
    MI_VENC_Stream s{};
    ASSERT_EQ(0, next_frame(2, fd, s, packs, 4, 0));
    std::string jpg = root_.dir() + "/y4m.jpg";
    FILE *f = fopen(jpg.c_str(), "wb");
    fwrite(packs[0].pu8Addr, 1, packs[0].u32Len, f);
    fclose(f);
    MI_VENC_ReleaseStream(2, &s);
    auto m = rgb_means(jpg, 160 * 96);
    EXPECT_GT(m[2], 200.0);  // the file's blue, scaled to the channel
    EXPECT_LT(m[0], 40.0);
    MI_VENC_StopRecvFrames(2);
    MI_VENC_DestroyChn(2);
    board_simdev_reset();
}

TEST_F(MiVencBoard, ProcessingPortCropsAndScalesTheSensorPicture) {
    MI_VPE_ChannelAttr va{};
    // Width is in the low 16 bits and height in the high 16.
    va.au32Word[0] = 640u | (360u << 16);  // maximum width and height
    ASSERT_EQ(0, MI_VPE_CreateChn(0, &va));
    ASSERT_EQ(0, MI_VPE_StartChn(0));
    MI_VPE_Crop right = {320, 0, 320, 360};
    ASSERT_EQ(0, MI_VPE_SetPortCrop(0, 0, &right));
    MI_VENC_ChnAttr a{};
    a.au32Word[0] = MI_VENC_CODEC_JPEG;
    a.au32Word[1] = a.au32Word[5] = 160;
    a.au32Word[2] = a.au32Word[6] = 96;
    a.au32Word[10] = 7;
    a.au32Word[11] = 5;
    a.au32Word[12] = 1;
    a.au32Word[13] = 90;
    ASSERT_EQ(0, MI_VENC_CreateChn(2, &a));
    MI_U32 dev = 0;
    ASSERT_EQ(0, MI_VENC_GetChnDevid(2, &dev));
    // Port 0 is the port cropped above; binding another one would not test the crop.
    MI_ChnPort vpe = {E_MI_MODULE_ID_VPE, 0, 0, 0}, venc = {E_MI_MODULE_ID_VENC, dev, 2, 0};
    ASSERT_EQ(0, MI_SYS_BindChnPortEx(&vpe, &venc, 25, 5, 1, 0));
    ASSERT_EQ(0, MI_VENC_StartRecvFrames(2));
    int fd = MI_VENC_GetFd(2);
    MI_VENC_Pack packs[4];
    MI_VENC_Stream s{};
    ASSERT_EQ(0, next_frame(2, fd, s, packs, 4, 0));
    std::string jpg = root_.dir() + "/crop.jpg";
    FILE *f = fopen(jpg.c_str(), "wb");
    fwrite(packs[0].pu8Addr, 1, packs[0].u32Len, f);
    fclose(f);
    MI_VENC_ReleaseStream(2, &s);
    std::string cmd = "ffmpeg -v error -i " + jpg + " -f rawvideo -pix_fmt rgb24 - 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::vector<MI_U8> rgb(160 * 96 * 3);
    ASSERT_EQ(rgb.size(), fread(rgb.data(), 1, rgb.size(), p));
    pclose(p);
    // The right half of the bars: magenta comes first.
    const MI_U8 *px = &rgb[(60 * 160 + 10) * 3];
    EXPECT_GT(px[0], 150);
    EXPECT_LT(px[1], 100);
    EXPECT_GT(px[2], 150);
    MI_VENC_StopRecvFrames(2);
    MI_VENC_DestroyChn(2);
    MI_VPE_StopChn(0);
    MI_VPE_DestroyChn(0);
}

TEST_F(MiVencBoard, RealClockEncodesAsTimePasses) {
    ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_REAL));
    MI_VENC_ChnAttr a = h264(160, 96, 50);
    ASSERT_EQ(0, MI_VENC_CreateChn(0, &a));
    ASSERT_EQ(0, MI_VENC_StartRecvFrames(0));
    int fd = MI_VENC_GetFd(0);
    ASSERT_GE(fd, 0);
    int frames = 0;
    // The number of tries is limited, so an encoder that produces nothing fails the count below
    // instead of looping for ever.
    for (int i = 0; i < 200 && frames < 5; ++i) {
        if (_MI_FrameWaitReadable(fd, 100) != 1) continue;
        MI_VENC_ChnStat st{};
        ASSERT_EQ(0, MI_VENC_QueryChnStat(0, &st));
        // A wake-up without a waiting pack is not an error here; the loop simply tries again.
        if (st.au32Word[4] == 0) continue;
        MI_VENC_Pack packs[16];
        MI_VENC_Stream s{};
        s.pstPack = packs;
        s.u32PackCount = std::min<MI_U32>(16, st.au32Word[4]);
        // A fetch may also wait for the frame itself.
        ASSERT_EQ(0, MI_VENC_GetStream(0, &s, -1));
        ASSERT_EQ(0, MI_VENC_ReleaseStream(0, &s));
        ++frames;
    }
    EXPECT_EQ(5, frames);
    ASSERT_EQ(0, MI_VENC_StopRecvFrames(0));
    ASSERT_EQ(0, MI_VENC_DestroyChn(0));
    board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL);
}

}  // namespace
