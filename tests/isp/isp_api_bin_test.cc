// The IQ API bin and calibration bin loaders on the host board, over the
// bins tools/isp_iq/make_bins.py writes from the documented layouts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "board/board_simdev.h"
#include "cus3a_test_hooks.h"
#include "isp_api.h"
#include "isp_api_iq.h"
#include "isp_iq_bin.h"
#include "test_board.h"

namespace {

constexpr uint32_t kKey = 0x5A17C0DE;  // the writer's default magic key

// Set once by SetUpTestSuite before the first test runs, read by fixture(), and removed as a whole
// directory in TearDownTestSuite.
std::string g_dir;

// A file that cannot be opened gives an empty vector, not an error, which is why the table-driven
// tests assert that the bytes are not empty before they call a loader.
std::vector<uint8_t> fixture(const std::string &name) {
    std::ifstream f(g_dir + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The writer's opaque IQ bytes.
std::vector<uint8_t> pattern(uint32_t id, size_t n) {
    std::vector<uint8_t> v(n);
    // The last term shifts each 256-byte page by one more, because i * 13 alone repeats every 256
    // bytes. For id 0x1005 (4101 * 7 = 28707, low byte 35), byte 0 is 35, byte 1 is 48 and byte
    // 256 is 36. A block copied from the wrong page therefore does not compare equal. This formula
    // has to stay in step with the writer's.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(id * 7 + i * 13 + (i >> 8));
    return v;
}

// Gives the bytes of the last set of this id on the channel, cut to the length the board reports.
// A negative answer becomes an empty vector, so comparing it with expected bytes fails instead of
// matching a buffer of zeros.
std::vector<uint8_t> board_block(uint32_t id, uint32_t chn = 0) {
    std::vector<uint8_t> v(64 * 1024);
    const int n = board_simdev_isp_last_set(id, chn, v.data(), static_cast<uint32_t>(v.size()));
    v.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return v;
}

// Every IQ block a bin may touch (reset table and apply table ids).
std::vector<uint32_t> iq_ids() {
    // 54 + 20 + 4 = 78 ids. A block the loader can write but that is absent here would escape the
    // check that a refused bin changes nothing.
    std::vector<uint32_t> ids;
    for (uint32_t id = 0x1001; id <= 0x1036; ++id) ids.push_back(id);
    for (uint32_t id = 0x1403; id <= 0x1416; ++id) ids.push_back(id);
    for (uint32_t id : {0x1802u, 0x1803u, 0x1804u, 0x2C03u}) ids.push_back(id);
    return ids;
}

// The bins are generated once for the suite, while the simulated board is reset around each test.
// Tests therefore share the files but no board state, and each one starts with the manual clock
// and ISP version 1.0, which the loader compares with the version in a bin's head.
class IspApiBin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters
        // in place.
        char tmpl[] = "/tmp/kova-isp-bins-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        g_dir = tmpl;
        const std::string cmd =
            std::string("/usr/bin/python3 ") + KOVA_SOURCE_DIR + "/tools/isp_iq/make_bins.py " + g_dir;
        // A non-zero status from the shell, such as a missing interpreter or a script error, fails
        // the suite's setup here rather than later as a series of odd loader results.
        ASSERT_EQ(0, std::system(cmd.c_str()));
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // the teardown.
        std::filesystem::remove_all(g_dir, ec);
    }
    void SetUp() override {
        // The reset comes first so that the clock mode and version set after it stay in force.
        board_simdev_reset();
        ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
        ASSERT_EQ(0, board_simdev_isp_version(1, 0));
    }
    void TearDown() override {
        // A test that stopped half-way leaves no 3A thread behind.
        if (Cus3A_TestRefCount() > 0) (void)Cus3A_StopChannel(0);
        // Comes after the channel stop, so the 3A thread is not still using the board while it is
        // reset.
        board_simdev_reset();
    }

    // A tuning already on the board: two IQ blocks of known bytes.
    void seed() {
        // One block that valid.bin names (0x1005) and one that it does not (0x101A). A good bin
        // must replace the first with its pattern and clear the second to zero. Both fills are
        // non-zero, so either change shows.
        std::vector<uint8_t> a(76, 0x3C), b(4, 0x77);
        ASSERT_EQ(0, MI_ISP_IQ_SetApi1005(0, a.data()));
        ASSERT_EQ(0, MI_ISP_IQ_SetApi101A(0, b.data()));
    }
    // Holds the set count beside the bytes, because a loader that writes the same bytes again
    // would leave the blocks equal but raise the count.
    struct Snapshot {
        std::vector<uint64_t> sets;
        std::vector<std::vector<uint8_t>> blocks;
        bool operator==(const Snapshot &o) const { return sets == o.sets && blocks == o.blocks; }
    };
    Snapshot snapshot() {
        Snapshot s;
        for (uint32_t id : iq_ids()) {
            // The second argument picks the direction: 1 counts sets, 0 counts gets.
            s.sets.push_back(board_simdev_isp_calls(id, 1));
            s.blocks.push_back(board_block(id));
        }
        return s;
    }
    // Gives each test its own temporary root. A file written under /config here is what the
    // loaders open by that same path.
    kova_test::TempBoardRoot root_;
};

struct BinCase {
    const char *file;
    // With 0 the loader accepts valid.bin whatever its magic key is; another value has to match,
    // as the row with 0x1 shows.
    uint32_t user_key;
    int32_t code;
    const char *message;  // a line the loader prints
};

// A printed complaint does not by itself mean a refusal: minor.bin and foreign.bin both warn, yet
// return 0 and are applied. The size rows sit right at their limits. In datasize.bin the head
// claims 27413 bytes where 27412 follow, and in recsize.bin record 1 starts at 28 of 52 bytes, so
// it has just 24 left. API ID 4101 in the messages is 0x1005 in decimal.
const BinCase kBinCases[] = {
    {"valid.bin", kKey, 0, "[MAJOR]: ispversion(1) in sdk, ispversion(1) in binfile.\n"},
    {"valid.bin", 0, 0, "[MINOR]: ispversion(0) in sdk, ispversion(0) in binfile.\n"},
    {"nosum.bin", kKey, 0, "[MAJOR]: ispversion(1) in sdk, ispversion(1) in binfile.\n"},
    {"trailing.bin", kKey, 0, "[MAJOR]"},
    {"minor.bin", kKey, 0, "warning warning!!!SDK & iqbinfile minor version is not match.\n"},
    {"foreign.bin", kKey, 0, "Failed to Compare magic key : 0x5a173f21\n"},
    {"valid.bin", 0x1, ISP_BIN_ERR_FAIL, "Key check failed!\nMagic_key = 0x5a17c0de, User_key = 0x1\n"},
    {"flipped.bin", kKey, ISP_BIN_ERR_FAIL, "Checksum Version : 0x 1\nFailed to Compare Checksum : 0x"},
    {"major.bin", kKey, ISP_BIN_ERR_FAIL, "ooooops,SDK & iqbinfile major version is not match.\n"},
    {"parts7.bin", kKey, ISP_BIN_ERR_RECORD, "record 1: parts do not fit its 60 bytes\n"},
    {"offset.bin", kKey, ISP_BIN_ERR_RECORD, "record 1: parts do not fit its 12 bytes\n"},
    {"part0short.bin", kKey, ISP_BIN_ERR_RECORD, "record 1: API ID = 4101 needs 76 bytes, part 0 has 40\n"},
    {"recsize.bin", kKey, ISP_BIN_ERR_SHORT, "record 1 at data offset 28 runs past the 52 bytes of data\n"},
    {"tailhead.bin", kKey, ISP_BIN_ERR_SHORT, "record 6 at data offset 27412 runs past"},
    {"datasize.bin", kKey, ISP_BIN_ERR_SHORT, "data size 27413 is above the 27412 bytes after the head\n"},
    {"short.bin", kKey, ISP_BIN_ERR_SHORT, "20 bytes: shorter than the 32-byte head\n"},
};

TEST_F(IspApiBin, EachVariantGivesItsCodeAndMessageAndOnlyAGoodOneTouchesTheBoard) {
    for (const BinCase &c : kBinCases) {
        SCOPED_TRACE(c.file);
        // Clears the set counts and blocks left by the previous row. The version has to be given
        // again after it, or the major and minor checks would not compare against 1.0.
        board_simdev_reset();
        ASSERT_EQ(0, board_simdev_isp_version(1, 0));
        seed();
        // Taken after seed(), so the seed's own two sets are part of the baseline and do not count
        // as a change.
        const Snapshot before = snapshot();
        const std::vector<uint8_t> bin = fixture(c.file);
        ASSERT_FALSE(bin.empty());
        testing::internal::CaptureStdout();
        const int32_t r = MI_ISP_API_ParseBinData(0, bin.data(), static_cast<uint32_t>(bin.size()), c.user_key);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.code, r);
        EXPECT_NE(std::string::npos, out.find(c.message)) << out;
        if (c.code != 0) {
            // Compares all 78 ids, so a loader that resets the tuning before it has finished
            // checking the bin fails here even if it applies no record.
            EXPECT_TRUE(before == snapshot()) << "a refused bin changed the board's IQ blocks";
            continue;
        }
        EXPECT_EQ(pattern(0x1005, 76), board_block(0x1005));
        EXPECT_EQ(pattern(0x1008, 26120), board_block(0x1008));
        // Blocks the bin does not name start from zero; a block without an
        // apply row is not sent.
        EXPECT_EQ(std::vector<uint8_t>(4, 0), board_block(0x101A));
        EXPECT_EQ(std::vector<uint8_t>(17416, 0), board_block(0x1009));
        EXPECT_EQ(0u, board_simdev_isp_calls(0x1036, 1));
    }
}

// No 3A channel is started here, so the control rows travel through the device and back. The next
// test expects the same values from the engines.
TEST_F(IspApiBin, AValidBinsControlRowsReadBackThroughTheGetters) {
    const std::vector<uint8_t> bin = fixture("valid.bin");
    ASSERT_EQ(0, MI_ISP_API_ParseBinData(0, bin.data(), static_cast<uint32_t>(bin.size()), kKey));
    int32_t ev[2] = {};
    ASSERT_EQ(0, MI_ISP_AE_GetApi1403(0, ev));
    EXPECT_EQ(3, ev[0]);
    EXPECT_EQ(6, ev[1]);
    uint32_t mode = 0;
    ASSERT_EQ(0, MI_ISP_AE_GetApi1404(0, &mode));
    EXPECT_EQ(2u, mode);
    uint8_t ls[44] = {};
    ASSERT_EQ(0, MI_ISP_AWB_GetApi1804(0, ls));
    uint32_t on;
    // Copied out with memcpy because ls is a byte array with no uint32_t alignment. The word fills
    // bytes 0 to 3, and the two single-byte fields checked next follow it.
    std::memcpy(&on, ls, 4);
    EXPECT_EQ(1u, on);
    EXPECT_EQ(4, ls[4]);
    EXPECT_EQ(60, ls[5]);
}

// On a started channel the AE and AWB rows go to the built-in engines, not
// the device, and the engines' getters give them back.
TEST_F(IspApiBin, OnAStartedChannelTheControlRowsReachTheEngines) {
    setenv("KOVA_3A_NO_RT", "1", 1);
    // The test has no stop call of its own: after a skip, a failed assertion or a normal end,
    // TearDown sees the reference count and stops the channel.
    ASSERT_EQ(0, Cus3A_StartChannel(0, nullptr));
    Cus3AChInfo ch = {};
    ASSERT_EQ(0, Cus3A_TestGetChInfo(0, &ch));
    // The control ids reach the engines through the built-in adaptor's ctrl.
    if (!ch.stAe.ctrl || !ch.stAwb.ctrl) GTEST_SKIP() << "no built-in 3A adaptor in this tree";
    // The AE engine is made by the 3A thread at its first frame; the first
    // events may come before the thread has opened the node.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The deadline uses the host's steady clock, since the board's clock is manual. One frame
    // every 20 ms allows up to about 1000 tries, and a thread that does not come up ends in the
    // assertion below instead of a hang.
    while (std::chrono::steady_clock::now() < end) {
        board_simdev_isp_frame(1);
        ASSERT_EQ(0, Cus3A_TestGetChInfo(0, &ch));
        if (ch.bAeInitialised) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(ch.bAeInitialised);
    const std::vector<uint8_t> bin = fixture("valid.bin");
    EXPECT_EQ(0, MI_ISP_API_ParseBinData(0, bin.data(), static_cast<uint32_t>(bin.size()), kKey));
    // No set on the device for the three control ids shows that the engines took those rows, while
    // the ordinary IQ block 0x1008 checked next still goes to the board.
    for (uint32_t id : {0x1403u, 0x1404u, 0x1804u}) EXPECT_EQ(0u, board_simdev_isp_calls(id, 1)) << std::hex << id;
    EXPECT_EQ(pattern(0x1008, 26120), board_block(0x1008));
    int32_t ev[2] = {};
    EXPECT_EQ(0, MI_ISP_AE_GetApi1403(0, ev));
    EXPECT_EQ(3, ev[0]);
    EXPECT_EQ(6, ev[1]);
    uint32_t mode = 0;
    EXPECT_EQ(0, MI_ISP_AE_GetApi1404(0, &mode));
    EXPECT_EQ(2u, mode);
    uint8_t ls[44] = {};
    EXPECT_EQ(0, MI_ISP_AWB_GetApi1804(0, ls));
    uint32_t on;
    std::memcpy(&on, ls, 4);
    EXPECT_EQ(1u, on);
    EXPECT_EQ(4, ls[4]);
    EXPECT_EQ(60, ls[5]);
    uint16_t corr[2];
    // Two 16-bit values, at byte offsets 6 and 24 of the block, again copied because of alignment.
    std::memcpy(corr, ls + 6, 2);
    std::memcpy(corr + 1, ls + 24, 2);
    EXPECT_EQ(100, corr[0]);
    EXPECT_EQ(200, corr[1]);
    // Counts gets this time: the values read above came from the engines, not from a device read
    // that happened to agree.
    for (uint32_t id : {0x1403u, 0x1404u, 0x1804u}) EXPECT_EQ(0u, board_simdev_isp_calls(id, 0)) << std::hex << id;
}

// Two records fail with different codes, so the result tells whether the loader keeps the first or
// the last. It must return 0x1234 (4660) and still print 0x5678 (22136) for the later one.
TEST_F(IspApiBin, TheFirstFailingRecordIsTheResultAndTheRestIsApplied) {
    const std::vector<uint8_t> bin = fixture("valid.bin");
    // The reset of 0x1005 and 0x1008 is their first set, the record the second.
    ASSERT_EQ(0, board_simdev_isp_fault(0x1005, 2, 0x1234));
    ASSERT_EQ(0, board_simdev_isp_fault(0x1008, 2, 0x5678));
    testing::internal::CaptureStdout();
    const int32_t r = MI_ISP_API_ParseBinData(0, bin.data(), static_cast<uint32_t>(bin.size()), kKey);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0x1234, r);
    EXPECT_NE(std::string::npos, out.find("\nFailed !! API ID = 4101 ret = 4660\n")) << out;
    EXPECT_NE(std::string::npos, out.find("\nFailed !! API ID = 4104 ret = 22136\n")) << out;
    // The records after the failing ones still went to the board.
    EXPECT_EQ(2u, board_simdev_isp_calls(0x1005, 1));
    // Reset plus record makes two, so a failed set is counted as well. 0x1804 below has one set,
    // its record alone.
    EXPECT_EQ(2u, board_simdev_isp_calls(0x1008, 1));
    EXPECT_EQ(1u, board_simdev_isp_calls(0x1804, 1));
}

TEST_F(IspApiBin, LoadBinFileReadsThroughTheBoardPaths) {
    const std::vector<uint8_t> bin = fixture("valid.bin");
    root_.write("/config/iqapi/valid.bin", std::string(bin.begin(), bin.end()));
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, MI_ISP_API_CmdLoadBinFile(0, "/config/iqapi/valid.bin", kKey));
    // A missing file returns the general failure code and sends nothing, so the block loaded by
    // the call before is still on the board when it is compared below.
    EXPECT_EQ(ISP_BIN_ERR_FAIL, MI_ISP_API_CmdLoadBinFile(0, "/config/iqapi/none.bin", kKey));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos,
              out.find("******************** Load api bin Success - /config/iqapi/valid.bin ********************\n"));
    EXPECT_NE(std::string::npos, out.find("[isp_api][MI_ISP_API_CmdLoadBinFile] File path does not exist. "
                                          "/config/iqapi/none.bin not found!\n"));
    EXPECT_EQ(pattern(0x1008, 26120), board_block(0x1008));

    // A refused bin prints its code.
    const std::vector<uint8_t> major = fixture("major.bin");
    root_.write("/config/iqapi/major.bin", std::string(major.begin(), major.end()));
    testing::internal::CaptureStdout();
    EXPECT_EQ(ISP_BIN_ERR_FAIL, MI_ISP_API_CmdLoadBinFile(0, "/config/iqapi/major.bin", kKey));
    // 0xffffffff is the 32-bit hexadecimal form of -1, the value of ISP_BIN_ERR_FAIL.
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStdout().find(
                  "******************** Load api bin Fail - ERROR CODE (0xffffffff) ********************\n"));
}

TEST_F(IspApiBin, ResetTableZeroesItsBlocksAndRefusesTheRest) {
    // Filled with a non-zero value first, so that the zeros read back after the reset must come
    // from the reset itself.
    std::vector<uint8_t> a(1776, 0x42);
    ASSERT_EQ(0, MI_ISP_IQ_SetApi100E(2, a.data()));
    // The second argument is a table index, not an API id: index 10 stands for block 0x100E.
    ASSERT_EQ(0, MI_ISP_API_Reset(2, 10));
    EXPECT_EQ(std::vector<uint8_t>(1776, 0), board_block(0x100E, 2));
    // Gaps inside the table as well as indexes outside it. Each must be refused with -1 and a
    // message.
    for (uint32_t bad : {0u, 18u, 24u, 33u, 34u, 37u, 39u, 48u, 49u, 1000u}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, MI_ISP_API_Reset(2, bad));
        char want[80];
        // The width of 3 pads short indexes: 0 prints as two spaces and a 0, 18 as one space and
        // 18, while 1000 keeps its four digits.
        std::snprintf(want, sizeof want, "[MI_ISP_API_Reset] [Error] API ID = %3u is not support!\n", bad);
        EXPECT_EQ(want, testing::internal::GetCapturedStdout());
    }
    ASSERT_EQ(0, MI_ISP_API_ResetAll(2));
    // Exactly one set each: these blocks were not touched earlier in the test, and the refused
    // indexes above sent nothing to them. The two ids checked after this loop are left out of the
    // full reset.
    for (uint32_t id : {0x101Au, 0x100Cu, 0x101Fu, 0x102Au, 0x1021u}) EXPECT_EQ(1u, board_simdev_isp_calls(id, 1));
    EXPECT_EQ(0u, board_simdev_isp_calls(0x1001, 1));
    EXPECT_EQ(0u, board_simdev_isp_calls(0x1028, 1));
}

struct CaliCase {
    const char *file;
    // Also the index into the test's list of five device ids, so 0 to 4 are valid and 5 is the
    // first unknown item.
    uint32_t item;
    int32_t code;
    const char *message;
};

// A full block is 0x140 = 320 bytes and the head is 20. The size rows test just past the top
// (0x141 = 321) and below the head (0x0C = 12), while 0xDC = 220 shows that a partly filled block
// is accepted.
const CaliCase kCaliCases[] = {
    {"cali_v4_sum.bin", ISP_CALI_AWB, 0, "Checksum correct! Cali Item =  AWB\n"},
    {"cali_v4_sum.bin", ISP_CALI_OBC, 0, "Cali Item =  OBC\n"},
    {"cali_v4_sum.bin", ISP_CALI_SDC, 0, "Cali Item =  SDC\n"},
    {"cali_v4_sum.bin", ISP_CALI_ALSC, 0, "Cali Item = ALSC\n"},
    {"cali_v4_sum.bin", ISP_CALI_LSC, 0, "Cali Item =  LSC\n"},
    {"cali_v4_nosum.bin", ISP_CALI_LSC, 0, "Data size = 0x00000140, Checksum = 0x12345678("},
    {"cali_v4_part.bin", ISP_CALI_OBC, 0, "Data size = 0x000000DC"},
    {"cali_v2.bin", ISP_CALI_SDC, 0,
     "Version = 0x00000002, Data size = NA, Checksum = NA\n[MI_ISP_ALGO_API_CmdLoadCaliData] Calibration data - "
     "Reserved[0] = 0x00000033, Reserved[1] = 0x12345678, Reserved[2] = 0x00000011, Reserved[3] = 0x00000022\n"},
    {"cali_v2_sum.bin", ISP_CALI_ALSC, 0, "Checksum correct!"},
    {"cali_v4_badsum.bin", ISP_CALI_AWB, ISP_BIN_ERR_FAIL,
     "[MI_ISP_ALGO_API_CmdLoadCaliData] Input calibration data - Checksum error!\n"},
    {"cali_v4_sum.bin", 5, ISP_BIN_ERR_FAIL,
     "Cali Item = UNKNOWN\n[MI_ISP_ALGO_API_CmdLoadCaliData:2642] eCaliItem is not support!\n"},
    {"cali_big.bin", ISP_CALI_AWB, ISP_BIN_ERR_SHORT, "Data size = 0x00000141 is not within 20 .. 320 bytes\n"},
    {"cali_small.bin", ISP_CALI_AWB, ISP_BIN_ERR_SHORT, "Data size = 0x0000000C is not within 20 .. 320 bytes\n"},
    {"cali_short.bin", ISP_CALI_AWB, ISP_BIN_ERR_SHORT, "16 bytes: shorter than the 20-byte head\n"},
};

TEST_F(IspApiBin, EachCalibrationVariantGivesItsCodeAndOnlyAGoodOneReachesTheDevice) {
    // Ordered by calibration item, because ids[c.item] picks the block to read back. Reordering it
    // would make good bins look as if they went to the wrong id.
    const uint32_t ids[] = {0x240F, 0x2410, 0x2414, 0x2415, 0x2417};
    for (const CaliCase &c : kCaliCases) {
        SCOPED_TRACE(std::string(c.file) + " item " + std::to_string(c.item));
        board_simdev_reset();
        const std::vector<uint8_t> bin = fixture(c.file);
        ASSERT_FALSE(bin.empty());
        testing::internal::CaptureStdout();
        const int32_t r = MI_ISP_ALGO_API_CmdLoadCaliData(3, bin.data(), static_cast<uint32_t>(bin.size()), c.item);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.code, r);
        EXPECT_NE(std::string::npos, out.find(c.message)) << out;
        uint64_t sent = 0;
        // Adds up all five ids, so a block sent to the wrong one, or to two, is noticed.
        for (uint32_t id : ids) sent += board_simdev_isp_calls(id, 1);
        if (c.code != 0) {
            EXPECT_EQ(0u, sent);
            // Must leave before ids[c.item] is used: the unknown item 5 would index past the end
            // of the array.
            continue;
        }
        EXPECT_EQ(1u, sent);
        // The device gets the whole file, head included, on channel 3.
        EXPECT_EQ(bin, board_block(ids[c.item], 3));
    }
}

TEST_F(IspApiBin, CalibrationFileLoadsThroughTheBoardPaths) {
    const std::vector<uint8_t> bin = fixture("cali_v4_sum.bin");
    root_.write("/config/cali/awb.bin", std::string(bin.begin(), bin.end()));
    testing::internal::CaptureStdout();
    // Here the item comes before the path, whereas the in-memory loader takes the item last.
    EXPECT_EQ(0, MI_ISP_API_CmdLoadCaliData(0, ISP_CALI_AWB, "/config/cali/awb.bin"));
    EXPECT_EQ(ISP_BIN_ERR_FAIL, MI_ISP_API_CmdLoadCaliData(0, ISP_CALI_AWB, "/config/cali/none.bin"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("******************** Load calibration bin Success - /config/cali/awb.bin  "
                                          "********************\n"));
    EXPECT_NE(std::string::npos, out.find("[isp_api][MI_ISP_API_CmdLoadCaliData] File path does not exist. "
                                          "/config/cali/none.bin not found!\n"));
    // Still the block from the successful load: the attempt on the missing file did not replace
    // it.
    EXPECT_EQ(bin, board_block(0x240F));
}

TEST_F(IspApiBin, ByteSumWrapsAt32Bits) {
    // 16,843,010 x 255 = 2^32 + 254.
    std::vector<uint8_t> ff(16843010, 0xFF);
    // A null pointer gives 0 even with a non-zero length.
    EXPECT_EQ(0u, MI_ISP_ByteSum(nullptr, 5));
    // 3 x 255 = 765 does not fit in a byte, so this fails if the sum is kept in 8 bits.
    EXPECT_EQ(0xFFu * 3, MI_ISP_ByteSum(ff.data(), 3));
    EXPECT_EQ(254u, MI_ISP_ByteSum(ff.data(), static_cast<uint32_t>(ff.size())));
}

}  // namespace
