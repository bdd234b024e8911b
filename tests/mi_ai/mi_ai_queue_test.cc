// The audio input's byte queue against a std::deque model, and the dump
// files' switches.
#include "mi_ai_test_support.h"

#include <sys/stat.h>

#include <deque>
#include <random>
#include <vector>

namespace {

using namespace ai_test;

// Walks a 10-byte queue round its end. With the first byte at place 0, 7 in and 5 out leave 2
// bytes at 5 and 6; the next 8 go to 7 to 9 and then 0 to 4, filling the queue exactly, and the
// draw of 10 has to wrap the same way.
TEST(AiQueue, Edges) {
    MI_AI_Queue q;
    EXPECT_EQ(kIllegal, _MI_AI_QueueInit(&q, 0));
    ASSERT_EQ(0, _MI_AI_QueueInit(&q, 10));
    const uint8_t a[7] = {1, 2, 3, 4, 5, 6, 7};
    const uint8_t b[8] = {10, 11, 12, 13, 14, 15, 16, 17};
    uint8_t out[10] = {};
    ASSERT_EQ(0, _MI_AI_QueueInsert(&q, a, 7));
    ASSERT_EQ(0, _MI_AI_QueueDraw(&q, out, 5));
    ASSERT_EQ(0, _MI_AI_QueueInsert(&q, b, 8));
    ASSERT_EQ(0, _MI_AI_QueueDraw(&q, out, 10));
    const uint8_t want[10] = {6, 7, 10, 11, 12, 13, 14, 15, 16, 17};
    EXPECT_EQ(0, std::memcmp(want, out, 10));
    ASSERT_EQ(0, _MI_AI_QueueInsert(&q, a, 5));
    // Inserting is all or nothing: 5 + 6 is one more than 10, so no byte is taken and the fill
    // stays at 5.
    EXPECT_EQ(kNoBuf, _MI_AI_QueueInsert(&q, a, 6));
    EXPECT_EQ(5, q.s32Fill);
    ASSERT_EQ(0, _MI_AI_QueueClear(&q));
    EXPECT_EQ(kBufEmpty, _MI_AI_QueueDraw(&q, out, 3));
    EXPECT_EQ(0, _MI_AI_QueueDeinit(&q));
    EXPECT_EQ(nullptr, q.pu8Data);
    // An allocation failure is the caller's NOMEM.
    _MI_AI_TestFailAllocAt(1);
    EXPECT_EQ(kNoMem, _MI_AI_QueueInit(&q, 16));
    EXPECT_EQ(nullptr, q.pu8Data);
}

TEST(AiQueue, MatchesADequeModel) {
    // A fixed seed repeats the same operations on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(1234);
    for (int round = 0; round < 50; ++round) {
        // Small capacities make 400 operations wrap many times; 1 is included as the tightest
        // case.
        MI_S32 cap = std::uniform_int_distribution<MI_S32>(1, 97)(rng);
        MI_AI_Queue q;
        ASSERT_EQ(0, _MI_AI_QueueInit(&q, cap));
        std::deque<uint8_t> model;
        // Bytes are numbered in sequence. At most 97 are queued, fewer than the 256 values, so no
        // two queued bytes are equal and a misplaced one shows.
        uint8_t next = 0;
        for (int op = 0; op < 400; ++op) {
            // Covers 0 bytes and sizes up to 3 over the capacity, which must fail even on an empty
            // queue.
            MI_S32 n = std::uniform_int_distribution<MI_S32>(0, cap + 3)(rng);
            if (rng() & 1) {
                std::vector<uint8_t> in(static_cast<size_t>(n));
                for (uint8_t &v : in) v = next++;
                in.reserve(1);  // a valid pointer also for 0 bytes
                uint8_t none = 0;
                MI_S32 r = _MI_AI_QueueInsert(&q, n ? in.data() : &none, n);
                // An exact fit is not refused; only going past the capacity is.
                if (static_cast<size_t>(n) + model.size() > static_cast<size_t>(cap)) {
                    ASSERT_EQ(kNoBuf, r);
                    // Takes the numbers of the refused bytes back, so that the sequence in the
                    // model has no gap. The cast wraps: 2 - 5 becomes 253.
                    next = static_cast<uint8_t>(next - n);
                } else {
                    ASSERT_EQ(0, r);
                    model.insert(model.end(), in.begin(), in.end());
                }
            } else {
                // One byte more than asked for, so the last 0xEE shows whether the draw wrote too
                // far.
                std::vector<uint8_t> out(static_cast<size_t>(n) + 1, 0xEE);
                MI_S32 r = _MI_AI_QueueDraw(&q, out.data(), n);
                if (static_cast<size_t>(n) > model.size()) {
                    // The model is left alone here, so the checks after the operation prove that a
                    // refused draw took nothing.
                    ASSERT_EQ(kBufEmpty, r);
                } else {
                    ASSERT_EQ(0, r);
                    for (MI_S32 i = 0; i < n; ++i) {
                        ASSERT_EQ(model.front(), out[static_cast<size_t>(i)]);
                        model.pop_front();
                    }
                    ASSERT_EQ(0xEE, out[static_cast<size_t>(n)]) << "nothing past the size";
                }
            }
            ASSERT_EQ(static_cast<MI_S32>(model.size()), q.s32Fill);
            // Read and write meet both when the queue is empty and when it is full (read 4, fill
            // 10, capacity 10 gives write 4), so only the fill tells the two apart.
            ASSERT_EQ((q.s32Read + q.s32Fill) % cap, q.s32Write);
        }
        _MI_AI_QueueDeinit(&q);
    }
}

class AiDump : public AiTest {
protected:
    // Environment variables belong to the process and would switch dumping on in later tests.
    void TearDown() override {
        unsetenv("MI_AI_DUMP_PCM_ENABLE");
        unsetenv("MI_AI_DUMP_PATH");
        AiTest::TearDown();
    }
    // The library is given "/dump"; the test looks at the same directory through root_.host.
    std::string src_file() const { return root_.host("/dump/MI_AI_Dev0Chn0_8K_Src.pcm"); }
};

struct DumpCase {
    const char *enable;  // nullptr: unset
    const char *path;    // nullptr: unset
    bool file;
};

TEST_F(AiDump, Switches) {
    const DumpCase cases[] = {
        {"1", "/dump", true}, {"2", "/dump", false}, {nullptr, "/dump", false},
        {"1", nullptr, false}, {"1", "", false},      {"x", "/dump", false},
    };
    debug_level(1);
    for (const DumpCase &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.enable ? c.enable : "unset") << " " << (c.path ? c.path : "unset"));
        _MI_AI_TestReset();
        ASSERT_EQ(0, MI_SYS_Init());
        // The first case leaves a file behind, which would make the later cases seem to have
        // written one.
        std::filesystem::remove_all(root_.host("/dump"));
        std::filesystem::create_directories(root_.host("/dump"));
        if (c.enable) setenv("MI_AI_DUMP_PCM_ENABLE", c.enable, 1); else unsetenv("MI_AI_DUMP_PCM_ENABLE");
        if (c.path) setenv("MI_AI_DUMP_PATH", c.path, 1); else unsetenv("MI_AI_DUMP_PATH");
        std::string out = stdout_of([&] { start(0, app_attr()); });
        // A fatal failure inside start ends only that function, so it has to be asked for here to
        // end the test.
        ASSERT_FALSE(HasFatalFailure()) << out;
        // The hint is due only when dumping is on and the path is unset or empty; the null test
        // must come before the dereference.
        if (c.enable && std::string(c.enable) == "1" && (!c.path || !*c.path)) {
            EXPECT_NE(std::string::npos, out.find("Env variable \"MI_AI_DUMP_PATH\" has not set!!!")) << out;
        }
        std::vector<uint8_t> mic;
        for (int i = 0; i < 3; ++i) {
            board_simdev_advance_ms(40);
            MI_AudioFrame f{};
            ASSERT_EQ(0, MI_AI_GetFrame(0, 0, &f, nullptr, 0));
            auto *m = static_cast<uint8_t *>(f.apVirAddr[0]);
            // Copied before ReleaseFrame, after which the frame's memory is no longer the
            // caller's.
            mic.insert(mic.end(), m, m + f.u32Len);
            ASSERT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, nullptr));
        }
        ASSERT_EQ(0, MI_AI_DisableChn(0, 0));
        ASSERT_EQ(0, MI_AI_Disable(0));
        struct stat st;
        bool exists = ::stat(src_file().c_str(), &st) == 0;
        EXPECT_EQ(c.file, exists);
        if (!c.file || !exists) continue;
        // Every frame's microphone bytes, in order.
        std::string data = root_.read("/dump/MI_AI_Dev0Chn0_8K_Src.pcm");
        ASSERT_EQ(mic.size(), data.size());
        EXPECT_EQ(0, std::memcmp(mic.data(), data.data(), mic.size()));
        // The slot is empty after the disable: a writer writes nothing.
        uint8_t x[4] = {1, 2, 3, 4};
        _MI_AI_DumpWrite(MI_AI_DF_SRC, 0, x, sizeof x);
        EXPECT_FALSE(_MI_AI_DumpIsOpen(MI_AI_DF_SRC, 0));
        EXPECT_EQ(data.size(), root_.read("/dump/MI_AI_Dev0Chn0_8K_Src.pcm").size());
    }
}

TEST_F(AiDump, FileThatCannotBeOpenedOnlySuppressesTheDump) {
    debug_level(1);
    setenv("MI_AI_DUMP_PCM_ENABLE", "1", 1);
    setenv("MI_AI_DUMP_PATH", "/no/such/dir", 1);
    std::string out = stdout_of([&] { start(0, app_attr()); });
    EXPECT_NE(std::string::npos, out.find("Open dump file failed! Dev[0] Chn[0] Path[/no/such/dir] Src")) << out;
    EXPECT_FALSE(_MI_AI_DumpIsOpen(MI_AI_DF_SRC, 0));
    // The channel closes normally although it has no dump file.
    EXPECT_EQ(0, MI_AI_DisableChn(0, 0));
    // Kinds outside the table are refused.
    ASSERT_EQ(0, MI_AI_EnableChn(0, 0));
    // The channel was enabled again first, so the kind is the only thing wrong in these two calls.
    EXPECT_EQ(kIllegal, _MI_AI_OpenDumpFile(0, 0, 10, 8000, 8000));
    EXPECT_EQ(kIllegal, _MI_AI_CloseDumpFile(0, 0, -1));
}

}  // namespace
