// The 3A thread on the host board: reference counting, frame and API
// events, lost nodes, deferred AE init, AWB second statistics and a crude
// exposure loop closed through the board.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "board/board_simdev.h"
#include "cus3a.h"
#include "cus3a_test_hooks.h"
#include "sigma3a.h"
#include "test_board.h"

namespace {

using Clock = std::chrono::steady_clock;

// Polls every 2 ms. The check after the deadline catches a condition that came true during the
// last sleep, and it means pred is evaluated even when ms is 0.
bool wait_for(const std::function<bool()> &pred, int ms = 5000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// Written by the 3A thread in the callbacks and read by the test thread, hence atomic.
struct Counts {
    std::atomic<int> ae_init{0}, ae_run{0}, awb_run{0};
    std::atomic<int> init_at_first_run{-1};  // inits done when the first run came
    std::atomic<int> runs_on[2] = {{0}, {0}};
};
// Global because the callbacks are plain functions; SetUp must reset it, or counts would carry
// over from one test to the next.
Counts g;

int32_t ae_init(void *, void *p) {
    EXPECT_NE(nullptr, p);
    const auto *ip = static_cast<const Cus3AAeInitParam *>(p);
    EXPECT_EQ(108u, ip->au32Word[0]);
    EXPECT_EQ(0u, ip->au32Word[9]);
    g.ae_init++;
    return 0;
}
void ae_run(void *pdata, void *, void *res) {
    // The post-increment yields the old count, so only the very first run records how many inits
    // came before it.
    if (g.ae_run++ == 0) g.init_at_first_run = g.ae_init.load();
    // pdata is no pointer here but the tag given to ae_if; its low bit picks the counter, so runs
    // of two channels can be told apart.
    g.runs_on[reinterpret_cast<uintptr_t>(pdata) & 1]++;
    // Leaves the change word at 0, while crude_ae sets it to 1 to have its exposure sent.
    static_cast<Cus3AAeResult *>(res)->au32Word[1] = 0;
}
void awb_run(void *, void *, void *) { g.awb_run++; }

class Cus3AThread : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("KOVA_3A_NO_RT", "1", 1);
        board_simdev_reset();
        // With the manual clock the tests send the frame events themselves, so they can claim that
        // nothing runs without one.
        ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
        g.ae_init = g.ae_run = g.awb_run = 0;
        g.init_at_first_run = -1;
        g.runs_on[0] = g.runs_on[1] = 0;
    }
    // A test that ends early through an ASSERT leaves its channels started. Stopping until the
    // count is 0 joins the thread before the probe is cleared and the board reset, so nothing is
    // left running into the next test.
    void TearDown() override {
        while (Cus3A_TestRefCount() > 0) Cus3A_StopProcThread();
        Cus3A_TestSetChannelProbe(nullptr);
        board_simdev_reset();
    }
    // Frame events until pred holds: the first ones may come before the
    // thread has opened the node.
    bool frames_until(uint32_t mask, const std::function<bool()> &pred) {
        // Sends another frame each time 100 ms pass without success, for up to ten seconds. The
        // number of frames is therefore not fixed, and callers compare with >= or >, or count
        // something that must not grow with the frames.
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end) {
            board_simdev_isp_frame(mask);
            if (wait_for(pred, 100)) return true;
        }
        return false;
    }
    // API events with word until the first echo comes back (the first
    // ones may come before the thread has opened the node): the last word
    // echoed.
    static uint32_t echo_of(uint32_t word) {
        // Relies on no echo having been counted since the board reset: otherwise the loop would
        // not send anything and an older word would come back. Without any echo the result stays 0
        // after ten seconds.
        uint32_t last = 0;
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (board_simdev_isp_api_echoes(&last) == 0 && Clock::now() < end) {
            board_simdev_isp_api_event(word);
            wait_for([] { return board_simdev_isp_api_echoes(nullptr) > 0; }, 100);
        }
        return last;
    }
    // The tag travels as the callbacks' pdata. Only init and run are supplied.
    static Cus3AAlgoInterface ae_if(uintptr_t tag) {
        return {reinterpret_cast<void *>(tag), ae_init, nullptr, ae_run, nullptr};
    }
    // A member of the fixture, so each test gets its own, made before SetUp and removed after
    // TearDown.
    kova_test::TempBoardRoot root_;
};

TEST_F(Cus3AThread, TwoStartsOneThreadLastStopJoinsAndClears) {
    Cus3A_StopProcThread();  // nothing held: nothing happens
    EXPECT_EQ(0, Cus3A_TestRefCount());
    EXPECT_EQ(0, Cus3A_StartChannel(0, nullptr));
    EXPECT_EQ(0, Cus3A_StartChannel(1, nullptr));
    // Each channel start takes one reference on the same thread; stopping channel 1 below gives
    // back only its own, and the thread must stay alive for channel 0.
    EXPECT_EQ(2, Cus3A_TestRefCount());
    EXPECT_EQ(1, Cus3A_TestThreadAlive());
    Cus3AChInfo c;
    ASSERT_EQ(0, Cus3A_TestGetChInfo(0, &c));
    EXPECT_EQ(CUS3A_STATE_BUILTIN, c.u32AeState);
    EXPECT_EQ(CUS3A_STATE_BUILTIN, c.u32AwbState);
    EXPECT_EQ(1, c.bAeEnable);
    EXPECT_EQ(0, Cus3A_StopChannel(1));
    EXPECT_EQ(1, Cus3A_TestThreadAlive());
    EXPECT_EQ(0, Cus3A_StopChannel(0));
    EXPECT_EQ(0, Cus3A_TestThreadAlive());
    EXPECT_EQ(0, Cus3A_TestRefCount());
    // The last stop clears the records of all channels, including those that were never started.
    for (uint32_t ch = 0; ch < CUS3A_MAX_CHANNELS; ++ch) {
        ASSERT_EQ(0, Cus3A_TestGetChInfo(ch, &c));
        const Cus3AChInfo zero = {};
        EXPECT_EQ(0, std::memcmp(&zero, &c, sizeof c)) << ch;
    }
}

TEST_F(Cus3AThread, CustomOverBuiltinAndBack) {
    ASSERT_EQ(0, Cus3A_StartChannel(0, nullptr));
    Cus3AAlgoInterface ae = ae_if(0);
    ASSERT_EQ(0, Cus3A_RegisterInterfaces(0, &ae, nullptr, nullptr));
    Cus3AChInfo c;
    ASSERT_EQ(0, Cus3A_TestGetChInfo(0, &c));
    // Registering puts the test's own functions in the slot the built-in AE held and moves the
    // state from built-in to wanted.
    EXPECT_EQ(CUS3A_STATE_WANTED, c.u32AeState);
    EXPECT_EQ(reinterpret_cast<void *>(ae_run), reinterpret_cast<void *>(c.stAe.run));
    EXPECT_EQ(0, Cus3A_EnableDefaultAe(0, 1));  // already wanted: unchanged
    // Passing null for all three interfaces gives the slot back to the built-in AE.
    ASSERT_EQ(0, Cus3A_RegisterInterfaces(0, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, Cus3A_TestGetChInfo(0, &c));
    EXPECT_EQ(CUS3A_STATE_BUILTIN, c.u32AeState);
    // The built-in AE is back in the slot.
    EXPECT_EQ(reinterpret_cast<void *>(SigmaAeRun), reinterpret_cast<void *>(c.stAe.run));
    Cus3A_StopChannel(0);
}

TEST_F(Cus3AThread, ApiWordEchoedWithoutFrameEvent) {
    ASSERT_EQ(0, Cus3A_StartChannel(0, nullptr));
    Cus3AAlgoInterface ae = ae_if(0);
    ASSERT_EQ(0, Cus3A_RegisterAeInterface(0, &ae));
    EXPECT_EQ(0xC0FFEE01u, echo_of(0xC0FFEE01u));
    // No frame was sent, so an AE run here would mean that an API event is mistaken for a frame.
    EXPECT_EQ(0, g.ae_run.load());
    Cus3A_StopChannel(0);
}

TEST_F(Cus3AThread, TimeoutServesNothing) {
    ASSERT_EQ(0, Cus3A_StartChannel(0, nullptr));
    Cus3AAlgoInterface ae = ae_if(0);
    ASSERT_EQ(0, Cus3A_RegisterAeInterface(0, &ae));
    const uint64_t loops = Cus3A_TestLoopCount();
    // One pass may already be under way when the count is read, so two more are awaited to be sure
    // of a complete one without events. Neither run nor init may come from it.
    ASSERT_TRUE(wait_for([&] { return Cus3A_TestLoopCount() >= loops + 2; }, 5000));
    EXPECT_EQ(0, g.ae_run.load());
    EXPECT_EQ(0, g.ae_init.load());
    Cus3A_StopChannel(0);
}

// Runs in the 3A thread's channel loop and asks for exit there, so the request falls between
// channel 0 and channel 1.
void exit_after_first(uint32_t) { Cus3A_TestRequestExit(); }

TEST_F(Cus3AThread, ExitMidLoopServesNoFurtherChannel) {
    ASSERT_EQ(0, Cus3A_StartChannel(0, nullptr));
    ASSERT_EQ(0, Cus3A_StartChannel(1, nullptr));
    Cus3AAlgoInterface a0 = ae_if(0), a1 = ae_if(1);
    ASSERT_EQ(0, Cus3A_RegisterAeInterface(0, &a0));
    ASSERT_EQ(0, Cus3A_RegisterAeInterface(1, &a1));
    Cus3A_TestSetChannelProbe(exit_after_first);
    // Mask 0x3 announces a frame for both channels at once, so channel 1 has work waiting when the
    // exit request arrives.
    ASSERT_TRUE(frames_until(0x3, [] { return g.runs_on[0].load() > 0; }));
    const uint64_t loops = Cus3A_TestLoopCount();
    // The pass under way may still be counted, hence the + 1; any beyond it within 700 ms means
    // the loop did not end.
    EXPECT_FALSE(wait_for([&] { return Cus3A_TestLoopCount() > loops + 1; }, 700));
    EXPECT_EQ(0, g.runs_on[1].load());
    // The thread has left its loop by itself, but both references are still held and must be given
    // back.
    Cus3A_StopChannel(1);
    Cus3A_StopChannel(0);
    EXPECT_EQ(0, Cus3A_TestThreadAlive());
}

TEST_F(Cus3AThread, HungUpNodesCostNoCpu) {
    ASSERT_EQ(0, Cus3A_StartChannel(0, nullptr));
    Cus3AAlgoInterface ae = ae_if(0);
    ASSERT_EQ(0, Cus3A_RegisterAeInterface(0, &ae));
    // An AE run proves that the frame node is open; a hang-up before that would have nothing to
    // act on.
    ASSERT_TRUE(frames_until(1, [] { return g.ae_run.load() > 0; }));
    ASSERT_EQ(0, board_simdev_isp_hangup("/dev/isp_fe"));
    ASSERT_EQ(0, board_simdev_isp_hangup("/dev/ispmid_cusapi"));
    const uint64_t cpu0 = Cus3A_TestThreadCpuNs();
    // A measured interval, not a wait for an event.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const uint64_t cpu = Cus3A_TestThreadCpuNs() - cpu0;
    // 50 ms in 2 s is 2.5 % of one CPU. A loop spinning on a node that reports hang-up at once
    // would use nearly the whole interval.
    EXPECT_LT(cpu, 50ull * 1000 * 1000);
    const uint64_t loops = Cus3A_TestLoopCount();
    EXPECT_LE(loops, 20u);
    Cus3A_StopChannel(0);
}

// Lost nodes are opened again, after waits that double while the opens
// fail, and the frames flow once an open succeeds.
TEST_F(Cus3AThread, HungUpNodesAreOpenedAgainWithGrowingWaits) {
    ASSERT_EQ(0, Cus3A_StartChannel(0, nullptr));
    Cus3AAlgoInterface ae = ae_if(0);
    ASSERT_EQ(0, Cus3A_RegisterAeInterface(0, &ae));
    ASSERT_TRUE(frames_until(1, [] { return g.ae_run.load() > 0; }));
    const uint64_t opens = Cus3A_TestReopens();
    // The open fault has to be in place before the hang-up, or the thread could get the node back
    // at its first attempt.
    ASSERT_EQ(0, board_simdev_fault_open("/dev/isp_fe", EIO));
    ASSERT_EQ(0, board_simdev_isp_hangup("/dev/isp_fe"));
    // Four failed opens: 50, 100, 200 and 400 ms after the loss.
    ASSERT_TRUE(wait_for([&] { return Cus3A_TestReopens() >= opens + 4; }, 10000));
    // An exact count is possible here because the next open is not due for 800 ms, long after this
    // check.
    EXPECT_EQ(opens + 4, Cus3A_TestReopens()) << "no open before its wait";
    // The wait doubles after each failure: 50, 100, 200, 400, and now 800 ms for the fifth
    // attempt.
    EXPECT_EQ(800, Cus3A_TestReopenWaitMs());
    ASSERT_EQ(0, board_simdev_fault_open("/dev/isp_fe", 0));
    const int runs = g.ae_run.load();
    ASSERT_TRUE(frames_until(1, [&] { return g.ae_run.load() > runs; }));
    // The fifth open is the one that succeeds. Success also sets the wait back to 0, so a later
    // loss starts again from the short waits.
    EXPECT_EQ(opens + 5, Cus3A_TestReopens());
    EXPECT_EQ(0, Cus3A_TestReopenWaitMs());
    // The API node too.
    ASSERT_EQ(0, board_simdev_isp_hangup("/dev/ispmid_cusapi"));
    // This is the first API word of the test, so its echo can only have come through the node
    // opened again.
    EXPECT_EQ(0xC0FFEE02u, echo_of(0xC0FFEE02u));
    Cus3A_StopChannel(0);
}

TEST_F(Cus3AThread, FailedSensorInfoRetriedAtNextStep) {
    // Makes only the first read of 0x2E04 fail; the 0 used in the AWB test below makes every read
    // fail.
    ASSERT_EQ(0, board_simdev_isp_fault(0x2E04, 1, -1));
    ASSERT_EQ(0, Cus3A_StartChannel(0, nullptr));
    Cus3AAlgoInterface ae = ae_if(0);
    ASSERT_EQ(0, Cus3A_RegisterAeInterface(0, &ae));
    ASSERT_TRUE(frames_until(1, [] { return g.ae_run.load() >= 1; }));
    // The first read failed and the run went on without an init; the next
    // frame may already have retried it.
    EXPECT_EQ(0, g.init_at_first_run.load());
    ASSERT_TRUE(frames_until(1, [] { return g.ae_init.load() >= 1; }));
    EXPECT_EQ(1, g.ae_init.load());
    // One failed read and one good one. However many frames were sent, a successful init ends the
    // reading.
    EXPECT_EQ(2u, board_simdev_isp_calls(0x2E04, 0));
    Cus3A_StopChannel(0);
}

TEST_F(Cus3AThread, FailedSecondAwbStatisticsSendsNothing) {
    ASSERT_EQ(0, board_simdev_isp_awb_second(1));
    ASSERT_EQ(0, Cus3A_StartChannel(0, nullptr));
    Cus3AAlgoInterface awb = {nullptr, nullptr, nullptr, awb_run, nullptr};
    Cus3AAlgoInterface ae = ae_if(0);
    ASSERT_EQ(0, Cus3A_RegisterInterfaces(0, &ae, &awb, nullptr));
    // AWB must have run once with good statistics, or its silence after the fault would prove
    // nothing.
    ASSERT_TRUE(frames_until(1, [] { return g.awb_run.load() >= 1; }));
    EXPECT_GE(board_simdev_isp_calls(0x2E19, 0), 1u);
    ASSERT_EQ(0, board_simdev_isp_fault(0x2E19, 0, -1));
    const int awb_before = g.awb_run.load();
    const uint64_t sent_before = board_simdev_isp_calls(0x2E0A, 1);
    const int ae_before = g.ae_run.load();
    // Three more AE runs show that frames are still being served, so a missing AWB run is due to
    // the failed statistics and not to a lack of frames.
    ASSERT_TRUE(frames_until(1, [&] { return g.ae_run.load() >= ae_before + 3; }));
    // The AE step of the last frame may still be under way: let its AWB step end.
    const uint64_t gets = board_simdev_isp_calls(0x2E19, 0);
    ASSERT_TRUE(wait_for([&] { return board_simdev_isp_calls(0x2E19, 0) >= gets; }));
    // Stopping the only channel joins the thread, so the counts compared below can no longer
    // change.
    Cus3A_StopChannel(0);
    EXPECT_EQ(awb_before, g.awb_run.load());
    EXPECT_EQ(sent_before, board_simdev_isp_calls(0x2E0A, 1));
}

// A crude AE: scales the shutter so that the mean Y of the statistics goes
// to 120, sending change 1.
void crude_ae(void *, void *info_p, void *res_p) {
    const auto *info = static_cast<const Cus3AAeInfo *>(info_p);
    auto *res = static_cast<Cus3AAeResult *>(res_p);
    uint32_t cols, rows;
    // Columns and rows are 32-bit numbers at bytes 12 and 16 of a byte array; memcpy reads them
    // whatever their alignment.
    std::memcpy(&cols, info->au8FrameInfo + 12, 4);
    std::memcpy(&rows, info->au8FrameInfo + 16, 4);
    // 46080 is 128 x 90 blocks of 4 bytes, the largest grid. An empty or larger one is left
    // without a result and is not counted as a run; the empty one would also divide by zero below.
    if (cols == 0 || rows == 0 || cols * rows * 4 > 46080) return;
    uint64_t sum = 0;
    // Y is the last of the four bytes of a block.
    for (uint32_t i = 0; i < cols * rows; ++i) sum += info->pu8AeStats[i * 4 + 3];
    const uint64_t mean = sum / (cols * rows);
    uint64_t shutter = res->au32Word[2];
    // On entry the word holds the shutter to start from. A mean of 60 doubles it, say 10000 to
    // 20000; a mean of 0 counts as 1 to avoid dividing by zero, and the result stays within 100 to
    // 40000.
    shutter = std::max<uint64_t>(100, std::min<uint64_t>(40000, shutter * 120 / std::max<uint64_t>(mean, 1)));
    res->au32Word[1] = 1;
    res->au32Word[2] = static_cast<uint32_t>(shutter);
    g.ae_run++;
}

TEST_F(Cus3AThread, TestAeClosesALoopThroughTheBoard) {
    ASSERT_EQ(0, Cus3A_StartChannel(0, nullptr));
    Cus3AAlgoInterface ae = {nullptr, nullptr, nullptr, crude_ae, nullptr};
    ASSERT_EQ(0, Cus3A_RegisterInterfaces(0, &ae, nullptr, nullptr));
    uint32_t start[3];
    board_simdev_isp_exposure(start);
    for (int f = 0; f < 12; ++f) {
        // Each step waits until a new exposure has been sent, so the next frame is measured with
        // it and the loop does not correct the same error twice.
        const uint64_t sent = board_simdev_isp_calls(0x2E06, 1);
        ASSERT_TRUE(frames_until(1, [&] { return board_simdev_isp_calls(0x2E06, 1) > sent; })) << f;
    }
    uint32_t now[3];
    board_simdev_isp_exposure(now);
    // Only the first word, the shutter, is compared, being the one value crude_ae moves.
    EXPECT_NE(start[0], now[0]);
    // The statistics of the exposure now in force have a mean near 120.
    uint8_t stats[8 + 128 * 90 * 4];  // the 0x2E01 block; the grid is 32 x 32
    IspApiHeader h = {20, sizeof stats, 0x2E01, 0, 0};
    // An empty mask names no channel, so the frame does not ask the AE for another step that would
    // change the exposure about to be measured.
    board_simdev_isp_frame(0);
    Cus3A_StopChannel(0);
    ASSERT_EQ(0, MI_ISP_DispatchApiGet(&h, stats));
    uint64_t sum = 0;
    for (int i = 0; i < 32 * 32; ++i) sum += stats[8 + i * 4 + 3];
    // The grid is 32 x 32, so the sum is divided by 1024 blocks. Integer steps and the shutter
    // limits keep the mean from landing exactly on 120, hence the margin of 20.
    EXPECT_NEAR(static_cast<double>(sum / (32 * 32)), 120.0, 20.0);
}

}  // namespace
