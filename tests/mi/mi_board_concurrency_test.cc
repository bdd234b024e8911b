// The simulated board used from several threads at once (this test also
// runs under ThreadSanitizer): requests in parallel, and a reader blocked
// on a poll descriptor while another thread moves the board clock, and the
// 3A hooks registered and removed while channels come and go, and encoder
// channels set anew while the real-time clock draws and encodes.
#include "mi_test_support.h"

#include <poll.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <thread>
#include <vector>

#include "mi_frame.h"
#include "mi_sys.h"
#include "mi_venc.h"
#include "mi_vpe.h"

namespace {

class MiBoardConcurrency : public mi_test::BoardTest {};

TEST_F(MiBoardConcurrency, ParallelMemoryRequests) {
    std::vector<std::thread> ts;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                MI_PHY phys = 0;
                void *va = nullptr;
                if (MI_SYS_MMA_Alloc("par", 4096, &phys) != 0 || MI_SYS_Mmap(phys, 4096, &va, 0) != 0) {
                    ++failures;
                    continue;
                }
                static_cast<volatile uint8_t *>(va)[0] = static_cast<uint8_t>(t);
                if (MI_SYS_Munmap(va, 4096) != 0 || MI_SYS_MMA_Free(phys) != 0) ++failures;
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0u, board_simdev_block_count());
    EXPECT_EQ(0u, board_simdev_mapping_count());
}

TEST_F(MiBoardConcurrency, ReaderWakesWhenTheClockMoves) {
    MI_ChnPort port = {E_MI_MODULE_ID_AI, 0, 0, 0};
    const uint32_t key[4] = {E_MI_MODULE_ID_AI, 0, 0, 0};
    MI_S32 fd = -1;
    ASSERT_EQ(0, MI_SYS_GetFd(&port, &fd));
    ASSERT_EQ(0, board_simdev_port_source(key, 40, 320));
    std::atomic<int> got{0};
    std::thread reader([&] {
        for (int i = 0; i < 5; ++i) {
            if (_MI_FrameWaitReadable(fd, 5000) != 1) return;
            MI_SYS_PortBufInfo info{};
            MI_U32 h = 0;
            if (MI_SYS_GetOutputPortBuf(&port, &info, &h) != 0) return;
            MI_SYS_PutOutputPortBuf(h);
            ++got;
        }
    });
    for (int i = 0; i < 5; ++i) {
        while (got.load() < i) std::this_thread::yield();
        board_simdev_advance_ms(40);
    }
    reader.join();
    EXPECT_EQ(5, got.load());
    EXPECT_EQ(0, MI_SYS_CloseFd(fd));
}

std::atomic<int> g_3a_starts{0}, g_3a_stops{0};
int count_start(MI_U32, MI_U32 *) { return ++g_3a_starts; }
int count_stop(MI_U32) { return ++g_3a_stops; }

TEST_F(MiBoardConcurrency, The3AHooksChangeWhileChannelsComeAndGo) {
    const MI_VPE_Cus3AHooks hooks = {count_start, count_stop};
    std::atomic<bool> done{false};
    std::thread registrar([&] {
        for (int i = 0; i < 200 && !done; ++i) MI_VPE_RegisterCus3AHooks(i % 2 ? nullptr : &hooks);
    });
    MI_VPE_ChannelAttr attr{};
    attr.au32Word[0] = 320 | (240u << 16);
    for (int i = 0; i < 100; ++i) {
        MI_VPE_CreateChn(1, &attr);
        MI_VPE_DestroyChn(1);
    }
    done = true;
    registrar.join();
    // Registered for good: every create and destroy reaches the 3A side.
    MI_VPE_RegisterCus3AHooks(&hooks);
    int starts = g_3a_starts, stops = g_3a_stops;
    EXPECT_EQ(0, MI_VPE_CreateChn(1, &attr));
    EXPECT_EQ(0, MI_VPE_DestroyChn(1));
    EXPECT_EQ(starts + 1, g_3a_starts.load());
    EXPECT_EQ(stops + 1, g_3a_stops.load());
    MI_VPE_RegisterCus3AHooks(nullptr);
}

MI_VENC_ChnAttr small_h264(uint32_t w, uint32_t h) {
    MI_VENC_ChnAttr a{};
    a.au32Word[MI_VENC_ATTR_CODEC] = MI_VENC_CODEC_H264;
    a.au32Word[MI_VENC_ATTR_MAX_WIDTH] = a.au32Word[MI_VENC_ATTR_PIC_WIDTH] = w;
    a.au32Word[MI_VENC_ATTR_MAX_HEIGHT] = a.au32Word[MI_VENC_ATTR_PIC_HEIGHT] = h;
    a.au32Word[MI_VENC_ATTR_BY_FRAME] = 1;
    a.au32Word[MI_VENC_ATTR_RC_MODE] = MI_VENC_RC_H264_VBR;
    a.au32Word[MI_VENC_ATTR_RC_GOP] = 25;
    a.au32Word[MI_VENC_ATTR_RC_FPS_NUM] = 25;
    a.au32Word[MI_VENC_ATTR_RC_FPS_DEN] = 1;
    a.au32Word[MI_VENC_ATTR_RC_BIT_RATE] = 256;
    return a;
}

// The real-time clock draws and encodes with the devices' lock released:
// channels destroyed, created and given new attributes meanwhile, a reader
// fetching and nodes opened all go on, and nothing is left behind.
TEST_F(MiBoardConcurrency, EncoderChannelsChangeWhileTheClockEncodes) {
    ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_REAL));
    std::atomic<bool> done{false};
    std::atomic<int> fetched{0}, opens{0};
    std::thread reader([&] {
        while (!done) {
            const MI_S32 fd = MI_VENC_GetFd(0);
            pollfd p{fd, POLLIN, 0};
            if (fd < 0 || poll(&p, 1, 20) != 1) {
                std::this_thread::yield();
                continue;
            }
            MI_VENC_Pack packs[16] = {};
            MI_VENC_Stream s{};
            s.pstPack = packs;
            s.u32PackCount = 1;
            if (MI_VENC_GetStream(0, &s, 10) != MI_SUCCESS) continue;
            ++fetched;
            MI_VENC_ReleaseStream(0, &s);
        }
    });
    std::thread opener([&] {
        while (!done) {
            int r = 0;
            const int fd = board_simdev_open("/dev/mi_sys", 0);
            if (fd >= 0 && board_simdev_close(fd, &r) == 1) ++opens;
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 30; ++i) {
        MI_VENC_ChnAttr a = small_h264(i % 2 ? 320 : 160, i % 2 ? 240 : 128);
        if (i % 3 == 0) {
            MI_VENC_ChnAttr first = small_h264(160, 128);
            ASSERT_EQ(MI_SUCCESS, MI_VENC_CreateChn(0, &first));
        }
        MI_VENC_StopRecvFrames(0);
        MI_VENC_SetChnAttr(0, &a);
        ASSERT_EQ(MI_SUCCESS, MI_VENC_StartRecvFrames(0));
        // Let the clock encode a picture or two, bounded.
        const int before = fetched.load();
        for (int w = 0; w < 200 && fetched.load() == before; ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (i % 3 == 2) {
            // A frame the reader holds keeps the channel busy a moment.
            for (int w = 0; w < 200 && MI_VENC_DestroyChn(0) != MI_SUCCESS; ++w) {
                MI_VENC_StopRecvFrames(0);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    done = true;
    reader.join();
    opener.join();
    EXPECT_GT(fetched.load(), 0);
    EXPECT_GT(opens.load(), 0);
    board_simdev_reset();
    EXPECT_EQ(0u, board_simdev_block_count());
}

// The picture size in the parameter sets of an H.264 access unit (0x0
// when it holds none).
std::pair<int, int> h264_size(const uint8_t *data, size_t len) {
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    std::pair<int, int> size{0, 0};
    if (parser && ctx) {
        std::vector<uint8_t> buf(data, data + len);
        buf.resize(len + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        uint8_t *out = nullptr;
        int out_len = 0;
        av_parser_parse2(parser, ctx, &out, &out_len, buf.data(), static_cast<int>(len), AV_NOPTS_VALUE,
                         AV_NOPTS_VALUE, 0);
        // Flushed: the unit is whole.
        av_parser_parse2(parser, ctx, &out, &out_len, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        size = {parser->width, parser->height};
    }
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    return size;
}

// Fetches channel 0's next frame within timeout_ms into au; false when none.
bool fetch_frame(std::vector<uint8_t> &au, int timeout_ms) {
    MI_VENC_Pack packs[16] = {};
    MI_VENC_Stream s{};
    s.pstPack = packs;
    s.u32PackCount = 16;
    if (MI_VENC_GetStream(0, &s, timeout_ms) != MI_SUCCESS) return false;
    au.clear();
    for (MI_U32 k = 0; k < s.u32PackCount; ++k) au.insert(au.end(), packs[k].pu8Addr, packs[k].pu8Addr + packs[k].u32Len);
    MI_VENC_ReleaseStream(0, &s);
    return true;
}

// A channel stopped, emptied and given a new size while the real-time
// clock draws and encodes: the first frame after its start is a key frame
// of the new size, never a picture made for the old one.
TEST_F(MiBoardConcurrency, TheFirstFrameAfterASizeChangeHasTheNewSize) {
    ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_REAL));
    MI_VENC_ChnAttr first = small_h264(320, 240);
    ASSERT_EQ(MI_SUCCESS, MI_VENC_CreateChn(0, &first));
    ASSERT_EQ(MI_SUCCESS, MI_VENC_StartRecvFrames(0));
    std::vector<uint8_t> au;
    for (int i = 0; i < 20; ++i) {
        const int w = i % 2 ? 320 : 160, h = i % 2 ? 240 : 128;
        // The clock is drawing and encoding when the size changes.
        ASSERT_TRUE(fetch_frame(au, 5000)) << "round " << i;
        ASSERT_EQ(MI_SUCCESS, MI_VENC_StopRecvFrames(0));
        while (fetch_frame(au, 0)) {
        }
        MI_VENC_ChnAttr a = small_h264(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
        ASSERT_EQ(MI_SUCCESS, MI_VENC_SetChnAttr(0, &a));
        ASSERT_EQ(MI_SUCCESS, MI_VENC_StartRecvFrames(0));
        ASSERT_TRUE(fetch_frame(au, 5000)) << "round " << i;
        EXPECT_EQ(std::make_pair(w, h), h264_size(au.data(), au.size())) << "round " << i;
    }
    EXPECT_EQ(MI_SUCCESS, MI_VENC_StopRecvFrames(0));
    EXPECT_EQ(MI_SUCCESS, MI_VENC_DestroyChn(0));
}

}  // namespace
