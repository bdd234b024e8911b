// The ISP API's typed calls and its by-id entries on the host board.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/board_simdev.h"
#include "cus3a.h"
#include "drvalgo_if_ids.h"
#include "isp_api.h"
#include "isp_api_iq.h"
#include "test_board.h"

namespace {

using Call = int32_t (*)(uint32_t, void *);
struct Row {
    uint32_t id, size;
    Call set, get;
    const char *set_name, *get_name;
};

int32_t get_iq_root(uint32_t chn, void *d) { return MI_ISP_GetIqRoot(chn, static_cast<char *>(d)); }

#define ISP_API_SG(id, size, set, get) {id, size, set, get, #set, #get},
#define ISP_API_S(id, size, set) {id, size, set, nullptr, #set, nullptr},
#define ISP_API_G(id, size, get) {id, size, nullptr, get, nullptr, #get},
#define ISP_API_G_OWN(id, size, get) {id, size, nullptr, get_iq_root, nullptr, #get},
const Row kRows[] = {
#include "isp_api_table.def"
};

// The framework's own request sizes, which the 3A thread uses.
struct Framework {
    uint32_t id, size;
};
const Framework kFramework[] = {
    {ISP_API_ID_IQ_ROOT, ISP_IQ_ROOT_SIZE},
    {ISP_API_ID_AE_STATS, ISP_CUS3A_AE_STATS_SIZE},
    {ISP_API_ID_HISTOGRAM0, ISP_CUS3A_HISTOGRAM_SIZE},
    {ISP_API_ID_HISTOGRAM1, ISP_CUS3A_HISTOGRAM_SIZE},
    {ISP_API_ID_SENSOR_INFO, ISP_CUS3A_SENSOR_INFO_SIZE},
    {ISP_API_ID_AE_FRAME_INFO, ISP_CUS3A_AE_FRAME_INFO_SIZE},
    {ISP_API_ID_AE_RESULT, ISP_CUS3A_AE_RESULT_SIZE},
    {ISP_API_ID_AWB_STATS, ISP_CUS3A_AWB_STATS_SIZE},
    {ISP_API_ID_ENABLE, ISP_CUS3A_ENABLE_SIZE},
    {ISP_API_ID_AWB_INFO, ISP_CUS3A_AWB_INFO_SIZE},
    {ISP_API_ID_AWB_RESULT, ISP_CUS3A_AWB_RESULT_SIZE},
    {ISP_API_ID_AF_STATS, ISP_CUS3A_AF_STATS_SIZE},
    {ISP_API_ID_AWB_STATS2, ISP_CUS3A_AWB_STATS_SIZE},
    {ISP_API_ID_AE_EXTRA, ISP_CUS3A_AE_EXTRA_SIZE},
};

const Row *row_of(uint32_t id) {
    for (const Row &r : kRows)
        if (r.id == id) return &r;
    return nullptr;
}

class IspApiTyped : public ::testing::Test {
protected:
    void SetUp() override {
        board_simdev_reset();
        ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
    }
    void TearDown() override {
        for (uint32_t c = 0; c < ISP_API_HOOK_CHANNELS; ++c) MI_ISP_RegisterApiHooks(c, nullptr, nullptr);
        board_simdev_reset();
    }
    // Hooks of the 3A framework on channel 0, with no algorithm attached.
    void hooks() { ASSERT_EQ(0, MI_ISP_RegisterApiHooks(0, Cus3A_SetIspApiData, Cus3A_GetIspApiData)); }
    kova_test::TempBoardRoot root_;
};

TEST_F(IspApiTyped, TableSizesAgreeWithTheFrameworkAndNamesFollowTheirGroup) {
    for (const Framework &f : kFramework) {
        const Row *r = row_of(f.id);
        ASSERT_NE(nullptr, r) << std::hex << f.id;
        EXPECT_EQ(f.size, r->size) << std::hex << f.id;
    }
    // One row per id, except 0x2E07's two get calls.
    for (const Row &a : kRows)
        for (const Row &b : kRows)
            if (&a != &b && a.id == b.id) {
                EXPECT_EQ(0x2E07u, a.id);
                EXPECT_EQ(a.size, b.size);
            }
    for (const Row &r : kRows) {
        const uint32_t g = r.id >> 8;
        const char *prefix = g == 0x10 || g == 0x28   ? "MI_ISP_IQ_"
                             : g == 0x14              ? "MI_ISP_AE_"
                             : g == 0x18 || g == 0x2C ? "MI_ISP_AWB_"
                                                      : "MI_ISP_";
        for (const char *n : {r.set_name, r.get_name})
            if (n) {
                EXPECT_EQ(0, std::strncmp(n, prefix, std::strlen(prefix))) << n;
            }
    }
}

// The algorithm control interface checks the same sizes the typed calls
// send: every id both know has one size.
TEST_F(IspApiTyped, TableSizesAgreeWithTheControlInterface) {
    int shared = 0;
    for (size_t i = 0; i < DRVALGO_IF_ID_COUNT; ++i) {
        const DrvAlgoIfIdInfo &c = kDrvAlgoIfIds[i];
        if (c.u32Id == 0x2C05) {
            EXPECT_EQ(ISP_AWB_STATS_BODY_SIZE, c.u32Size);
            continue;
        }
        const Row *r = row_of(c.u32Id);
        if (!r) {
            // The unit calibration has no typed call: it is a calibration bin.
            EXPECT_EQ(0x240Fu, c.u32Id);
            continue;
        }
        ++shared;
        EXPECT_EQ(c.u32Size, r->size) << std::hex << c.u32Id;
        // A direction the interface serves has its typed call.
        if (c.u32Dirs & DRVALGO_DIR_SET) {
            EXPECT_NE(nullptr, r->set) << std::hex << c.u32Id;
        }
        if (c.u32Dirs & DRVALGO_DIR_GET) {
            EXPECT_NE(nullptr, r->get) << std::hex << c.u32Id;
        }
    }
    EXPECT_GT(shared, 0);
    // And every AE and AWB control id of the typed family is one it knows.
    for (const Row &r : kRows)
        if ((r.id >= 0x1400 && r.id <= 0x1BFF) || (r.id >= 0x2C00 && r.id <= 0x2DFF)) {
            EXPECT_NE(nullptr, DrvAlgo_IF_FindId(r.id)) << std::hex << r.id;
        }
}

// A channel without hooks: every typed call reaches the board once with its
// id and size, the set ones with the caller's bytes.
TEST_F(IspApiTyped, EveryTypedCallReachesTheBoardWithItsIdAndSize) {
    std::vector<uint8_t> block(ISP_CUS3A_AE_STATS_SIZE + 64);
    for (const Row &r : kRows) {
        SCOPED_TRACE(r.set_name ? r.set_name : r.get_name);
        for (int set = 0; set < 2; ++set) {
            Call c = set ? r.set : r.get;
            if (!c) continue;
            const uint64_t before = board_simdev_isp_calls(r.id, set);
            for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 3 + r.id);
            ASSERT_EQ(0, c(3, block.data()));
            EXPECT_EQ(before + 1, board_simdev_isp_calls(r.id, set));
            if (set) {
                std::vector<uint8_t> got(block.size());
                ASSERT_EQ(static_cast<int>(r.size), board_simdev_isp_last_set(r.id, 3, got.data(), got.size()));
                EXPECT_EQ(0, std::memcmp(got.data(), block.data(), r.size));
            }
        }
    }
}

TEST_F(IspApiTyped, SetAllServesTheFrameworkIdsAtTheirSizeOnly) {
    hooks();
    std::vector<uint8_t> d(64, 0x5C);
    ASSERT_EQ(0u, MI_ISP_SET_ALL(0, 0x2E10, 52, d.data()));
    EXPECT_EQ(1u, board_simdev_isp_calls(0x2E10, 1));

    testing::internal::CaptureStdout();
    EXPECT_EQ(ISP_API_ALL_FAIL, MI_ISP_SET_ALL(0, 0x2E10, 50, d.data()));
    EXPECT_EQ("[isp_api][MI_ISP_SET_ALL] APIID:11792 error param \n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(1u, board_simdev_isp_calls(0x2E10, 1));

    // No set call exists for 0x2E01; 0x2E06 has one but is not served by id.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ISP_API_ALL_FAIL, MI_ISP_SET_ALL(0, 0x2E01, 46088, d.data()));
    EXPECT_EQ(ISP_API_ALL_FAIL, MI_ISP_SET_ALL(0, 0x2E06, 56, d.data()));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(0u, board_simdev_isp_calls(0x2E01, 1) + board_simdev_isp_calls(0x2E06, 1));
}

TEST_F(IspApiTyped, SetAllHandsIqIdsToTheAlgoEntry) {
    hooks();
    std::vector<uint8_t> d(76);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(0u, MI_ISP_SET_ALL(0, 0x1005, 76, d.data()));
    std::vector<uint8_t> got(76);
    ASSERT_EQ(76, board_simdev_isp_last_set(0x1005, 0, got.data(), got.size()));
    EXPECT_EQ(d, got);

    testing::internal::CaptureStdout();
    EXPECT_EQ(ISP_API_ALL_FAIL, MI_ISP_SET_ALL(0, 0x1005, 75, d.data()));
    EXPECT_EQ("[isp_api_iq][MI_ISP_ALGO_SET_ALL] APIID:4101 error param \n", testing::internal::GetCapturedStdout());
    // Get-only ids, unknown ids and 0x2803 are not served.
    for (uint32_t id : {0x1002u, 0x1023u, 0x2803u, 0x2C04u})
        EXPECT_EQ(ISP_API_ALL_FAIL, MI_ISP_ALGO_SET_ALL(0, id, row_of(id) ? row_of(id)->size : 4, d.data()))
            << std::hex << id;
    EXPECT_EQ(1u, board_simdev_isp_calls(0x1005, 1));
    EXPECT_EQ(0u, board_simdev_isp_calls(0x2803, 1));
}

TEST_F(IspApiTyped, GetAllNeedsTheCapacityAndGivesTheSize) {
    hooks();
    std::vector<uint8_t> d(52, 0xA7), out(64, 0);
    ASSERT_EQ(0u, MI_ISP_SET_ALL(0, 0x2E10, 52, d.data()));
    uint32_t size = 64;
    ASSERT_EQ(0u, MI_ISP_GET_ALL(0, 0x2E10, &size, out.data()));
    EXPECT_EQ(52u, size);
    EXPECT_EQ(0, std::memcmp(d.data(), out.data(), 52));
    EXPECT_EQ(0, out[52]);  // nothing past the id's size

    // A block smaller than the id's is refused before anything is read.
    const uint64_t gets = board_simdev_isp_calls(0x2E10, 0);
    size = 51;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ISP_API_ALL_FAIL, MI_ISP_GET_ALL(0, 0x2E10, &size, out.data()));
    EXPECT_EQ("[isp_api][MI_ISP_GET_ALL] APIID:11792 error param \n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(52u, size);
    size = 8335;
    EXPECT_EQ(ISP_API_ALL_FAIL, MI_ISP_GET_ALL(0, 0x1028, &size, out.data()));
    EXPECT_EQ(8336u, size);
    EXPECT_EQ(gets, board_simdev_isp_calls(0x2E10, 0));
    EXPECT_EQ(0u, board_simdev_isp_calls(0x1028, 0));

    // Not served by id: the AE statistics, and a set-only framework id.
    size = 64;
    EXPECT_EQ(ISP_API_ALL_FAIL, MI_ISP_GET_ALL(0, 0x2E12, &size, out.data()));
    EXPECT_EQ(ISP_API_ALL_FAIL, MI_ISP_GET_ALL(0, 0x2E01, &size, out.data()));
}

TEST_F(IspApiTyped, AwbStatisticsByIdComeWithoutTheirHead) {
    hooks();
    ASSERT_EQ(0, board_simdev_isp_scene("bars"));
    std::vector<uint8_t> whole(ISP_CUS3A_AWB_STATS_SIZE), body(ISP_AWB_STATS_BODY_SIZE + 16, 0xEE);
    ASSERT_EQ(0, MI_ISP_CUS3A_GetAwbStats(0, whole.data()));
    uint32_t size = static_cast<uint32_t>(body.size());
    ASSERT_EQ(0u, MI_ISP_GET_ALL(0, 0x2C05, &size, body.data()));
    EXPECT_EQ(ISP_AWB_STATS_BODY_SIZE, size);
    EXPECT_EQ(0, std::memcmp(whole.data() + 8, body.data(), ISP_AWB_STATS_BODY_SIZE));
    EXPECT_EQ(0xEE, body[ISP_AWB_STATS_BODY_SIZE]);
    // The statistics are not all zero: the head really was cut.
    EXPECT_NE(std::vector<uint8_t>(100, 0), std::vector<uint8_t>(body.begin(), body.begin() + 100));
    size = ISP_AWB_STATS_BODY_SIZE - 1;
    EXPECT_EQ(ISP_API_ALL_FAIL, MI_ISP_ALGO_GET_ALL(0, 0x2C05, &size, body.data()));
}

TEST_F(IspApiTyped, CalibrationIdsByIdGoToTheDeviceWhole) {
    hooks();
    // A format-2 block without a sum: sent as it is, head included.
    std::vector<uint8_t> cali(60);
    for (size_t i = 0; i < cali.size(); ++i) cali[i] = static_cast<uint8_t>(i + 1);
    cali[0] = 2;
    cali[1] = 0;
    const uint32_t ids[] = {0x240F, 0x2410, 0x2414, 0x2415, 0x2417};
    for (uint32_t id : ids) {
        ASSERT_EQ(0u, MI_ISP_SET_ALL(1, id, static_cast<uint32_t>(cali.size()), cali.data())) << std::hex << id;
        std::vector<uint8_t> got(100);
        ASSERT_EQ(60, board_simdev_isp_last_set(id, 1, got.data(), got.size()));
        EXPECT_EQ(0, std::memcmp(got.data(), cali.data(), 60));
    }
}

}  // namespace

namespace {

// A result whose change word is not 1 (an algorithm without engine answers
// its preset with change 0) leaves the exposure and white balance in force;
// the same result with change 1 takes effect.
TEST_F(IspApiTyped, ResultsWithoutTheChangeFlagLeaveTheBoardAsItIs) {
    auto awb_gains = [] {
        uint8_t info[ISP_CUS3A_AWB_INFO_SIZE] = {};
        EXPECT_EQ(0, MI_ISP_CUS3A_GetAwbInfo(0, info));
        uint32_t r, b;
        std::memcpy(&r, info + 12, 4);
        std::memcpy(&b, info + 20, 4);
        return std::vector<uint32_t>{r, b};
    };
    auto exposure = [] {
        uint32_t e[3];
        board_simdev_isp_exposure(e);
        return std::vector<uint32_t>{e[0], e[1], e[2]};
    };
    auto frames = [](int n) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(0, board_simdev_isp_frame(1));
    };
    const std::vector<uint32_t> wb0 = awb_gains(), ex0 = exposure();
    for (uint32_t change : {0u, 2u, 1u}) {
        SCOPED_TRACE(change);
        Cus3AAwbResult awb{{ISP_CUS3A_AWB_RESULT_SIZE, change, 2048, 1024, 3072, 0}};
        ASSERT_EQ(0, MI_ISP_CUS3A_SetAwbResult(0, &awb));
        Cus3AAeResult ae{};
        ae.au32Word[0] = ISP_CUS3A_AE_RESULT_SIZE;
        ae.au32Word[1] = change;
        ae.au32Word[2] = 20000;  // shutter (us)
        ae.au32Word[3] = 2048;   // sensor gain
        ae.au32Word[4] = 1024;   // ISP gain
        ASSERT_EQ(0, MI_ISP_CUS3A_SetAeResult(0, &ae));
        frames(8);
        if (change != 1) {
            EXPECT_EQ(wb0, awb_gains());
            EXPECT_EQ(ex0, exposure());
        } else {
            EXPECT_EQ((std::vector<uint32_t>{2048, 3072}), awb_gains());
            EXPECT_EQ((std::vector<uint32_t>{20000, 2048, 1024}), exposure());
        }
    }
}

}  // namespace
