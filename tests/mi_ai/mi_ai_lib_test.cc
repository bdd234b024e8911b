// The loader of the audio algorithm libraries: every library of the host
// board loads whole, an absent one leaves its table empty, one lacking a
// symbol is dropped with that symbol named.
#include "mi_ai_test_support.h"
#include "mi_audio_lib.h"

#include <dlfcn.h>

#include <cmath>

#include <vector>

namespace {

using namespace ai_test;

// Adds nothing to AiTest; its own name only groups the loader tests that run on that set-up. The
// AiLibContract tests further down use plain TEST, because they open a library with dlopen and
// call its entry points without the loader or a device.
class AiLib : public AiTest {};

// A table big enough for any library, filled with a pattern first.
struct AnyTable {
    // A library with n symbols fills n + 1 entries, and one more is checked as a guard, so a
    // library may have at most 14 symbols before this has to grow.
    void *slot[16];
};

// The bound is inclusive: n is the symbol count, and the table has one entry more than that.
bool all_null(const AnyTable &t, unsigned n) {
    for (unsigned i = 0; i <= n; ++i)
        if (t.slot[i]) return false;
    return true;
}

TEST_F(AiLib, EveryLibraryLoadsWhole) {
    for (int id = 0; id < MI_AUDIO_LIB_COUNT; ++id) {
        auto lib = static_cast<MI_AudioLibId_e>(id);
        SCOPED_TRACE(_MI_AudioLibFileName(lib));
        AnyTable t{};
        // The last argument is the name the loader puts into its log line, which is why " loader:
        // success" is looked for next.
        std::string err = stderr_of([&] { EXPECT_EQ(1, _MI_AudioLibOpen(lib, &t, "loader")); });
        EXPECT_NE(std::string::npos, err.find(" loader: success")) << err;
        unsigned n = _MI_AudioLibSymbolCount(lib);
        for (unsigned i = 0; i <= n; ++i) EXPECT_NE(nullptr, t.slot[i]) << i;
        // This works because t starts zeroed. With 10 symbols, entries 0 to 10 are filled and
        // entry 11 must still be null.
        EXPECT_EQ(nullptr, t.slot[n + 1]) << "nothing written past the table";
        _MI_AudioLibClose(lib, &t);
        EXPECT_TRUE(all_null(t, n));
    }
}

TEST_F(AiLib, EnableLoadsAllEightAndDisableUnloads) {
    std::string err = stderr_of([&] { start(0, app_attr()); });
    // The space before and the colon after each name make the search match the whole name, not
    // part of a longer one.
    for (const char *f : {"_MI_AI_OpenAecLib", "_MI_AI_OpenVqeLib", "_MI_AI_OpenSrcLib", "_MI_AI_OpenG711Lib",
                          "_MI_AI_OpenG726Lib", "_MI_AI_OpenAedLib", "_MI_AI_OpenSslLib", "_MI_AI_OpenBfLib"})
        EXPECT_NE(std::string::npos, err.find(std::string(" ") + f + ": success")) << f << "\n" << err;
    ASSERT_EQ(0, MI_AI_DisableChn(0, 0));
    ASSERT_EQ(0, MI_AI_Disable(0));
}

TEST_F(AiLib, AbsentLibrariesLeaveTheDeviceWorking) {
    // Has to come before start, as the libraries are loaded in there; the messages captured around
    // it show that.
    setenv("KOVA_BOARD_LIBDIR", "/nonexistent", 1);
    std::string err = stderr_of([&] { start(0, app_attr()); });
    for (int id = 0; id < MI_AUDIO_LIB_COUNT; ++id) {
        std::string file = _MI_AudioLibFileName(static_cast<MI_AudioLibId_e>(id));
        EXPECT_NE(std::string::npos, err.find(": Can not load " + file + "!")) << file << "\n" << err;
    }
    board_simdev_advance_ms(40);
    MI_AudioFrame f{};
    EXPECT_EQ(0, MI_AI_GetFrame(0, 0, &f, nullptr, 0));
    EXPECT_EQ(0, MI_AI_ReleaseFrame(0, 0, &f, nullptr));
}

TEST_F(AiLib, MissingSymbolDropsTheLibrary) {
    setenv("KOVA_BOARD_LIBDIR", KOVA_BOARD_LIBDIR_BROKEN, 1);
    AnyTable t;
    // A non-zero pattern, so that the null entries found later must have been written by the
    // loader and were not just left over.
    std::memset(&t, 0x5A, sizeof t);
    std::string err = stderr_of([&] { EXPECT_EQ(0, _MI_AudioLibOpen(MI_AUDIO_LIB_AEC, &t, "_MI_AI_OpenAecLib")); });
    EXPECT_NE(std::string::npos, err.find(" _MI_AI_OpenAecLib: dlsym IaaAec_Init failed, ")) << err;
    // IaaAec_Init is symbol 1, so the failure comes after the first symbol; entries already filled
    // must be cleared as well.
    EXPECT_TRUE(all_null(t, _MI_AudioLibSymbolCount(MI_AUDIO_LIB_AEC)));
    // The device still enables; the echo canceller's table stays empty.
    err = stderr_of([&] { start(0, app_attr()); });
    EXPECT_NE(std::string::npos, err.find(" _MI_AI_OpenAecLib: dlsym IaaAec_Init failed")) << err;
}

TEST_F(AiLib, SymbolTable) {
    EXPECT_STREQ("libAEC_LINUX.so", _MI_AudioLibFileName(MI_AUDIO_LIB_AEC));
    EXPECT_EQ(7u, _MI_AudioLibSymbolCount(MI_AUDIO_LIB_AEC));
    EXPECT_STREQ("IaaAec_Init", _MI_AudioLibSymbolName(MI_AUDIO_LIB_AEC, 1));
    EXPECT_EQ(10u, _MI_AudioLibSymbolCount(MI_AUDIO_LIB_AED));
    EXPECT_STREQ("MI_AED_GetLsdResult", _MI_AudioLibSymbolName(MI_AUDIO_LIB_AED, 9));
    // Valid indexes run from 0 to count - 1, so 10 is the first one past the end.
    EXPECT_EQ(nullptr, _MI_AudioLibSymbolName(MI_AUDIO_LIB_AED, 10));
    EXPECT_EQ(nullptr, _MI_AudioLibFileName(MI_AUDIO_LIB_COUNT));
}

}  // namespace

namespace {

using namespace ai_test;

// The library's entry points through its own handle.
template <typename T>
T entry(void *lib, const char *name) {
    // dlsym returns an untyped address; nothing checks that T fits the symbol, so the caller must
    // name the matching function type.
    return reinterpret_cast<T>(dlsym(lib, name));
}

TEST(AiLibContract, EchoInstanceOutlivesTheLibrary) {
    const std::string path = std::string(KOVA_BOARD_LIBDIR) + "/libAEC_LINUX.so";
    void *lib = dlopen(path.c_str(), RTLD_NOW);
    ASSERT_NE(nullptr, lib);
    unsigned size = entry<IaaAec_GetBufferSize_fn>(lib, "IaaAec_GetBufferSize")();
    ASSERT_GT(size, 0u);
    // The instance is built inside this buffer, so the buffer must stay in place until
    // IaaAec_Free.
    std::vector<char> buf(size);
    MI_AecInitRecord init = {128, 1, 1, 8000};
    void *h = entry<IaaAec_Init_fn>(lib, "IaaAec_Init")(buf.data(), &init);
    ASSERT_NE(nullptr, h);
    MI_AecConfigBlock cfg{};
    cfg.u32Flag = 1;
    EXPECT_EQ(0, entry<IaaAec_Config_fn>(lib, "IaaAec_Config")(h, &cfg));
    MI_AecConfigBlock bad = cfg;
    // The other bands are zero, so a first band of 50 is followed by a lower one; the rest of the
    // block is the accepted one.
    bad.au32Band[0] = 50;  // not ascending
    EXPECT_NE(0, entry<IaaAec_Config_fn>(lib, "IaaAec_Config")(h, &bad));
    // Closed and opened again: the instance lives in the caller's buffer.
    dlclose(lib);
    // Function addresses from the first handle may no longer hold, so each entry point is looked
    // up again; only h is carried over.
    lib = dlopen(path.c_str(), RTLD_NOW);
    ASSERT_NE(nullptr, lib);
    std::vector<int16_t> mic(128, 100), ref(128, 50);
    EXPECT_EQ(0, entry<IaaAec_Run_fn>(lib, "IaaAec_Run")(h, mic.data(), ref.data()));
    EXPECT_EQ(0, entry<IaaAec_Free_fn>(lib, "IaaAec_Free")(h));
    dlclose(lib);
}

TEST(AiLibContract, ResamplersFedAlikeReturnAlike) {
    const std::string path = std::string(KOVA_BOARD_LIBDIR) + "/libSRC_LINUX.so";
    void *lib = dlopen(path.c_str(), RTLD_NOW);
    ASSERT_NE(nullptr, lib);
    auto size = entry<IaaSrc_GetBufferSize_fn>(lib, "IaaSrc_GetBufferSize");
    auto init = entry<IaaSrc_Init_fn>(lib, "IaaSrc_Init");
    auto run = entry<IaaSrc_Run_fn>(lib, "IaaSrc_Run");
    auto release = entry<IaaSrc_Release_fn>(lib, "IaaSrc_Release");
    // Mode i converts in_khz[i] to out_hz[i]: mode 3 takes 16 kHz to 8,000 Hz. Equal rates have no
    // mode.
    const MI_U32 in_khz[12] = {8, 8, 8, 16, 16, 16, 32, 32, 32, 48, 48, 48};
    const MI_U32 out_hz[12] = {16000, 32000, 48000, 8000, 32000, 48000, 8000, 16000, 48000, 8000, 16000, 32000};
    EXPECT_EQ(0u, size(12));
    for (int mode = 0; mode < 12; ++mode) {
        SCOPED_TRACE(mode);
        std::vector<char> a(size(mode)), b(size(mode));
        MI_SrcInitRecord rec = {in_khz[mode], static_cast<MI_U32>(mode), 1, 256, 256};
        void *ha = init(a.data(), &rec), *hb = init(b.data(), &rec);
        ASSERT_TRUE(ha && hb);
        MI_SrcInitRecord wrong = rec;
        wrong.u32InRateKHz = in_khz[mode] == 8 ? 16 : 8;
        std::vector<char> c(size(mode));
        EXPECT_EQ(nullptr, init(c.data(), &wrong)) << "a mode that does not match its rate";
        // The largest step is 8 to 48 kHz, 256 x 6 = 1,536 samples; 8 more are spare.
        std::vector<int16_t> in(256), out(256 * 6 + 8);
        long total = 0;
        for (int k = 0; k < 20; ++k) {
            // The phase counts on across blocks, so the sine has no jump every 256 samples.
            for (int i = 0; i < 256; ++i) in[i] = static_cast<int16_t>(1000 * std::sin(0.05 * (k * 256 + i)));
            int na = run(ha, in.data(), out.data(), 256);
            int nb = run(hb, in.data(), out.data(), 256);
            EXPECT_EQ(na, nb);
            total += na;
        }
        // Rounding must not add up over the blocks. From 48 to 8 kHz a block is worth 42.67
        // samples and 20 blocks 853.3; dropping the fraction each time would give 840 and fail.
        EXPECT_NEAR(20.0 * 256 * out_hz[mode] / (in_khz[mode] * 1000.0), static_cast<double>(total), 2.0);
        release(ha);
        release(hb);
    }
    dlclose(lib);
}

}  // namespace
