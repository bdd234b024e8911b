// The loader of the audio algorithm libraries: every library of the host
// board loads whole, an absent one leaves its table empty, one lacking a
// symbol is dropped with that symbol named.
#include "mi_ai_test_support.h"
#include "mi_audio_lib.h"

#include <dlfcn.h>

#include <vector>

namespace {

using namespace ai_test;

class AiLib : public AiTest {};

// A table big enough for any library, filled with a pattern first.
struct AnyTable {
    void *slot[16];
};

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
        std::string err = stderr_of([&] { EXPECT_EQ(1, _MI_AudioLibOpen(lib, &t, "loader")); });
        EXPECT_NE(std::string::npos, err.find(" loader: success")) << err;
        unsigned n = _MI_AudioLibSymbolCount(lib);
        for (unsigned i = 0; i <= n; ++i) EXPECT_NE(nullptr, t.slot[i]) << i;
        EXPECT_EQ(nullptr, t.slot[n + 1]) << "nothing written past the table";
        _MI_AudioLibClose(lib, &t);
        EXPECT_TRUE(all_null(t, n));
    }
}

TEST_F(AiLib, EnableLoadsAllEightAndDisableUnloads) {
    std::string err = stderr_of([&] { start(0, app_attr()); });
    for (const char *f : {"_MI_AI_OpenAecLib", "_MI_AI_OpenVqeLib", "_MI_AI_OpenSrcLib", "_MI_AI_OpenG711Lib",
                          "_MI_AI_OpenG726Lib", "_MI_AI_OpenAedLib", "_MI_AI_OpenSslLib", "_MI_AI_OpenBfLib"})
        EXPECT_NE(std::string::npos, err.find(std::string(" ") + f + ": success")) << f << "\n" << err;
    ASSERT_EQ(0, MI_AI_DisableChn(0, 0));
    ASSERT_EQ(0, MI_AI_Disable(0));
}

TEST_F(AiLib, AbsentLibrariesLeaveTheDeviceWorking) {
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
    std::memset(&t, 0x5A, sizeof t);
    std::string err = stderr_of([&] { EXPECT_EQ(0, _MI_AudioLibOpen(MI_AUDIO_LIB_AEC, &t, "_MI_AI_OpenAecLib")); });
    EXPECT_NE(std::string::npos, err.find(" _MI_AI_OpenAecLib: dlsym IaaAec_Init failed, ")) << err;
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
    EXPECT_EQ(nullptr, _MI_AudioLibSymbolName(MI_AUDIO_LIB_AED, 10));
    EXPECT_EQ(nullptr, _MI_AudioLibFileName(MI_AUDIO_LIB_COUNT));
}

}  // namespace
