// The host board's simulated encoders alone on a busy machine.
//
// This measures the encoders, not the station: a station whose encoders
// keep up can still deliver fewer pictures to a viewer (the ISP, the
// overlay, audio, the recording and the transport share the core). The
// whole station as a phone's live view meets it is station_bench.py
// beside this program.
//
// The station's three encoder channels (1280 x 720 and 640 x 360 H.264,
// 1024 x 600 JPEG, 25 pictures a second each) run on the simulated devices'
// real-time clock; one thread per channel fetches every frame, and the two
// video channels' frames are appended to the ring buffer as the station's
// encoder threads do. Beside them the benchmark starts N busy processes
// (each spins on one core; ended by their pid) and counts, over a window,
// the pictures a second that reach the ring, the frames lost (gaps in the
// encoder's sequence numbers) and the slowest open of a device node made
// meanwhile (a request that waits for the devices' shared lock).
//
//   host_board_bench [--seconds S] [--busy N[,N...]]
//
// The default busy counts are 0 and one less than the cores. Each row
// says whether the encoders alone keep up with 24 pictures a second on
// each video channel ("keep up" or "behind"); the station's own target is
// station_bench.py's. Prints a table; status 0 when every row was
// measured, 1 when the encoders alone fall behind.
#include "board/board_simdev.h"
#include "kova_ring_buffer.h"
#include "mi_venc.h"
#include "ring_buffer_test_hooks.h"
#include "test_spawn.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFps = 25;
constexpr double kTargetFps = 24.0;
constexpr int kWarmupMs = 2000;

struct ChannelSetup {
    const char *name;
    uint32_t codec, w, h;
    bool to_ring;
};

// The station's rows: main and sub stream into the ring, the still channel
// fetched and dropped.
const ChannelSetup kChannels[] = {
    {"1280x720 H.264", MI_VENC_CODEC_H264, 1280, 720, true},
    {"640x360 H.264", MI_VENC_CODEC_H264, 640, 360, true},
    {"1024x600 JPEG", MI_VENC_CODEC_JPEG, 1024, 600, false},
};
constexpr uint32_t kChannelCount = sizeof kChannels / sizeof kChannels[0];

MI_VENC_ChnAttr attr_of(const ChannelSetup &c) {
    MI_VENC_ChnAttr a{};
    uint32_t *w = a.au32Word;
    w[MI_VENC_ATTR_CODEC] = c.codec;
    if (c.codec == MI_VENC_CODEC_JPEG) {
        w[MI_VENC_ATTR_JPEG_MAX_WIDTH] = w[MI_VENC_ATTR_JPEG_PIC_WIDTH] = c.w;
        w[MI_VENC_ATTR_JPEG_MAX_HEIGHT] = w[MI_VENC_ATTR_JPEG_PIC_HEIGHT] = c.h;
        w[MI_VENC_ATTR_JPEG_BUF_SIZE] = 512 * 1024;
        w[MI_VENC_ATTR_JPEG_BY_FRAME] = 1;
        w[MI_VENC_ATTR_RC_MODE] = MI_VENC_RC_JPEG_FIXQP;
        w[MI_VENC_ATTR_RC_JPEG_FPS_NUM] = kFps;
        w[MI_VENC_ATTR_RC_JPEG_FPS_DEN] = 1;
        w[MI_VENC_ATTR_RC_JPEG_QUALITY] = 80;
        return a;
    }
    w[MI_VENC_ATTR_MAX_WIDTH] = w[MI_VENC_ATTR_PIC_WIDTH] = c.w;
    w[MI_VENC_ATTR_MAX_HEIGHT] = w[MI_VENC_ATTR_PIC_HEIGHT] = c.h;
    w[MI_VENC_ATTR_BY_FRAME] = 1;
    w[MI_VENC_ATTR_AFTER_PIC_HEIGHT] = 2;
    w[MI_VENC_ATTR_RC_MODE] = MI_VENC_RC_H264_VBR;
    w[MI_VENC_ATTR_RC_GOP] = kFps;
    w[MI_VENC_ATTR_RC_FPS_NUM] = kFps;
    w[MI_VENC_ATTR_RC_FPS_DEN] = 1;
    w[MI_VENC_ATTR_RC_BIT_RATE] = c.w >= 1280 ? 2048 : 512;
    return a;
}

struct Counts {
    std::atomic<uint64_t> frames{0}, lost{0};
};

// Fetches channel c's frames until stop; counts those in the window.
void fetch(uint32_t c, const std::atomic<bool> &stop, const std::atomic<bool> &counting, Counts &n) {
    const int fd = MI_VENC_GetFd(c);
    std::vector<uint8_t> au;
    int64_t last_seq = -1;
    uint64_t index = 0;
    while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        MI_VENC_ChnStat st{};
        if (MI_VENC_QueryChnStat(c, &st) != MI_SUCCESS ||
            st.au32Word[MI_VENC_STAT_PACKS_READY] == 0)
            continue;
        MI_VENC_Pack packs[16] = {};
        MI_VENC_Stream s{};
        s.pstPack = packs;
        s.u32PackCount = std::min<MI_U32>(st.au32Word[MI_VENC_STAT_PACKS_READY], 16);
        if (MI_VENC_GetStream(c, &s, 40) != MI_SUCCESS) continue;
        au.clear();
        for (MI_U32 k = 0; k < s.u32PackCount; ++k) au.insert(au.end(), packs[k].pu8Addr, packs[k].pu8Addr + packs[k].u32Len);
        const int64_t seq = static_cast<int64_t>(s.u32Seq);
        const bool key = kChannels[c].codec == MI_VENC_CODEC_JPEG || packs[0].u32DataType == 5;
        if (kChannels[c].to_ring)
            kova_ipc_ring_buffer_append_data(c, au.data(), static_cast<uint32_t>(au.size()), key ? 1 : 0, index++);
        MI_VENC_ReleaseStream(c, &s);
        if (counting.load()) {
            n.frames++;
            if (last_seq >= 0 && seq > last_seq + 1) n.lost += static_cast<uint64_t>(seq - last_seq - 1);
        }
        last_seq = seq;
    }
}

// Busy processes: shells that spin until they are ended, started with
// posix_spawn (no fork of this process, whose threads keep running).
std::vector<pid_t> start_busy(int n) {
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        const kova_test::Spawned sp = kova_test::spawn_piped({"/bin/sh", "-c", "while :; do :; done"}, false, "/dev/null");
        if (sp.in >= 0) close(sp.in);
        if (sp.pid > 0) pids.push_back(sp.pid);
    }
    return pids;
}

void end_busy(const std::vector<pid_t> &pids) {
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
}

struct Row {
    int busy = 0;
    double seconds = 0;
    double fps[kChannelCount] = {};
    uint64_t lost[kChannelCount] = {};
    double worst_open_ms = 0;
    bool ok = false;
};

Row measure(int busy, int seconds) {
    Row row;
    row.busy = busy;
    board_simdev_reset();
    board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_REAL);
    ring_buffer_test_reset();
    for (uint32_t c = 0; c < kChannelCount; ++c) {
        if (kChannels[c].to_ring) kova_ipc_ring_buffer_init(c, c == 0 ? 2048 : 512, kFps, 10, nullptr);
        MI_VENC_ChnAttr a = attr_of(kChannels[c]);
        if (MI_VENC_CreateChn(c, &a) != MI_SUCCESS ||
            MI_VENC_StartRecvFrames(c) != MI_SUCCESS) {
            std::fprintf(stderr, "host_board_bench: channel %u does not start\n", c);
            return row;
        }
    }
    // The busy processes first: forked before the fetch threads exist.
    std::vector<pid_t> pids = start_busy(busy);
    std::atomic<bool> stop{false}, counting{false};
    Counts counts[kChannelCount];
    std::vector<std::thread> threads;
    for (uint32_t c = 0; c < kChannelCount; ++c)
        threads.emplace_back([&, c] { fetch(c, stop, counting, counts[c]); });
    std::atomic<double> worst_ms{0};
    std::thread opener([&] {
        while (!stop.load()) {
            const auto t0 = Clock::now();
            const int fd = board_simdev_open("/dev/mi_sys", 0);
            int r = 0;
            if (fd >= 0) board_simdev_close(fd, &r);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (counting.load() && ms > worst_ms.load()) worst_ms.store(ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(kWarmupMs));
    counting.store(true);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    counting.store(false);
    row.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    stop.store(true);
    for (std::thread &t : threads) t.join();
    opener.join();
    end_busy(pids);
    for (uint32_t c = 0; c < kChannelCount; ++c) {
        row.fps[c] = static_cast<double>(counts[c].frames.load()) / row.seconds;
        row.lost[c] = counts[c].lost.load();
        MI_VENC_StopRecvFrames(c);
        MI_VENC_DestroyChn(c);
    }
    row.worst_open_ms = worst_ms.load();
    row.ok = true;
    ring_buffer_test_reset();
    return row;
}

}  // namespace

int main(int argc, char **argv) {
    int seconds = 10;
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> levels = {0, cores - 1};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--busy" && i + 1 < argc) {
            levels.clear();
            std::string list = argv[++i];
            for (size_t at = 0; at <= list.size();) {
                size_t comma = list.find(',', at);
                if (comma == std::string::npos) comma = list.size();
                levels.push_back(std::max(0, std::atoi(list.substr(at, comma - at).c_str())));
                at = comma + 1;
            }
        } else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--busy N[,N...]]\n", argv[0]);
            return 2;
        }
    }
    double load[3] = {};
    if (getloadavg(load, 3) > 0) std::printf("cores %d, load average before: %.1f\n", cores, load[0]);
    std::printf("the simulated encoders alone (the whole station: bench/host_board/station_bench.py)\n");
    std::printf("%5s %7s", "busy", "seconds");
    for (const ChannelSetup &c : kChannels) std::printf(" %16s fps lost", c.name);
    std::printf(" %13s %9s\n", "worst open ms", "encoders");
    int status = 0;
    for (int busy : levels) {
        const Row r = measure(busy, seconds);
        if (!r.ok) return 1;
        bool pass = true;
        std::printf("%5d %7.1f", r.busy, r.seconds);
        for (uint32_t c = 0; c < kChannelCount; ++c) {
            std::printf(" %20.1f %4llu", r.fps[c], static_cast<unsigned long long>(r.lost[c]));
            if (kChannels[c].to_ring && r.fps[c] < kTargetFps) pass = false;
        }
        std::printf(" %13.1f %9s\n", r.worst_open_ms, pass ? "keep up" : "behind");
        std::fflush(stdout);
        if (!pass) status = 1;
    }
    return status;
}
