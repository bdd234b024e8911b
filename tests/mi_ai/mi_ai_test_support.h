// Shared set-up of the audio-input tests: a fresh board root, the simulated
// devices on the manual clock, the audio input's records at their start and
// the host board's audio libraries found.
#ifndef MI_AI_TEST_SUPPORT_H
#define MI_AI_TEST_SUPPORT_H

#include "../mi/mi_test_support.h"
#include "board/board_simdev.h"
#include "mi_ai.h"
#include "mi_ai_test_hooks.h"
#include "mi_sys.h"
#include "station_vqe.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ai_test {

constexpr MI_S32 kIllegal = static_cast<MI_S32>(0xA0042003);
constexpr MI_S32 kNullPtr = static_cast<MI_S32>(0xA0042006);
constexpr MI_S32 kNotConfig = static_cast<MI_S32>(0xA0042007);
constexpr MI_S32 kNotPerm = static_cast<MI_S32>(0xA0042009);
constexpr MI_S32 kNoMem = static_cast<MI_S32>(0xA004200C);
constexpr MI_S32 kNoBuf = static_cast<MI_S32>(0xA004200D);
constexpr MI_S32 kBufEmpty = static_cast<MI_S32>(0xA004200E);
constexpr MI_S32 kNotReady = static_cast<MI_S32>(0xA0042010);
constexpr MI_S32 kBusy = static_cast<MI_S32>(0xA0042012);
constexpr MI_S32 kNotEnable = static_cast<MI_S32>(0xA0042017);

// The attribute the station gives device 0.
inline MI_AudioDevAttr app_attr() {
    MI_AudioDevAttr a{};
    a.u32SampleRate = 8000;
    a.u32FrmNum = 6;
    a.u32PtNumPerFrm = 320;
    a.u32ChnCnt = 1;
    a.u32Word10 = 1;
    return a;
}

// The station's voice-quality record.
inline MI_AI_VqeConfig app_vqe() { return station_vqe::record(); }

// Sets a fault in a host board library through its control symbol.
inline void lib_fault(const char *file, const char *entry, int nth) {
    std::string path = std::string(KOVA_BOARD_LIBDIR) + "/" + file;
    void *h = dlopen(path.c_str(), RTLD_NOW);
    ASSERT_NE(nullptr, h) << dlerror();
    auto set = reinterpret_cast<int (*)(const char *, int)>(dlsym(h, "KovaAudioLib_SetFault"));
    ASSERT_NE(nullptr, set);
    EXPECT_EQ(0, set(entry, nth));
    dlclose(h);
}

class AiTest : public mi_test::BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        _MI_AI_TestReset();
        setenv("KOVA_BOARD_LIBDIR", KOVA_BOARD_LIBDIR, 1);
        board_simdev_ai_set_source(BOARD_SIMDEV_AI_MIC, "tone:440:-20");
        board_simdev_ai_set_source(BOARD_SIMDEV_AI_FAR, "silence");
        board_simdev_ai_set_source(BOARD_SIMDEV_AI_ECHO, "");
        ASSERT_EQ(0, MI_SYS_Init());
    }
    void TearDown() override {
        _MI_AI_TestReset();
        unsetenv("KOVA_BOARD_LIBDIR");
        BoardTest::TearDown();
    }
    // Gates the audio input's log lines.
    void debug_level(int level) { root_.write("/proc/mi_modules/mi_ai/debug_level", std::to_string(level)); }
    // Device dev set up, enabled and channel chn enabled.
    void start(MI_U32 dev, const MI_AudioDevAttr &a, MI_U32 chn = 0) {
        ASSERT_EQ(0, MI_AI_SetPubAttr(dev, &a));
        ASSERT_EQ(0, MI_AI_Enable(dev));
        ASSERT_EQ(0, MI_AI_EnableChn(dev, chn));
    }
    // The last request of this number to the audio input in the trace.
    static board_simdev_record last(uint32_t nr) {
        board_simdev_record out{};
        for (size_t i = 0; i < board_simdev_trace_count(); ++i) {
            board_simdev_record r;
            if (board_simdev_trace_get(i, &r) == 0 && std::string(r.node) == "/dev/mi_ai" && r.nr == nr) out = r;
        }
        return out;
    }
    // Requests of a node and number since the trace was cleared.
    static int count_requests(const char *node, uint32_t nr) {
        int n = 0;
        for (size_t i = 0; i < board_simdev_trace_count(); ++i) {
            board_simdev_record r;
            if (board_simdev_trace_get(i, &r) == 0 && std::string(r.node) == node && r.nr == nr) ++n;
        }
        return n;
    }
};

using mi_test::stderr_of;
using mi_test::stdout_of;

}  // namespace ai_test

#endif
