// The ISP API call path over the whole id space: each request lands in
// exactly one of AE, AWB, AF, "answered here" or the device.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board/board_simdev.h"
#include "cus3a.h"
#include "isp_api.h"
#include "sigma3a.h"
#include "test_board.h"

namespace {

// Sends each id from 0 to 0x3FFF through the dispatch calls and checks that exactly one receiver
// takes it. expected() names the receiver, the recording controls log into g_seen what reached an
// algorithm, and the board's call counter shows what reached the device. The values of kAe, kAwb
// and kAf double as indexes into g_seen, so their order has to match the 0, 1, 2 that the three
// recording controls pass. Further tests cover channels outside the tables, refused controls and
// typed calls.
enum Where { kAe, kAwb, kAf, kAnswered, kDevice };

// The routing table, written out from the documented ranges.
Where expected(uint32_t id, bool algos) {
    // The device is the fallback: an id that no range names, such as 0x2C02, keeps this value. The
    // ranges do not overlap, so the order of the checks is free.
    Where w = kDevice;
    if ((id >= 0x1400 && id <= 0x17FF) || id == 0x3000) w = kAe;
    else if ((id >= 0x1800 && id <= 0x1BFF) || id == 0x240F || (id >= 0x2C03 && id <= 0x2C06) || id == 0x3001)
        w = kAwb;
    else if (id >= 0x1C00 && id <= 0x1FFF) w = kAf;
    else if (id == 0x2FFF || (id >= 0x3002 && id <= 0x3100)) w = kAnswered;
    // A disabled algorithm does not take its ids: on to the device.
    if (!algos && (w == kAe || w == kAwb || w == kAf)) w = kDevice;
    return w;
}

// 99 is neither direction, so a dir that was not recorded fails the check. The sweep clears ids
// for each request but not dir, which is therefore read only after ids shows a new call.
struct Seen {
    std::vector<uint32_t> ids;
    uint32_t dir = 99;
};
Seen g_seen[3];

// Reports through s32Ret and not through the return value: for id 0x140E the header gets 15 while
// the function returns 0, and the dispatch call must still hand 15 to its caller.
int32_t ctrl_of(int which, uint32_t id, Cus3ACtrlParam *p) {
    g_seen[which].ids.push_back(id);
    g_seen[which].dir = p->u32Dir;
    EXPECT_EQ(0, p->stHeader.s32Ret);
    EXPECT_EQ(id, p->stHeader.u32CtrlID);
    // Ids ending in 0xE are refused with "unsupported".
    p->stHeader.s32Ret = (id & 0xF) == 0xE ? 15 : 0;
    return 0;
}
int32_t ae_ctrl(void *, uint32_t id, Cus3ACtrlParam *p) { return ctrl_of(0, id, p); }
int32_t awb_ctrl(void *, uint32_t id, Cus3ACtrlParam *p) { return ctrl_of(1, id, p); }
int32_t af_ctrl(void *, uint32_t id, Cus3ACtrlParam *p) { return ctrl_of(2, id, p); }

class IspDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        board_simdev_reset();
        ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
        for (Seen &s : g_seen) s = Seen{};
    }
    // The registrations belong to channel 0 and not to the fixture object; left in place, they
    // could give the next test this one's controls.
    void TearDown() override {
        Cus3A_RegisterAeInterface(0, nullptr);
        Cus3A_RegisterAwbInterface(0, nullptr);
        Cus3A_RegisterAfInterface(0, nullptr);
        MI_ISP_RegisterApiHooks(0, nullptr, nullptr);
        board_simdev_reset();
    }
    kova_test::TempBoardRoot root_;
};

TEST_F(IspDispatch, EveryIdLandsOnceBothWaysWithAlgorithmsOnAndOff) {
    ASSERT_EQ(0, MI_ISP_RegisterApiHooks(0, Cus3A_SetIspApiData, Cus3A_GetIspApiData));
    for (bool algos : {true, false}) {
        if (algos) {
            Cus3AAlgoInterface ae = {nullptr, nullptr, nullptr, nullptr, ae_ctrl};
            Cus3AAlgoInterface awb = {nullptr, nullptr, nullptr, nullptr, awb_ctrl};
            Cus3AAlgoInterface af = {nullptr, nullptr, nullptr, nullptr, af_ctrl};
            ASSERT_EQ(0, Cus3A_RegisterInterfaces(0, &ae, &awb, &af));
        } else {
            // Null takes the algorithm out while the API hooks stay registered. In this pass
            // 0x1400 must reach the device, yet 0x3050 is still answered without it.
            Cus3A_RegisterAeInterface(0, nullptr);
            Cus3A_RegisterAwbInterface(0, nullptr);
            Cus3A_RegisterAfInterface(0, nullptr);
        }
        for (int set = 0; set < 2; ++set) {
            for (uint32_t id = 0; id <= 0x3FFF; ++id) {
                for (Seen &s : g_seen) s.ids.clear();
                const uint64_t dev_before = board_simdev_isp_calls(id, set);
                uint8_t data[64];
                // A non-zero fill lets the check below tell a zeroed answer from a buffer left as
                // it was.
                std::memset(data, 0x5A, sizeof data);
                IspApiHeader h = {20, sizeof data, id, 0, 0};
                const IspApiHeader copy = h;
                const int32_t r = set ? MI_ISP_DispatchApiSet(&h, data) : MI_ISP_DispatchApiGet(&h, data);
                ASSERT_EQ(0, std::memcmp(&copy, &h, sizeof h)) << std::hex << id;
                const Where w = expected(id, algos);
                const uint64_t dev = board_simdev_isp_calls(id, set) - dev_before;
                ASSERT_EQ(w == kDevice ? 1u : 0u, dev) << std::hex << id << " set " << set << " algos " << algos;
                for (int k = 0; k < 3; ++k) {
                    // kAnswered (3) and kDevice (4) match no k, so for those ids all three lists
                    // must be empty.
                    const bool here = static_cast<int>(w) == k;
                    ASSERT_EQ(here ? 1u : 0u, g_seen[k].ids.size()) << std::hex << id << " algo " << k;
                    if (here) {
                        EXPECT_EQ(set ? 0u : 1u, g_seen[k].dir);
                        EXPECT_EQ((id & 0xF) == 0xE ? 15 : 0, r) << std::hex << id;
                    }
                }
                // Both directions succeed with no receiver behind them. A get has to clear the
                // whole 64-byte block, or the caller would take its own old bytes for settings.
                if (w == kAnswered) {
                    EXPECT_EQ(0, r);
                    if (!set) {
                        uint8_t zero[64] = {};
                        EXPECT_EQ(0, std::memcmp(zero, data, sizeof data)) << std::hex << id;
                    }
                }
            }
        }
    }
}

TEST_F(IspDispatch, BoundariesOfTheTable) {
    EXPECT_EQ(kAnswered, expected(0x3050, true));
    EXPECT_EQ(kDevice, expected(0x3101, true));
    EXPECT_EQ(kAwb, expected(0x240F, true));
    EXPECT_EQ(kAwb, expected(0x2C05, true));
    EXPECT_EQ(kDevice, expected(0x2C02, true));
    EXPECT_EQ(kDevice, expected(0x2410, true));
}

TEST_F(IspDispatch, ChannelsWithoutHookSlotsGoToTheDevice) {
    EXPECT_EQ(-1, MI_ISP_RegisterApiHooks(8, Cus3A_SetIspApiData, Cus3A_GetIspApiData));
    EXPECT_EQ(-1, MI_ISP_RegisterApiHooks(0xFFFFFFFFu, Cus3A_SetIspApiData, Cus3A_GetIspApiData));
    uint8_t data[16] = {};
    // Channel 9 has no hooks, so 0x3050, which is answered in place on channel 0, has to raise the
    // device's count by one.
    IspApiHeader h = {20, sizeof data, 0x3050, 9, 0};
    const uint64_t before = board_simdev_isp_calls(0x3050, 0);
    EXPECT_EQ(0, MI_ISP_DispatchApiGet(&h, data));
    EXPECT_EQ(before + 1, board_simdev_isp_calls(0x3050, 0));
    // Out-of-table channels are refused by the framework.
    Cus3AAlgoInterface ae = {nullptr, nullptr, nullptr, nullptr, ae_ctrl};
    EXPECT_EQ(-1, Cus3A_RegisterAeInterface(16, &ae));
    EXPECT_EQ(-1, Cus3A_EnableDefaultAe(16, 1));
    Cus3ACtrlParam p = {};
    EXPECT_EQ(-1, Cus3A_AeCtrl(16, 0x1400, &p));
}

// Leaves s32Ret as it came, so the return value is the sole sign of the refusal; a caller that
// read only the header would report success.
int32_t refusing_ctrl(void *, uint32_t, Cus3ACtrlParam *) { return -1; }

// A control the algorithm refuses fails for the API's caller, whatever the
// reason: the built-in AE before its engine exists (it is made at the
// first frame), a null block, a custom ctrl that only returns its refusal.
TEST_F(IspDispatch, RefusedControlsFailForTheCaller) {
    ASSERT_EQ(0, MI_ISP_RegisterApiHooks(0, Cus3A_SetIspApiData, Cus3A_GetIspApiData));
    ASSERT_EQ(0, Cus3A_EnableDefaultAe(0, 1));
    const uint32_t manual = 1;
    EXPECT_NE(0, MI_ISP_AE_SetApi1404(0, const_cast<uint32_t *>(&manual))) << "no engine yet: the set is lost";
    uint32_t mode = 0x5A5A5A5A;
    EXPECT_NE(0, MI_ISP_AE_GetApi1404(0, &mode)) << "no engine yet: nothing was read";
    EXPECT_EQ(0x5A5A5A5Au, mode);
    IspApiHeader h = {20, 4, SIGMA3A_API_AE_DEBUG, 0, 0};
    EXPECT_NE(0, MI_ISP_DispatchApiGet(&h, nullptr));
    // The built-in AE is switched off first, so that the last set is answered by refusing_ctrl.
    ASSERT_EQ(0, Cus3A_EnableDefaultAe(0, 0));
    Cus3AAlgoInterface ae = {nullptr, nullptr, nullptr, nullptr, refusing_ctrl};
    ASSERT_EQ(0, Cus3A_RegisterAeInterface(0, &ae));
    EXPECT_NE(0, MI_ISP_AE_SetApi1404(0, const_cast<uint32_t *>(&manual)));
}

TEST_F(IspDispatch, TypedCallsFillTheHeader) {
    uint8_t info[ISP_CUS3A_SENSOR_INFO_SIZE] = {};
    EXPECT_EQ(0, MI_ISP_CUS3A_GetSensorInfo(0, info));
    uint32_t w0;
    std::memcpy(&w0, info, 4);
    EXPECT_EQ(108u, w0);
    char root[ISP_IQ_ROOT_SIZE];
    EXPECT_EQ(0, MI_ISP_GetIqRoot(0, root));
    EXPECT_STREQ("/config/iqfile", root);
    uint8_t en[3] = {1, 1, 0};
    EXPECT_EQ(0, MI_ISP_CUS3A_Enable(0, en));
    uint8_t back[3] = {};
    // Reading back the board's last set shows that three bytes were passed on, with their content
    // intact.
    EXPECT_EQ(3, board_simdev_isp_last_set(ISP_API_ID_ENABLE, 0, back, 3));
    EXPECT_EQ(0, std::memcmp(en, back, 3));
}

}  // namespace
