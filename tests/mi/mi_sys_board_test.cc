// The system module against the simulated board: media memory and its
// mappings, poll descriptors on the manual clock, port buffers with depth,
// the bind graph, request checks, the trace and scripted faults.
#include "mi_test_support.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>

#include "board/board.h"
#include "mi_frame.h"
#include "mi_sys.h"
#include "mi_sys_payload.h"

namespace {

// System module results: 09 is the module byte and the last two digits are the error. They are
// cast because MI_S32 results with the top bit set are negative.
const MI_S32 kBadAddr = static_cast<MI_S32>(0xA0092011);
const MI_S32 kIllegal = static_cast<MI_S32>(0xA0092003);

// Uses BoardTest's state unchanged. Several tests compare absolute counts of mappings and blocks,
// so they need to start with none left over.
class MiSysBoard : public mi_test::BoardTest {};

TEST_F(MiSysBoard, MediaMemoryAliasesAcrossMappings) {
    ASSERT_EQ(0, MI_SYS_Init());
    MI_PHY phys = 0;
    // 3 * 4096 + 100 = 12388 bytes is deliberately no multiple of the page size, so the tail of a
    // partly used fourth page is covered too.
    ASSERT_EQ(0, MI_SYS_MMA_Alloc("mma_heap_name0#stats", 3 * 4096 + 100, &phys));
    EXPECT_GE(phys, board_simdev_phys_base());
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(0, MI_SYS_Mmap(phys, 3 * 4096 + 100, &a, 0));
    // Maps the same physical range again, this time with the cached flag set. The two addresses
    // must differ and yet show the same bytes.
    ASSERT_EQ(0, MI_SYS_Mmap(phys, 3 * 4096 + 100, &b, 1));
    ASSERT_NE(a, b);
    EXPECT_EQ(2u, board_simdev_mapping_count());
    auto *pa = static_cast<uint8_t *>(a);
    // Each byte is i * 7 cut to 8 bits, for example 997 * 7 = 6979, which leaves 67.
    for (size_t i = 0; i < 3 * 4096 + 100; ++i) pa[i] = static_cast<uint8_t>(i * 7);
    const auto *pb = static_cast<const uint8_t *>(b);
    const auto *board = static_cast<const uint8_t *>(board_simdev_phys_ptr(phys, 3 * 4096 + 100));
    ASSERT_NE(nullptr, board);
    // Steps of 997 do not line up with pages and give 13 samples, the last at 11964, in the final
    // partial page. Both the second mapping and the board's own view must show what was written
    // through the first.
    for (size_t i = 0; i < 3 * 4096 + 100; i += 997) {
        EXPECT_EQ(static_cast<uint8_t>(i * 7), pb[i]);
        EXPECT_EQ(static_cast<uint8_t>(i * 7), board[i]);
    }
    EXPECT_EQ(0, MI_SYS_FlushCache(b, 4096));
    EXPECT_EQ(0, MI_SYS_Munmap(a, 3 * 4096 + 100));
    // The second mapping has to survive the removal of the first, although both cover the same
    // physical block.
    EXPECT_EQ(0, MI_SYS_Munmap(b, 3 * 4096 + 100));
    EXPECT_EQ(0u, board_simdev_mapping_count());
    // Gone mappings are refused.
    EXPECT_EQ(kBadAddr, MI_SYS_Munmap(a, 4096));
    EXPECT_EQ(kBadAddr, MI_SYS_FlushCache(b, 16));
    EXPECT_EQ(0, MI_SYS_MMA_Free(phys));
    // The block went away with the first free, so a repeated free is an error and not a silent
    // success.
    EXPECT_EQ(kBadAddr, MI_SYS_MMA_Free(phys));
    // Outside the physical window nothing maps.
    void *c = nullptr;
    EXPECT_EQ(kBadAddr, MI_SYS_Mmap(0x1000, 4096, &c, 0));
}

TEST_F(MiSysBoard, AccessAfterUnmapFaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child leaves with status 0 when a setup step fails or when the last write goes through.
    // EXPECT_DEATH does not accept a normal exit with 0, so only a real crash passes. The pointer
    // is volatile so that the compiler keeps both writes.
    EXPECT_DEATH(
        {
            MI_PHY phys = 0;
            void *va = nullptr;
            if (MI_SYS_MMA_Alloc(nullptr, 4096, &phys) != 0 || MI_SYS_Mmap(phys, 4096, &va, 0) != 0) _exit(0);
            volatile uint8_t *p = static_cast<volatile uint8_t *>(va);
            p[10] = 1;
            if (MI_SYS_Munmap(va, 4096) != 0) _exit(0);
            p[10] = 2;  // no mapping any more
            _exit(0);
        },
        "");
}

TEST_F(MiSysBoard, AllocationsRefusedClearly) {
    MI_PHY phys = 0;
    EXPECT_EQ(kIllegal, MI_SYS_MMA_Alloc("x", 0, &phys));
    // More than the window holds.
    EXPECT_EQ(static_cast<MI_S32>(0xA009200C),
              MI_SYS_MMA_Alloc("x", static_cast<MI_U32>(board_simdev_phys_size() + 4096), &phys));
    MI_PHY p1 = 0, p2 = 0;
    // A private block and a plain one are held at the same time and must get different addresses.
    // Each is given back through the call that belongs to it.
    ASSERT_EQ(0, MI_SYS_PrivAlloc(0, 0, 0, nullptr, 100, &p1, 0));
    ASSERT_EQ(0, MI_SYS_MMA_Alloc(nullptr, 100, &p2));
    EXPECT_NE(p1, p2);
    EXPECT_EQ(0, MI_SYS_PrivFree(0, 0, 0, p1));
    EXPECT_EQ(0, MI_SYS_MMA_Free(p2));
    // Zero also shows that the two refused allocations above left no block behind.
    EXPECT_EQ(0u, board_simdev_block_count());
}

TEST_F(MiSysBoard, PollDescriptorReadableAfterTheClockAdvances) {
    // The same port in two forms: the simulator takes four raw words, the module a MI_ChnPort.
    // Both must name the same port, or the source below would feed a different one.
    const uint32_t key[4] = {E_MI_MODULE_ID_AI, 0, 0, 0};
    MI_ChnPort port = {E_MI_MODULE_ID_AI, 0, 0, 0};
    ASSERT_EQ(0, MI_SYS_SetChnOutputPortDepth(&port, 1, 8));
    MI_S32 fd = -1;
    ASSERT_EQ(0, MI_SYS_GetFd(&port, &fd));
    ASSERT_GE(fd, 0);
    // A second call gives the same descriptor.
    MI_S32 again = -1;
    ASSERT_EQ(0, MI_SYS_GetFd(&port, &again));
    EXPECT_EQ(fd, again);

    // Starts a source that makes a 1280-byte buffer every 40 ms of board time. On the manual clock
    // nothing appears until the test advances it.
    ASSERT_EQ(0, board_simdev_port_source(key, 40, 1280));
    EXPECT_EQ(0, _MI_FrameWaitReadable(fd, 0));
    // One millisecond short of the period: 39 leaves the descriptor unreadable, and the following
    // 1 completes the 40.
    ASSERT_EQ(0, board_simdev_advance_ms(39));
    EXPECT_EQ(0, _MI_FrameWaitReadable(fd, 0));
    ASSERT_EQ(0, board_simdev_advance_ms(1));
    EXPECT_EQ(1, _MI_FrameWaitReadable(fd, 0));
    // select() sees it too (the descriptor is small here).
    fd_set rd;
    FD_ZERO(&rd);
    // FD_SET is valid only for descriptors below FD_SETSIZE, which is why the wait function is
    // used elsewhere.
    FD_SET(fd, &rd);
    timeval tv{0, 0};
    EXPECT_EQ(1, select(fd + 1, &rd, nullptr, nullptr, &tv));

    MI_SYS_PortBufInfo info{};
    MI_U32 handle = 0;
    ASSERT_EQ(0, MI_SYS_GetOutputPortBuf(&port, &info, &handle));
    EXPECT_EQ(1280u, info.u32Len);
    EXPECT_EQ(0u, info.u32Seq);
    // The record carries the address as a 64-bit number, so it passes through uintptr_t before
    // becoming a pointer.
    const auto *data = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(info.u64DataAddr));
    // The source's bytes follow the sequence number: 0 in the first buffer, at both ends, and 1 in
    // the second one further down.
    EXPECT_EQ(0, data[0]);
    EXPECT_EQ(0, data[1279]);
    // Taken: not readable until the next buffer.
    EXPECT_EQ(0, _MI_FrameWaitReadable(fd, 0));
    MI_SYS_PortBufInfo none{};
    MI_U32 no_handle = 0;
    // The first buffer is still held through its handle, but nothing else is queued, so the call
    // reports an error instead of waiting.
    EXPECT_EQ(static_cast<MI_S32>(0xA009200E), MI_SYS_GetOutputPortBuf(&port, &none, &no_handle));
    ASSERT_EQ(0, MI_SYS_PutOutputPortBuf(handle));
    // A handle is used up by the first put, and returning it again is refused.
    EXPECT_EQ(kIllegal, MI_SYS_PutOutputPortBuf(handle));

    // 80 ms at a period of 40 makes two more buffers, with sequence numbers 1 and 2.
    ASSERT_EQ(0, board_simdev_advance_ms(80));
    EXPECT_EQ(2u, board_simdev_port_ready(key));
    ASSERT_EQ(0, MI_SYS_GetOutputPortBuf(&port, &info, &handle));
    EXPECT_EQ(1u, info.u32Seq);
    EXPECT_EQ(1, reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(info.u64DataAddr))[0]);
    ASSERT_EQ(0, MI_SYS_PutOutputPortBuf(handle));
    // Number 2 is still queued after number 1 was taken and returned, so the descriptor remains
    // readable.
    EXPECT_EQ(1, _MI_FrameWaitReadable(fd, 0));
    EXPECT_EQ(0, MI_SYS_CloseFd(fd));
}

TEST_F(MiSysBoard, FullPortDropsItsOldestBuffer) {
    const uint32_t key[4] = {E_MI_MODULE_ID_VIF, 0, 0, 0};
    MI_ChnPort port = {E_MI_MODULE_ID_VIF, 0, 0, 0};
    ASSERT_EQ(0, MI_SYS_SetChnOutputPortDepth(&port, 0, 2));
    // 9 matches neither expected depth, so the checks below prove that both values were written.
    MI_U32 user = 9, buf = 9;
    ASSERT_EQ(0, MI_SYS_GetChnOutputPortDepth(&port, &user, &buf));
    EXPECT_EQ(0u, user);
    EXPECT_EQ(2u, buf);
    uint32_t u = 0, b = 0;
    ASSERT_EQ(0, board_simdev_port_depth(key, &u, &b));
    EXPECT_EQ(2u, b);
    // Pushes one-byte buffers 0, 1 and 2 with the index as time stamp. With a depth of 2 the third
    // push still succeeds and pushes out number 0, leaving 1 and 2.
    for (uint8_t i = 0; i < 3; ++i) ASSERT_EQ(0, board_simdev_port_push(key, &i, 1, i));
    EXPECT_EQ(2u, board_simdev_port_ready(key));
    MI_SYS_PortBufInfo info{};
    MI_U32 h = 0;
    ASSERT_EQ(0, MI_SYS_GetOutputPortBuf(&port, &info, &h));
    EXPECT_EQ(1u, info.u32Seq);  // buffer 0 was lost
    EXPECT_EQ(1u, info.u64Pts);
    ASSERT_EQ(0, MI_SYS_PutOutputPortBuf(h));
}

TEST_F(MiSysBoard, BindGraph) {
    MI_ChnPort vif = {E_MI_MODULE_ID_VIF, 0, 0, 0}, vpe = {E_MI_MODULE_ID_VPE, 0, 0, 0};
    // 42 stands for a module that does not exist, to be refused as a source below.
    MI_ChnPort venc = {E_MI_MODULE_ID_VENC, 0, 1, 0}, bad = {42, 0, 0, 0};
    ASSERT_EQ(0, MI_SYS_BindChnPortEx(&vif, &vpe, 25, 25, 4, 0));
    ASSERT_EQ(0, MI_SYS_BindChnPortEx(&vpe, &venc, 25, 15, 1, 0));
    MI_ChnPort src{};
    ASSERT_EQ(0, MI_SYS_GetBindSource(&venc, &src));
    EXPECT_EQ(E_MI_MODULE_ID_VPE, src.eModId);
    uint32_t dst_key[4] = {E_MI_MODULE_ID_VPE, 0, 0, 0}, got[4] = {}, type = 0, param = 9;
    // Reads the graph from the simulator's side. The 4 and 0 given as the last two bind arguments
    // come back as type and param.
    ASSERT_EQ(0, board_simdev_bind_source(dst_key, got, &type, &param));
    EXPECT_EQ(static_cast<uint32_t>(E_MI_MODULE_ID_VIF), got[0]);
    EXPECT_EQ(4u, type);
    EXPECT_EQ(0u, param);
    // One source per input port; the same bind again is fine.
    EXPECT_EQ(0, MI_SYS_BindChnPortEx(&vif, &vpe, 25, 25, 4, 0));
    // The input of vpe already has vif as its source, so a different source is refused and the old
    // bind stays.
    EXPECT_EQ(static_cast<MI_S32>(0xA0092012), MI_SYS_BindChnPortEx(&venc, &vpe, 25, 25, 4, 0));
    EXPECT_EQ(kIllegal, MI_SYS_BindChnPortEx(&bad, &vpe, 25, 25, 4, 0));
    ASSERT_EQ(0, MI_SYS_UnbindChnPort(&vif, &vpe));
    EXPECT_EQ(kIllegal, MI_SYS_UnbindChnPort(&vif, &vpe));
    EXPECT_EQ(kIllegal, MI_SYS_GetBindSource(&vpe, &src));
    // After the unbind the simulator finds no source either. The two null outputs are accepted.
    EXPECT_EQ(-1, board_simdev_bind_source(dst_key, got, nullptr, nullptr));
}

TEST_F(MiSysBoard, RequestsCheckedAgainstTheCatalogue) {
    // The requests go straight to board_ioctl on this descriptor, since the module's own functions
    // would only build matching codes and lengths.
    int fd = _MI_SYS_GetDevFd();
    ASSERT_GE(fd, 0);
    uint32_t payload[6] = {};
    MI_IoctlDesc desc = {24, 0, reinterpret_cast<uintptr_t>(payload)};
    // Code and descriptor length vary separately. A known number with a wrong shape gives EINVAL,
    // while an unknown number or type gives ENOTTY.
    struct Row {
        unsigned long code;
        uint32_t desc_len;
        int err;
    } rows[] = {
        {MI_IOC(MI_IOC_W, 0x15, 24), 20, EINVAL},  // descriptor length differs
        {MI_IOC(MI_IOC_W, 0x15, 24), 1000, EINVAL}, // longer than the payload: not read
        {MI_IOC(MI_IOC_RW, 0x15, 24), 24, EINVAL}, // wrong direction
        {MI_IOC(MI_IOC_W, 0x15, 20), 20, EINVAL},  // wrong length
        {MI_IOC(MI_IOC_W, 0x21, 24), 24, ENOTTY},  // no such request
        {_IOW('x', 0x15, char[24]), 24, ENOTTY},   // not this driver's type
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.code);
        // Only the length changes from row to row; the address keeps pointing at the 24-byte
        // payload.
        desc.u32Len = r.desc_len;
        // Cleared so that a value left by the previous row cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(-1, board_ioctl(fd, r.code, &desc));
        EXPECT_EQ(r.err, errno);
    }
    // The code is valid here, so the missing descriptor is what fails, with EFAULT.
    EXPECT_EQ(-1, board_ioctl(fd, MI_SYS_IOC_SET_PORT_DEPTH, nullptr));
    EXPECT_EQ(EFAULT, errno);
    // A request nothing sends: layout accepted, meaning not simulated.
    EXPECT_EQ(static_cast<MI_S32>(0xA0092008), MI_SYS_Request26(1, 2, 3, 4));
}

TEST_F(MiSysBoard, TraceAndScriptedFaults) {
    std::string trace = root_.dir() + "/trace.log";
    ASSERT_EQ(0, board_simdev_trace_file(trace.c_str()));
    // Drops earlier records so that the request below is record 0 and the count is exactly 1.
    board_simdev_trace_clear();
    ASSERT_EQ(0, MI_SYS_Init());
    ASSERT_EQ(1u, board_simdev_trace_count());
    board_simdev_record r;
    ASSERT_EQ(0, board_simdev_trace_get(0, &r));
    EXPECT_STREQ("/dev/mi_sys", r.node);
    EXPECT_EQ(0u, r.nr);
    // 2 is the read direction, shown as R in the text line below, followed by the size 4.
    EXPECT_EQ(2u, r.dir);
    EXPECT_EQ(4u, r.size);
    // Read while tracing is still on, so the line must have reached the file by the time the
    // request returns.
    std::ifstream f(trace);
    std::string line;
    ASSERT_TRUE(std::getline(f, line));
    EXPECT_EQ("/dev/mi_sys nr=0x00 R4 code=0x80046900 result=0x00000000", line);
    board_simdev_trace_file(nullptr);

    MI_ChnPort port = {E_MI_MODULE_ID_VPE, 0, 0, 0};
    // The 2 picks the second matching request: the three calls below give 0, 0xA0092012 and 0.
    ASSERT_EQ(0, board_simdev_fault_request("/dev/mi_sys", 0x15, 2, static_cast<int>(0xA0092012), 0));
    EXPECT_EQ(0, MI_SYS_SetChnOutputPortDepth(&port, 0, 5));
    EXPECT_EQ(static_cast<MI_S32>(0xA0092012), MI_SYS_SetChnOutputPortDepth(&port, 0, 5));
    EXPECT_EQ(0, MI_SYS_SetChnOutputPortDepth(&port, 0, 5));
    // A failing system call: the frame's message and -1.
    ASSERT_EQ(0, board_simdev_fault_request("/dev/mi_sys", 0x00, 1, -1, EIO));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, MI_SYS_Init());
    EXPECT_EQ("[sys] failed to ioctl 0x80046900!(Input/output error)\n", testing::internal::GetCapturedStdout());
}

TEST_F(MiSysBoard, RawPictureFiles) {
    root_.write("/mnt/sdcard/in.yuv", "0123456789");
    FILE *fp = open_yuv_file("/mnt/sdcard/in.yuv", 0);
    ASSERT_NE(nullptr, fp);
    char buf[4] = {};
    ASSERT_EQ(4u, fread(buf, 1, 4, fp));
    EXPECT_EQ(0, is_in_yuv_file_end(fp));
    ASSERT_EQ(1u, fread(buf, 1, 1, fp));
    EXPECT_EQ('4', buf[0]);  // the position was kept
    // Five of the ten bytes are left. The two reads may run in either order, but their sum is 5
    // both ways, and the contents are not checked.
    ASSERT_EQ(5u, fread(buf, 1, 4, fp) + fread(buf, 1, 1, fp));
    // The last read stopped exactly at the end without trying to go past it, so the stream's
    // end-of-file flag is not set yet. The check has to work from the position.
    EXPECT_EQ(1, is_in_yuv_file_end(fp));
    rewind_yuv_file(fp);
    ASSERT_EQ(1u, fread(buf, 1, 1, fp));
    EXPECT_EQ('0', buf[0]);
    close_yuv_file(fp);
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, open_yuv_file("/mnt/sdcard/none/x.yuv", 0));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("open_yuv_file:"));
}

}  // namespace

namespace {

TEST(MiSysBoardClock, RealClockProducesAsTimePasses) {
    // This test does not use the fixture, so it brings its own root and puts the simulator's state
    // back itself.
    kova_test::TempBoardRoot root;
    unsetenv("KOVA_SIMDEV_CLOCK");
    board_simdev_reset();
    ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_REAL));
    EXPECT_EQ(-1, board_simdev_advance_ms(10));  // only on the manual clock
    MI_ChnPort port = {E_MI_MODULE_ID_AI, 1, 0, 0};
    const uint32_t key[4] = {E_MI_MODULE_ID_AI, 1, 0, 0};
    MI_S32 fd = -1;
    ASSERT_EQ(0, MI_SYS_GetFd(&port, &fd));
    ASSERT_EQ(0, board_simdev_port_source(key, 5, 64));
    // The board thread makes a buffer within a few periods.
    EXPECT_EQ(1, _MI_FrameWaitReadable(fd, 5000));
    // A period of 0 stops the source before its descriptor is closed.
    ASSERT_EQ(0, board_simdev_port_source(key, 0, 0));
    EXPECT_EQ(0, MI_SYS_CloseFd(fd));
    // Returns to the manual clock for tests that run later in this process.
    board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL);
    board_simdev_reset();
}

TEST(MiSysBoardEnv, FaultsAndClockFromTheEnvironment) {
    kova_test::TempBoardRoot root;
    // Entries are separated by semicolons: node, request number, which occurrence, result, and an
    // errno for a failing call. Occurrence 1 hits the first bind only, while 0 hits each Init.
    setenv("KOVA_SIMDEV_FAULTS", "/dev/mi_sys:0x03:1:0xA0092009;/dev/mi_sys:0x00:0:-1:5", 1);
    setenv("KOVA_SIMDEV_CLOCK", "manual", 1);
    // The reset is what takes in the environment, so both variables must be set before it.
    board_simdev_reset();
    // Advancing works only on the manual clock, so success proves that the setting was read.
    EXPECT_EQ(0, board_simdev_advance_ms(1));
    MI_ChnPort a = {E_MI_MODULE_ID_VIF, 0, 0, 0}, b = {E_MI_MODULE_ID_VPE, 0, 0, 0};
    EXPECT_EQ(static_cast<MI_S32>(0xA0092009), MI_SYS_BindChnPortEx(&a, &b, 25, 25, 4, 0));
    EXPECT_EQ(0, MI_SYS_BindChnPortEx(&a, &b, 25, 25, 4, 0));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, MI_SYS_Init());
    EXPECT_EQ(-1, MI_SYS_Init());
    testing::internal::GetCapturedStdout();
    unsetenv("KOVA_SIMDEV_FAULTS");
    unsetenv("KOVA_SIMDEV_CLOCK");
    // With the variables gone, this reset drops the scripted failures, as the Init below confirms.
    // Resetting before unsetenv would load them again.
    board_simdev_reset();
    EXPECT_EQ(0, MI_SYS_Init());
}

}  // namespace
