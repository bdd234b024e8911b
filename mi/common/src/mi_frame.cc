// Media interface frame: lazily opened device nodes, the request pattern,
// debug levels and the start and stop hooks.
#include "mi_frame.h"

#include "board/board.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Connects the media modules to their kernel drivers and supplies their log helpers. A request
// runs from _MI_FrameIoctl through _MI_FrameGetDevFd, which opens the node if g_fd holds no
// descriptor yet, to board_ioctl. kModules and g_fd are both indexed by MI_FrameModule_e, so the
// rows must keep that enum's order, not the order of the module ids. The start and stop hooks are
// thin wrappers around the same open and close.
const std::array<MI_FrameModuleInfo, MI_FRAME_COUNT> kModules = {{
    {"venc", "/dev/mi_venc", "/dev/mi/venc", E_MI_MODULE_ID_VENC},
    {"rgn", "/dev/mi_rgn", "/dev/mi/rgn", E_MI_MODULE_ID_RGN},
    {"ai", "/dev/mi_ai", "/dev/mi/ai", E_MI_MODULE_ID_AI},
    {"ao", "/dev/mi_ao", "/dev/mi/ao", E_MI_MODULE_ID_AO},
    {"vif", "/dev/mi_vif", "/dev/mi/vif", E_MI_MODULE_ID_VIF},
    {"vpe", "/dev/mi_vpe", "/dev/mi/vpe", E_MI_MODULE_ID_VPE},
    {"sys", "/dev/mi_sys", "/dev/mi/sys", E_MI_MODULE_ID_SYS},
    {"sensor", "/dev/mi_sensor", "/dev/mi/sensor", E_MI_MODULE_ID_SENSOR},
}};

// One descriptor per module, -1 while the node is not open. The first
// requests of two threads would otherwise both open the node and one
// descriptor would leak, so the open is serialised; afterwards the
// descriptor is only read.
std::array<std::atomic<int>, MI_FRAME_COUNT> g_fd = {{{-1}, {-1}, {-1}, {-1}, {-1}, {-1}, {-1}, {-1}}};
// Held for both opening and closing, so g_fd changes only under it; reading a descriptor needs no
// lock.
std::mutex g_open_mu;

bool valid(MI_FrameModule_e m) { return m >= 0 && m < MI_FRAME_COUNT; }

}  // namespace

extern "C" const MI_FrameModuleInfo *_MI_FrameModule(MI_FrameModule_e m) {
    return valid(m) ? &kModules[m] : nullptr;
}

extern "C" int _MI_FrameGetDevFd(MI_FrameModule_e m) {
    if (!valid(m)) return -1;
    // The usual path takes no lock: this acquire load pairs with the release store made after a
    // successful open.
    int fd = g_fd[m].load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    std::lock_guard<std::mutex> lk(g_open_mu);
    // Another thread may have opened the node while this one waited for the lock, so the slot is
    // read again.
    fd = g_fd[m].load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    // Close-on-exec: the station runs shell tools, which must not inherit
    // the media nodes.
    fd = board_open(kModules[m].node, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        printf("[%s] failed to open %s!(%s)\n", kModules[m].tag, kModules[m].node_name, strerror(errno));
        return -1;
    }
    g_fd[m].store(fd, std::memory_order_release);
    return fd;
}

extern "C" int _MI_AI_GetDevFd(void) { return _MI_FrameGetDevFd(MI_FRAME_AI); }
extern "C" int _MI_AO_GetDevFd(void) { return _MI_FrameGetDevFd(MI_FRAME_AO); }
extern "C" int _MI_RGN_GetDevFd(void) { return _MI_FrameGetDevFd(MI_FRAME_RGN); }
extern "C" int _MI_SENSOR_GetDevFd(void) { return _MI_FrameGetDevFd(MI_FRAME_SENSOR); }
extern "C" int _MI_SYS_GetDevFd(void) { return _MI_FrameGetDevFd(MI_FRAME_SYS); }
extern "C" int _MI_VENC_GetDevFd(void) { return _MI_FrameGetDevFd(MI_FRAME_VENC); }
extern "C" int _MI_VIF_GetDevFd(void) { return _MI_FrameGetDevFd(MI_FRAME_VIF); }
extern "C" int _MI_VPE_GetDevFd(void) { return _MI_FrameGetDevFd(MI_FRAME_VPE); }

// The payload must be at least as long as the length held in the code, since that is the length
// the driver is told.
extern "C" int _MI_FrameIoctl(MI_FrameModule_e m, unsigned long code, void *payload) {
    if (!valid(m)) return -1;
    int fd = _MI_FrameGetDevFd(m);
    MI_IoctlDesc desc;
    // MI_IOC(MI_IOC_W, 3, 16) is 0x40106903, and the length read back from it is 16.
    desc.u32Len = MI_IOC_SIZE(code);
    desc.u32Reserved = 0;
    desc.u64Addr = static_cast<MI_U64>(reinterpret_cast<uintptr_t>(payload));
    // The request goes out even without a node: the system call then fails
    // and says so.
    int r = board_ioctl(fd, code, &desc);
    // Only -1 counts as a failed system call. Other answers, negative result codes among them, are
    // returned without a message.
    if (r == -1)
        printf("[%s] failed to ioctl 0x%08x!(%s)\n", kModules[m].tag, static_cast<unsigned>(code),
               strerror(errno));
    return r;
}

extern "C" int _MI_FrameCloseDev(MI_FrameModule_e m) {
    if (!valid(m)) return -1;
    // Keeps the close apart from an open in progress. Requests do not take this lock, so the
    // caller must see that none is running on the module.
    std::lock_guard<std::mutex> lk(g_open_mu);
    int fd = g_fd[m].load(std::memory_order_acquire);
    if (fd < 0) {
        printf("[%s] failed to close %s, fd is Invalid !\n", kModules[m].tag, kModules[m].node_name);
        return -1;
    }
    int r = board_close(fd);
    if (r == 0) {
        g_fd[m].store(-1, std::memory_order_release);
    } else {
        printf("[%s] failed to close %s!(%s)\n", kModules[m].tag, kModules[m].node_name, strerror(errno));
    }
    return r;
}

extern "C" int _MI_FrameWaitReadable(int fd, int timeout_ms) {
    // poll skips a negative descriptor and would just wait out the timeout, so it is refused here
    // with errno set.
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    // A signal interrupts poll with EINTR. The wait then starts over with the full timeout, so it
    // can last longer than timeout_ms in total.
    while ((r = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms)) < 0 && errno == EINTR) {
    }
    if (r <= 0) return r;
    // poll also returns for an error or a hang-up alone, which gives -1 here without setting
    // errno. If there is input as well, the result is 1.
    return (p.revents & POLLIN) ? 1 : -1;
}

extern "C" const char *_MI_LogColour(const char *escape) {
    // Tested once, on the first call; redirecting standard output later does not change the
    // answer.
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    return terminal ? escape : "";
}

// MI_PRINT_GATED calls this for every log line, so even a line that is not printed costs a file
// open. A missing file gives 0, which is below the lowest gate of 1.
extern "C" MI_U32 _MI_GetDebugLevel(const char *tag) {
    char path[256];
    snprintf(path, sizeof path, "/proc/mi_modules/mi_%s/debug_level", tag ? tag : "");
    FILE *f = board_fopen(path, "r");
    if (!f) return 0;
    int level = 0;
    if (fscanf(f, "%d", &level) != 1) level = 0;
    fclose(f);
    // A negative level turns into a large unsigned one: -1 becomes 0xFFFFFFFF and passes every
    // gate.
    return static_cast<MI_U32>(level);
}

namespace {

// 31 is E_MI_ERR_FAILED (0x1F) without the module and level bits. It is positive, so callers must
// test for non-zero, not for a negative value.
MI_S32 init_plain(MI_FrameModule_e m) { return _MI_FrameGetDevFd(m) < 0 ? 31 : 0; }

}  // namespace

// The start hooks ignore their argument. Starting a module whose node is already open returns 0
// and keeps the descriptor.
extern "C" MI_S32 _MI_AI_InitModule(void *) { return init_plain(MI_FRAME_AI); }
extern "C" MI_S32 _MI_AO_InitModule(void *) { return init_plain(MI_FRAME_AO); }
extern "C" MI_S32 _MI_SENSOR_InitModule(void *) { return init_plain(MI_FRAME_SENSOR); }
extern "C" MI_S32 _MI_VIF_InitModule(void *) { return init_plain(MI_FRAME_VIF); }
extern "C" MI_S32 _MI_VPE_InitModule(void *) { return init_plain(MI_FRAME_VPE); }

// A stop hook returns -1 when the node is not open, so a second stop in a row reports failure.
extern "C" MI_S32 _MI_AI_ExitModule(void) { return _MI_FrameCloseDev(MI_FRAME_AI); }
extern "C" MI_S32 _MI_AO_ExitModule(void) { return _MI_FrameCloseDev(MI_FRAME_AO); }
extern "C" MI_S32 _MI_SENSOR_ExitModule(void) { return _MI_FrameCloseDev(MI_FRAME_SENSOR); }
extern "C" MI_S32 _MI_VIF_ExitModule(void) { return _MI_FrameCloseDev(MI_FRAME_VIF); }
extern "C" MI_S32 _MI_VPE_ExitModule(void) { return _MI_FrameCloseDev(MI_FRAME_VPE); }

extern "C" void _MI_AI_AssertFail(const char *file, const char *func, int line) {
    // Keeps what follows the last slash: "src/a.cc" prints as "a.cc", and a name without a slash
    // is printed whole.
    const char *base = file ? std::strrchr(file, '/') : nullptr;
    printf("ASSERT FAIL: %s %s %d\n", base ? base + 1 : (file ? file : ""), func ? func : "", line);
    // abort need not flush stdio buffers, so without this the message could be lost when output
    // goes to a file or pipe.
    fflush(stdout);
    std::abort();
}
