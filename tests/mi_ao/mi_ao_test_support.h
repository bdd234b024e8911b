// Shared set-up of the audio-output tests: a fresh board root, the simulated
// devices on the manual clock, the audio output's records at their start,
// the host board's audio libraries, and a board clock whose sleeps return
// at once (counted, and optionally moving the simulated devices on).
#ifndef MI_AO_TEST_SUPPORT_H
#define MI_AO_TEST_SUPPORT_H

#include "../mi/mi_test_support.h"
#include "board/board.h"
#include "board/board_simdev.h"
#include "mi_ao.h"
#include "mi_ao_test_hooks.h"
#include "mi_sys.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ao_test {

constexpr MI_S32 kIllegal = static_cast<MI_S32>(0xA0052003);
constexpr MI_S32 kNullPtr = static_cast<MI_S32>(0xA0052006);
constexpr MI_S32 kNotConfig = static_cast<MI_S32>(0xA0052007);
constexpr MI_S32 kNotSupport = static_cast<MI_S32>(0xA0052008);
constexpr MI_S32 kNotPerm = static_cast<MI_S32>(0xA0052009);
constexpr MI_S32 kNoMem = static_cast<MI_S32>(0xA005200C);
constexpr MI_S32 kNoBuf = static_cast<MI_S32>(0xA005200D);
constexpr MI_S32 kBufEmpty = static_cast<MI_S32>(0xA005200E);
constexpr MI_S32 kBusy = static_cast<MI_S32>(0xA0052012);
constexpr MI_S32 kNotEnable = static_cast<MI_S32>(0xA0052017);
constexpr MI_S32 kAlgo = static_cast<MI_S32>(0xA0052120);

// The attribute the station gives output device 0.
inline MI_AudioDevAttr app_attr(MI_U32 rate = 8000, MI_U32 channels = 1) {
    MI_AudioDevAttr a{};
    a.u32SampleRate = rate;
    a.u32PtNumPerFrm = 320;
    a.u32ChnCnt = channels;
    a.u32Word10 = 1;
    return a;
}

// A board clock for the tests: monotonic and wall time stand still except
// through sleeps, which return at once, count themselves and, when asked,
// move the simulated devices on by as much.
class SleepClock {
public:
    explicit SleepClock(bool drive_board) : drive_(drive_board) {
        ops_.monotonic_ns = [](void *c) { return static_cast<SleepClock *>(c)->mono_.load(); };
        ops_.wall_ns = [](void *c) { return static_cast<SleepClock *>(c)->wall_.load(); };
        ops_.sleep_ns = [](void *c, uint64_t ns) { static_cast<SleepClock *>(c)->sleep(ns); };
        ops_.ctx = this;
        board_set_clock(&ops_);
    }
    ~SleepClock() { board_set_clock(nullptr); }
    int sleeps() const { return sleeps_.load(); }
    uint64_t slept_ms() const { return slept_ns_.load() / 1000000u; }
    void advance_ms(uint64_t ms) { mono_ += ms * 1000000u, wall_ += ms * 1000000u; }
    void set_wall_s(uint64_t s) { wall_ = s * 1000000000u; }

private:
    void sleep(uint64_t ns) {
        ++sleeps_;
        slept_ns_ += ns;
        mono_ += ns;
        wall_ += ns;
        if (drive_) board_simdev_advance_ms(static_cast<uint32_t>(ns / 1000000u));
    }
    bool drive_;
    std::atomic<uint64_t> mono_{1000000000ull};
    std::atomic<uint64_t> wall_{1700000000ull * 1000000000ull};
    std::atomic<int> sleeps_{0};
    std::atomic<uint64_t> slept_ns_{0};
    board_clock_ops ops_{};
};

class AoTest : public mi_test::BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        _MI_AO_TestReset();
        setenv("KOVA_BOARD_LIBDIR", KOVA_BOARD_LIBDIR, 1);
        ASSERT_EQ(0, MI_SYS_Init());
    }
    void TearDown() override {
        _MI_AO_TestReset();
        unsetenv("KOVA_BOARD_LIBDIR");
        BoardTest::TearDown();
    }
    void debug_level(int level) { root_.write("/proc/mi_modules/mi_ao/debug_level", std::to_string(level)); }
    void start(MI_U32 dev, const MI_AudioDevAttr &a, MI_U32 chn = 0) {
        ASSERT_EQ(0, MI_AO_SetPubAttr(dev, &a));
        ASSERT_EQ(0, MI_AO_Enable(dev));
        ASSERT_EQ(0, MI_AO_EnableChn(dev, chn));
    }
    static std::vector<board_simdev_record> requests(uint32_t nr) {
        std::vector<board_simdev_record> out;
        for (size_t i = 0; i < board_simdev_trace_count(); ++i) {
            board_simdev_record r;
            if (board_simdev_trace_get(i, &r) == 0 && std::string(r.node) == "/dev/mi_ao" && r.nr == nr)
                out.push_back(r);
        }
        return out;
    }
    static int count(uint32_t nr) { return static_cast<int>(requests(nr).size()); }
    static MI_S32 send(const void *data, MI_U32 len, MI_S32 timeout, MI_U32 dev = 0, MI_U32 chn = 0) {
        MI_AudioFrame f{};
        f.apVirAddr[0] = const_cast<void *>(data);
        f.u32Len = len;
        return MI_AO_SendFrame(dev, chn, &f, timeout);
    }
    static MI_AO_ChnState state(MI_U32 dev = 0, MI_U32 chn = 0) {
        MI_AO_ChnState s{};
        EXPECT_EQ(0, MI_AO_QueryChnStat(dev, chn, &s));
        return s;
    }
    // The samples of the WAV file channel chn of device dev writes (all
    // channels interleaved).
    static std::vector<int16_t> speaker(MI_U32 dev = 0, MI_U32 chn = 0) {
        char path[4096];
        if (board_simdev_ao_speaker_path(dev, chn, path, sizeof path) != 0) return {};
        std::ifstream f(path, std::ios::binary);
        std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (b.size() < 44) return {};
        std::vector<int16_t> s((b.size() - 44) / 2);
        std::memcpy(s.data(), b.data() + 44, s.size() * 2);
        return s;
    }
};

using mi_test::stdout_of;

}  // namespace ao_test

#endif
