// The module frame: lazy open, the request descriptor, the messages of a
// missing node, debug-level gating, start and stop hooks, the fatal check.
#include "mi_test_support.h"

#include <errno.h>
#include <unistd.h>

#include "mi_frame.h"
#include "mi_sys.h"

namespace {

using mi_test::BoardTest;

// Adds nothing to BoardTest. The tests lean on its root_ member, whose host() turns a board path
// into a host path and whose write() puts a file there.
class MiFrame : public BoardTest {};

TEST_F(MiFrame, FirstRequestOpensTheNodeOnceAndStopHookClosesIt) {
    // Closes a descriptor left open earlier, so the next line really has to open the node. The
    // result is ignored because the hook returns an error when nothing is open.
    _MI_SYS_ExitModule();
    int fd1 = _MI_SYS_GetDevFd();
    ASSERT_GE(fd1, 0);
    EXPECT_EQ(0, MI_SYS_Init());
    // The same number shows that the request reused the open descriptor and did not open the node
    // a second time.
    EXPECT_EQ(fd1, _MI_SYS_GetDevFd());
    EXPECT_EQ(0, _MI_SYS_ExitModule());
    // The stop hook sent the exit request before closing.
    board_simdev_record last;
    ASSERT_EQ(0, board_simdev_trace_get(board_simdev_trace_count() - 1, &last));
    EXPECT_EQ(0x01u, last.nr);
    // A request after the stop hook opens the node again.
    EXPECT_EQ(0, MI_SYS_Init());
    EXPECT_GE(_MI_SYS_GetDevFd(), 0);
}

TEST_F(MiFrame, DescriptorLengthEqualsTheCodesLength) {
    MI_ChnPort port = {E_MI_MODULE_ID_AI, 0, 0, 0};
    ASSERT_EQ(0, MI_SYS_SetChnOutputPortDepth(&port, 1, 8));
    board_simdev_record r;
    ASSERT_EQ(0, board_simdev_trace_get(board_simdev_trace_count() - 1, &r));
    // 0x40186915 reads as write direction (0x40), 0x18 = 24 bytes, type 0x69 = 'i' and number
    // 0x15.
    EXPECT_EQ(0x40186915ul, r.code);
    EXPECT_EQ(24u, r.len);
    EXPECT_EQ(24u, r.size);
}

TEST_F(MiFrame, MissingNodeGivesBothMessagesAndMinusOneThenRetries) {
    _MI_SYS_ExitModule();
    // The simulator knows the node as /dev/mi_sys, while the module's messages print /dev/mi/sys.
    // Scripting the printed path would not match this node.
    ASSERT_EQ(0, board_simdev_fault_open("/dev/mi_sys", ENOENT));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, MI_SYS_Init());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("[sys] failed to open /dev/mi/sys!(No such file or directory)\n"
              "[sys] failed to ioctl 0x80046900!(Bad file descriptor)\n",
              out);
    // The open failure is still scripted, so asking for the descriptor fails as well. It ends only
    // when the error is set back to 0 below.
    EXPECT_LT(_MI_SYS_GetDevFd(), 0);
    // The next request tries the open again.
    ASSERT_EQ(0, board_simdev_fault_open("/dev/mi_sys", 0));
    EXPECT_EQ(0, MI_SYS_Init());
}

TEST_F(MiFrame, StopHookWithoutNodeSaysSo) {
    testing::internal::CaptureStdout();
    // Nothing in this test opens the vif node first, so the hook has no descriptor to close.
    EXPECT_EQ(-1, _MI_VIF_ExitModule());
    EXPECT_EQ("[vif] failed to close /dev/mi/vif, fd is Invalid !\n", testing::internal::GetCapturedStdout());
}

TEST_F(MiFrame, StartHookWithoutNodeReturns31) {
    ASSERT_EQ(0, board_simdev_fault_open("/dev/mi_vif", ENOENT));
    testing::internal::CaptureStdout();
    // 31 is 0x1F, the low byte of 0xA009201F, returned bare here and not as -1 or a full result
    // code.
    EXPECT_EQ(31, _MI_VIF_InitModule(nullptr));
    EXPECT_EQ("[vif] failed to open /dev/mi/vif!(No such file or directory)\n",
              testing::internal::GetCapturedStdout());
    // Open failures are scripted per node, so the system module still starts.
    EXPECT_EQ(0, _MI_SYS_InitModule(nullptr));
}

TEST_F(MiFrame, DebugLevelGatesErrorWarningAndInformationLines) {
    // Errors print from level 1, warnings from 2, information at 5 but not at 4. The content -1
    // acts like a large level, and text without a number acts like 0.
    struct Row {
        const char *file;  // nullptr: no file
        bool err, wrn, info;
    } rows[] = {
        {nullptr, false, false, false}, {"0\n", false, false, false}, {"1\n", true, false, false},
        {"2\n", true, true, false},     {"4", true, true, false},      {"5\n", true, true, true},
        {"9", true, true, true},        {"-1\n", true, true, true},   {"abc", false, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.file ? r.file : "(none)");
        std::string path = root_.host("/proc/mi_modules/mi_ai/debug_level");
        // Removes the previous row's file, or a row with nullptr would see the old level.
        unlink(path.c_str());
        // Nothing is reset between rows, so the expectations hold only if printing reads the level
        // from the file again.
        if (r.file) root_.write("/proc/mi_modules/mi_ai/debug_level", r.file);
        testing::internal::CaptureStdout();
        MI_ERR_PRINT("ai", "e%d\n", 1);
        MI_WRN_PRINT("ai", "w\n");
        MI_INFO_PRINT("ai", "i\n");
        std::string out = testing::internal::GetCapturedStdout();
        // Captured output is no terminal: plain lines, no colour escapes.
        EXPECT_EQ(std::string::npos, out.find('\033'));
        EXPECT_EQ(r.err, out.find("[MI ERR ]: ") != std::string::npos);
        EXPECT_EQ(r.wrn, out.find("[MI WRN ]: ") != std::string::npos);
        EXPECT_EQ(r.info, out.find("[MI INFO]:") != std::string::npos);
        if (r.err) {
            EXPECT_NE(std::string::npos, out.find("e1\n"));
            // The error line names the calling function, which is TestBody inside a gtest body.
            EXPECT_NE(std::string::npos, out.find("]: TestBody["));
        }
    }
    // Another module's level does not gate the audio input.
    root_.write("/proc/mi_modules/mi_sys/debug_level", "5");
    // The last row left its file behind. Without it the level must be 0, whatever mi_sys holds.
    unlink(root_.host("/proc/mi_modules/mi_ai/debug_level").c_str());
    EXPECT_EQ(0u, _MI_GetDebugLevel("ai"));
    EXPECT_EQ(5u, _MI_GetDebugLevel("sys"));
}

TEST_F(MiFrame, WaitReadableTakesDescriptorsAbove1024) {
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    // 1500 is past the 1024 descriptors an fd_set holds. The limit on open files must be above
    // 1500, or dup2 fails and the assertion ends the test.
    int high = dup2(pipefd[0], 1500);
    ASSERT_EQ(1500, high);
    EXPECT_EQ(0, _MI_FrameWaitReadable(high, 0));
    ASSERT_EQ(1, write(pipefd[1], "x", 1));
    // The byte is already in the pipe, so 1000 is only an upper bound on the wait.
    EXPECT_EQ(1, _MI_FrameWaitReadable(high, 1000));
    EXPECT_EQ(-1, _MI_FrameWaitReadable(-1, 0));
    close(high);
    close(pipefd[0]);
    close(pipefd[1]);
}

TEST(MiFrameDeath, AudioInputAssertionPrintsAndStops) {
    // This style runs the test binary again for the child instead of continuing from a plain fork,
    // which matters once the process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A death test matches its pattern against standard error only, hence the dup2 that sends
    // standard output there.
    EXPECT_DEATH(
        {
            dup2(2, 1);  // the message goes to standard output
            MI_AI_ASSERT(1 == 2);
        },
        "ASSERT FAIL: mi_frame_test.cc TestBody [0-9]+");
}

}  // namespace
