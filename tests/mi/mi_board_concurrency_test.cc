// The simulated board used from several threads at once (this test also
// runs under ThreadSanitizer): requests in parallel, and a reader blocked
// on a poll descriptor while another thread moves the board clock, and the
// 3A hooks registered and removed while channels come and go.
#include "mi_test_support.h"

#include <atomic>
#include <thread>
#include <vector>

#include "mi_frame.h"
#include "mi_sys.h"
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

}  // namespace
