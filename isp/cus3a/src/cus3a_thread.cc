// The 3A thread "3A_Proc": waits for frame events and serves each signalled
// channel's AE, AWB and AF steps.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "board/board.h"
#include "cus3a_internal.h"
#include "cus3a_test_hooks.h"
#include <kova/byte_order.h>

using kova::load_le32;

// Records exchanged with the driver keep their byte sizes.
static_assert(sizeof(Cus3AAeInitParam) == ISP_CUS3A_SENSOR_INFO_SIZE, "AE init record");
static_assert(sizeof(Cus3AAeResult) == ISP_CUS3A_AE_RESULT_SIZE, "AE result");
static_assert(sizeof(Cus3AAwbResult) == ISP_CUS3A_AWB_RESULT_SIZE, "AWB result");
static_assert(sizeof(IspApiHeader) == 20, "ISP API header");
static_assert(offsetof(Cus3AChInfo, bAfEnable) == 2, "enabled bytes lead the channel entry");

namespace cus3a {
namespace {

constexpr int32_t kWaitMs = 500;
constexpr int kRtPriority = 95;
// A lost event node is opened again after 50 ms, then after twice the last
// wait each time it fails, at most every 5 s: a node that stays away costs
// one open per 5 s.
constexpr int32_t kReopenFirstMs = 50;
constexpr int32_t kReopenMaxMs = 5000;

// Changed only by the channel hooks, which the video set-up calls from one
// thread; the lock below keeps the test views honest too.
std::mutex g_ctl_mu;
int32_t gCus3AThreadRefCnt = 0;
std::atomic<bool> gCus3AThreadExit{false};
// A 3A thread still running at process exit is stopped and joined rather
// than abandoned (a joinable std::thread would end the process).
struct Cus3AThreadHandle {
    std::thread t;
    ~Cus3AThreadHandle() {
        gCus3AThreadExit.store(true);
        if (t.joinable()) t.join();
    }
};
Cus3AThreadHandle gCus3AThread;
std::atomic<uint64_t> g_loops{0};
std::atomic<void (*)(uint32_t)> g_probe{nullptr};
std::atomic<bool> g_have_cpu_clock{false};
clockid_t g_cpu_clock;
std::atomic<uint64_t> g_reopens{0};
std::atomic<int32_t> g_reopen_wait_ms{0};

void ProcAE(uint32_t chn) {
    Cus3AChInfo &c = gCus3AChInfo[chn];
    if (!c.bAeInitialised) {
        if (c.stAe.init) {
            std::vector<uint8_t> info(ISP_CUS3A_SENSOR_INFO_SIZE, 0);
            int32_t r = MI_ISP_CUS3A_GetSensorInfo(chn, info.data());
            if (r != 0) {
                // Read again at the next AE step.
                printf("[%s] Sensor have NOT been initialized!sret = %d\n", "_DoAeInit", r);
            } else {
                Cus3AAeInitParam p;
                std::memcpy(p.au32Word, info.data(), sizeof p.au32Word);
                p.au32Word[0] = ISP_CUS3A_SENSOR_INFO_SIZE;
                p.au32Word[9] = 0;
                (void)c.stAe.init(c.stAe.pdata, &p);
                c.bAeInitialised = 1;
            }
        } else {
            c.bAeInitialised = 1;
        }
    }
    if (!c.bAeEnable || !c.stAe.run) return;
    std::vector<uint8_t> stats(ISP_CUS3A_AE_STATS_SIZE, 0), h0(ISP_CUS3A_HISTOGRAM_SIZE, 0),
        h1(ISP_CUS3A_HISTOGRAM_SIZE, 0), extra(ISP_CUS3A_AE_EXTRA_SIZE, 0);
    if (MI_ISP_CUS3A_GetAeStats(chn, stats.data()) != 0) {
        printf("%s,%d error!\n", "Cus3A_ProcAE", 663);
        return;
    }
    if (MI_ISP_CUS3A_GetHistogram0(chn, h0.data()) != 0) {
        printf("%s,%d error!\n", "Cus3A_ProcAE", 671);
        return;
    }
    if (MI_ISP_CUS3A_GetHistogram1(chn, h1.data()) != 0) std::fill(h1.begin(), h1.end(), 0);
    if (MI_ISP_CUS3A_GetAeExtraStats(chn, extra.data()) != 0) std::fill(extra.begin(), extra.end(), 0);
    Cus3AAeInfo info;
    std::memset(&info, 0, sizeof info);
    if (MI_ISP_CUS3A_GetAeFrameInfo(chn, info.au8FrameInfo) != 0) {
        printf("%s,%d error!\n", "Cus3A_ProcAE", 711);
        return;
    }
    const uint32_t fi_size = ISP_CUS3A_AE_FRAME_INFO_SIZE;
    std::memcpy(info.au8FrameInfo, &fi_size, 4);
    info.u32Size = ISP_CUS3A_AE_FRAME_INFO_SIZE;
    info.pu8Hist0 = h0.data();
    info.pu8Hist1 = h1.data();
    info.pu8AeStats = stats.data() + 8;
    info.pu8Extra = extra.data();
    Cus3AAeResult res;
    std::memset(&res, 0, sizeof res);
    res.au32Word[0] = ISP_CUS3A_AE_RESULT_SIZE;
    for (int i = 0; i < 6; ++i) res.au32Word[2 + i] = load_le32(info.au8FrameInfo + 24 + 4 * i);
    res.au32Word[9] = load_le32(info.au8FrameInfo + 48);
    res.au32Word[11] = load_le32(info.au8FrameInfo + 53);
    c.stAe.run(c.stAe.pdata, &info, &res);
    res.au32Word[0] = ISP_CUS3A_AE_RESULT_SIZE;
    if (MI_ISP_CUS3A_SetAeResult(chn, &res) != 0) printf("%s,%d error!\n", "Cus3A_ProcAE", 788);
}

void ProcAWB(uint32_t chn) {
    Cus3AChInfo &c = gCus3AChInfo[chn];
    std::vector<uint8_t> stats(ISP_CUS3A_AWB_STATS_SIZE, 0);
    if (MI_ISP_CUS3A_GetAwbStats(chn, stats.data()) != 0) {
        printf("%s,%d error!\n", "Cus3A_ProcAWB", 823);
        return;
    }
    Cus3AAwbInfo info;
    std::memset(&info, 0, sizeof info);
    if (MI_ISP_CUS3A_GetAwbInfo(chn, info.au8Info) != 0) {
        printf("%s,%d error!\n", "Cus3A_ProcAWB", 833);
        return;
    }
    const uint32_t size = ISP_CUS3A_AWB_INFO_SIZE;
    std::memcpy(info.au8Info, &size, 4);
    info.u32Size = ISP_CUS3A_AWB_INFO_SIZE;
    info.pu8AwbStats = stats.data() + 8;
    std::vector<uint8_t> stats2;
    if (info.au8Info[28] != 0) {
        stats2.assign(ISP_CUS3A_AWB_STATS_SIZE, 0);
        if (MI_ISP_CUS3A_GetAwbStats2(chn, stats2.data()) != 0) {
            printf("%s,%d error!\n", "Cus3A_ProcAWB", 857);
            return;
        }
        // The second block has the same layout as the first, head included.
        info.pu8AwbStats2 = stats2.data() + 8;
    }
    Cus3AAwbResult res;
    std::memset(&res, 0, sizeof res);
    res.au32Word[0] = ISP_CUS3A_AWB_RESULT_SIZE;
    for (int i = 0; i < 3; ++i) res.au32Word[2 + i] = load_le32(info.au8Info + 12 + 4 * i);
    c.stAwb.run(c.stAwb.pdata, &info, &res);
    res.au32Word[0] = ISP_CUS3A_AWB_RESULT_SIZE;
    if (MI_ISP_CUS3A_SetAwbResult(chn, &res) != 0) printf("%s,%d error!\n", "Cus3A_ProcAWB", 890);
}

void ProcAF(uint32_t chn) {
    Cus3AChInfo &c = gCus3AChInfo[chn];
    std::vector<uint8_t> block(4 + ISP_CUS3A_AF_STATS_SIZE, 0);
    if (MI_ISP_CUS3A_GetAfStats(chn, block.data() + 4) != 0) {
        printf("%s,%d error!\n", "Cus3A_ProcAF", 918);
        return;
    }
    uint8_t result[256] = {};
    c.stAf.run(c.stAf.pdata, block.data(), result);
}

void serve(uint32_t mask) {
    for (uint32_t chn = 0; chn < CUS3A_MAX_CHANNELS; ++chn) {
        if (gCus3AThreadExit.load()) return;
        std::unique_lock<std::mutex> lk(gCus3AMutexLock);
        if (!(mask & (1u << chn))) continue;
        Cus3AChInfo &c = gCus3AChInfo[chn];
        if (c.bAeEnable && !gCus3AThreadExit.load()) ProcAE(chn);
        lk.unlock();
        lk.lock();
        if (c.bAwbEnable && !gCus3AThreadExit.load() && c.stAwb.run) ProcAWB(chn);
        lk.unlock();
        lk.lock();
        if (c.bAfEnable && !gCus3AThreadExit.load() && c.stAf.run) ProcAF(chn);
        lk.unlock();
        if (auto probe = g_probe.load()) probe(chn);
    }
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One event node and, while it is closed, when it is opened again.
struct EventNode {
    const char *path;
    int fd = -1;
    int32_t wait_ms = kReopenFirstMs;  // the wait before the next open
    int64_t due_ms = 0;                // the next open, while fd < 0
    int64_t opened_ms = 0;
};

// Opens a closed node whose time has come. Each open doubles the next wait,
// so that a node that fails or hangs up again at once is not opened in a
// tight loop.
void reopen_if_due(EventNode &n, bool first) {
    if (n.fd >= 0 || now_ms() < n.due_ms) return;
    n.fd = board_open(n.path, O_RDWR);
    if (first && n.fd < 0) printf("[%s] Open fail!fd = %d (%s)\n", "Cus3AOpenIspFrameSync", n.fd, n.path);
    if (!first) {
        g_reopens.fetch_add(1);
        printf("[%s] %s opened again: fd = %d\n", "Cus3A_ProcRoutine", n.path, n.fd);
    }
    if (n.fd >= 0) {
        n.opened_ms = now_ms();
        g_reopen_wait_ms.store(0);
    } else {
        n.due_ms = now_ms() + n.wait_ms;
        g_reopen_wait_ms.store(n.wait_ms);
    }
    n.wait_ms = std::min(n.wait_ms * 2, kReopenMaxMs);
}

// A node the wait closed (hung up, failed) is opened again after a wait;
// one that had served for a while starts again from the shortest wait.
void schedule_reopen(EventNode &n, int fd_before) {
    if (fd_before < 0 || n.fd >= 0) return;
    if (now_ms() - n.opened_ms > kReopenMaxMs) n.wait_ms = kReopenFirstMs;
    n.due_ms = now_ms() + n.wait_ms;
}

// The wait for events: its time-out, or less when a closed node is due.
int32_t wait_budget(const EventNode *nodes, size_t count) {
    int64_t budget = kWaitMs;
    for (size_t i = 0; i < count; ++i)
        if (nodes[i].fd < 0) budget = std::min<int64_t>(budget, std::max<int64_t>(nodes[i].due_ms - now_ms(), 0));
    return static_cast<int32_t>(budget);
}

void ProcRoutine() {
    pthread_setname_np(pthread_self(), "3A_Proc");
    if (pthread_getcpuclockid(pthread_self(), &g_cpu_clock) == 0) g_have_cpu_clock.store(true);
    const char *no_rt = getenv("KOVA_3A_NO_RT");
    if (!(no_rt && *no_rt == '1') && board_thread_set_rr(kRtPriority) != 0)
        printf("3A_Proc: real-time priority %d refused (%s), normal scheduling\n", kRtPriority, strerror(errno));
    // A node that is closed is never readable: the thread waits out its
    // time-outs with no channel bits until the node opens again.
    EventNode nodes[2] = {{"/dev/isp_fe"}, {"/dev/ispmid_cusapi"}};
    for (EventNode &n : nodes) reopen_if_due(n, true);
    bool first = true;
    while (!gCus3AThreadExit.load()) {
        const int before[2] = {nodes[0].fd, nodes[1].fd};
        uint32_t mask = Cus3A_WaitFrameEvent(&nodes[0].fd, &nodes[1].fd, wait_budget(nodes, 2));
        for (int i = 0; i < 2; ++i) {
            schedule_reopen(nodes[i], before[i]);
            reopen_if_due(nodes[i], false);
        }
        if (mask && first) {
            first = false;
            printf("[Cus3A_ProcRoutine] first frame event, channels 0x%x\n", mask);
            fflush(stdout);
        }
        serve(mask);
        g_loops.fetch_add(1);
    }
    (void)Cus3ACloseIspFrameSync(&nodes[0].fd, &nodes[1].fd);
    g_have_cpu_clock.store(false);
}

void drop(int *fd) {
    if (*fd >= 0) board_close(*fd);
    *fd = -1;
}

}  // namespace
}  // namespace cus3a

using namespace cus3a;

extern "C" uint32_t Cus3A_WaitFrameEvent(int *fe, int *api, int32_t timeout_ms) {
    if (!fe || !api) return 0;
    const int64_t deadline = now_ms() + (timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        const int64_t left = deadline - now_ms();
        if (left < 0) return 0;
        struct pollfd p[2] = {{*fe, POLLIN, 0}, {*api, POLLIN, 0}};
        // Descriptors of -1 are ignored by poll: with both nodes gone this
        // just waits out the time-out.
        int n = ::poll(p, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 1) return 0;
        // A node that hung up or failed would make poll return at once for
        // ever: it is closed and the time-out waited out.
        bool lost = false;
        for (int i = 0; i < 2; ++i)
            if (p[i].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                printf("[%s] %s lost (revents 0x%x), closed\n", "Cus3A_WaitFrameEvent",
                       i == 0 ? "/dev/isp_fe" : "/dev/ispmid_cusapi", p[i].revents);
                drop(i == 0 ? fe : api);
                lost = true;
            }
        uint32_t mask = 0;
        if (*fe >= 0 && (p[0].revents & POLLIN)) {
            uint32_t m = 0;
            // A short or failed read names no channel.
            if (::read(*fe, &m, sizeof m) == static_cast<ssize_t>(sizeof m)) mask = m;
        }
        if (*api >= 0 && (p[1].revents & POLLIN)) {
            uint32_t w = 0;
            if (::read(*api, &w, sizeof w) == static_cast<ssize_t>(sizeof w)) (void)!::write(*api, &w, sizeof w);
        }
        if (lost && !mask) continue;
        return mask;
    }
}

extern "C" int32_t Cus3AOpenIspFrameSync(int *fe, int *api) {
    if (!fe || !api) return -1;
    *fe = board_open("/dev/isp_fe", O_RDWR);
    if (*fe < 0) {
        printf("[%s] Open fail!fd0 = %d\n", "Cus3AOpenIspFrameSync", *fe);
        *api = -1;
        return -1;
    }
    *api = board_open("/dev/ispmid_cusapi", O_RDWR);
    if (*api < 0) {
        printf("[%s] Open fail!fd1 = %d\n", "Cus3AOpenIspFrameSync", *api);
        return -1;
    }
    return 0;
}

extern "C" int32_t Cus3ACloseIspFrameSync(int *fe, int *api) {
    if (fe) drop(fe);
    if (api) drop(api);
    return 0;
}

extern "C" int32_t Cus3A_StartProcThread(void) {
    printf("CUS3A ver : %s\n", CUS3A_BANNER);
    fflush(stdout);
    std::lock_guard<std::mutex> ctl(g_ctl_mu);
    if (gCus3AThreadRefCnt++ > 0) return 0;
    {
        std::lock_guard<std::mutex> lk(gCus3AMutexLock);
        std::memset(gCus3AChInfo, 0, sizeof gCus3AChInfo);
    }
    gCus3AThreadExit.store(false);
    try {
        gCus3AThread.t = std::thread(ProcRoutine);
    } catch (const std::system_error &e) {
        --gCus3AThreadRefCnt;
        printf("Failed to create Cus3A thread. err=%d", e.code().value());
        return e.code().value() ? e.code().value() : -1;
    }
    return 0;
}

extern "C" void Cus3A_StopProcThread(void) {
    std::lock_guard<std::mutex> ctl(g_ctl_mu);
    if (gCus3AThreadRefCnt < 1) return;
    if (--gCus3AThreadRefCnt > 0) return;
    gCus3AThreadExit.store(true);
    if (gCus3AThread.t.joinable()) gCus3AThread.t.join();
    std::lock_guard<std::mutex> lk(gCus3AMutexLock);
    std::memset(gCus3AChInfo, 0, sizeof gCus3AChInfo);
}

extern "C" int32_t Cus3A_TestRefCount(void) {
    std::lock_guard<std::mutex> ctl(g_ctl_mu);
    return gCus3AThreadRefCnt;
}
extern "C" int32_t Cus3A_TestThreadAlive(void) {
    std::lock_guard<std::mutex> ctl(g_ctl_mu);
    return gCus3AThread.t.joinable() ? 1 : 0;
}
extern "C" uint64_t Cus3A_TestLoopCount(void) { return g_loops.load(); }
extern "C" uint64_t Cus3A_TestThreadCpuNs(void) {
    if (!g_have_cpu_clock.load()) return 0;
    struct timespec ts;
    if (clock_gettime(g_cpu_clock, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
extern "C" void Cus3A_TestSetChannelProbe(void (*fn)(uint32_t)) { g_probe.store(fn); }
extern "C" void Cus3A_TestRequestExit(void) { gCus3AThreadExit.store(true); }
extern "C" uint64_t Cus3A_TestReopens(void) { return g_reopens.load(); }
extern "C" int32_t Cus3A_TestReopenWaitMs(void) { return g_reopen_wait_ms.load(); }
