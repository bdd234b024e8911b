// The IQ item table, the file codec and the loader on the host board.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "board/board_simdev.h"
#include "isp_api.h"
#include "sigma3a_iq.h"
#include "test_board.h"

namespace {

// Checks the IQ data image at three levels: where the items lie, how a file becomes a store, and
// how the loader finds or refuses files. A file is a four-byte sum, low byte first, four more
// bytes, then DBG_ITEMS_DATA_SIZE bytes of items; image_file() builds one from a seed, and the
// tests damage or place copies of it. A refused parse or load must leave the caller's handle null,
// so those tests start from a junk pointer. A store that was obtained goes back through its
// release or destroy call, which clears the handle.
TEST(IspIqLayout, TotalAndNamedOffsets) {
    EXPECT_EQ(DBG_ITEMS_DATA_SIZE, DbgItems_LayoutOffsets());
    EXPECT_EQ(DBG_ITEMS_DATA_SIZE, DbgItems_LayoutOffsets());  // again: the same
    const DbgItemDesc *t = DbgItems_Table();
    // An item takes more room than its data: item 46 runs from 832 to item 47 at 1092, which is
    // 260 bytes for 64 x 4 bytes of data. If one item changes length, those behind it move and
    // their rows fail together.
    const struct {
        uint32_t item, off;
    } named[] = {
        {6, 48},      {7, 64},      {8, 80},      {9, 96},      {10, 112},    {21, 288},    {22, 304},
        {23, 320},    {24, 388},    {25, 456},    {26, 472},    {27, 488},    {28, 504},    {30, 536},
        {33, 584},    {34, 600},    {35, 616},    {36, 632},    {37, 648},    {38, 664},    {39, 680},
        {40, 716},    {41, 752},    {42, 768},    {45, 816},    {46, 832},    {47, 1092},   {48, 1108},
        {49, 1368},   {52, 4476},   {53, 4492},   {54, 4528},   {55, 4564},   {56, 4580},   {57, 4616},
        {58, 4652},   {59, 4668},   {67, 4796},   {68, 4812},   {69, 4828},   {70, 4844},   {71, 4880},
        {72, 4916},   {75, 5004},   {76, 5020},   {79, 5108},   {85, 5304},   {88, 5392},   {91, 5480},
        {94, 5568},   {97, 5656},   {103, 5752},  {106, 5840},  {113, 5992},  {116, 6080},  {122, 6276},
        {125, 6364},  {128, 6452},  {214, 8976},  {215, 8998},  {216, 9258},  {217, 9582},  {218, 9606},
        {219, 9970},  {220, 10334}, {221, 10698}, {222, 11062}, {223, 11102}, {224, 11298}, {225, 11314},
        {226, 11330}, {232, 11426}, {233, 11442}, {234, 11458}, {235, 11474}, {236, 11490}, {237, 11506},
    };
    for (const auto &n : named) {
        const uint32_t off = t[n.item].u32Offset;  // a packed field: copied before use
        EXPECT_EQ(n.off, off) << "item " << n.item;
    }
    // Counts per type code.
    uint32_t per_code[32] = {};
    int flagged = 0;
    for (uint32_t i = 0; i < DBG_ITEMS_COUNT; ++i) {
        const uint32_t index = t[i].u16Index;
        EXPECT_EQ(i, index);
        // The low five bits are the type code, so the index stays within per_code's 32 entries;
        // the upper three bits are flags, counted apart from the code.
        per_code[t[i].u8Type & 0x1F]++;
        flagged += (t[i].u8Type & 0xE0) != 0;
    }
    // The counts add up to 953, so a further item shows here as well as at the refused index 953
    // below.
    const struct {
        uint32_t code, n;
    } codes[] = {{0, 271}, {2, 189}, {3, 2}, {4, 81},  {5, 9},  {8, 111}, {10, 51}, {11, 10},
                 {12, 13}, {13, 70}, {15, 17}, {17, 47}, {19, 2}, {20, 2},  {22, 78}};
    for (const auto &c : codes) EXPECT_EQ(c.n, per_code[c.code]) << "code " << c.code;
    EXPECT_EQ(64, flagged);
    EXPECT_EQ(2u, DbgItems_ElementWidth(17));
    EXPECT_EQ(4u, DbgItems_ElementWidth(20));
    EXPECT_EQ(1u, DbgItems_ElementWidth(22));
}

// The sum covers the data alone, not the eight bytes ahead of it. The seed shifts each byte, so
// images with seeds 3, 7 and 9 differ at every position and a store filled from the wrong one
// cannot compare equal.
std::vector<uint8_t> image_file(uint32_t fill_seed) {
    std::vector<uint8_t> img(DBG_ITEMS_DATA_SIZE);
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 31 + fill_seed);
    const uint32_t sum = DbgItems_SumImage(img.data(), DBG_ITEMS_DATA_SIZE);
    std::vector<uint8_t> f(8 + img.size(), 0);
    for (int k = 0; k < 4; ++k) f[k] = static_cast<uint8_t>(sum >> (8 * k));
    std::copy(img.begin(), img.end(), f.begin() + 8);
    return f;
}

TEST(IspIqParse, SizeAndSumTable) {
    const std::vector<uint8_t> good = image_file(7);
    struct Row {
        const char *name;
        size_t len;
        int32_t sum_delta;
        int want;
    } rows[] = {
        {"exact", good.size(), 0, 0},          {"one short", good.size() - 1, 0, -1},
        {"head only", 8, 0, -1},               {"empty", 0, 0, -1},
        {"sum + 1", good.size(), 1, -1},       {"sum - 1", good.size(), -1, -1},
        {"1000 longer", good.size() + 1000, 0, 0},
    };
    for (const Row &r : rows) {
        std::vector<uint8_t> f = good;
        // Padding goes behind the image and outside the sum, so the file that is 1000 bytes longer
        // still parses.
        f.resize(r.len, 0xEE);
        // An empty file has no sum word to alter; the copy would run past its end.
        if (r.len >= 4) {
            uint32_t s;
            std::memcpy(&s, f.data(), 4);
            s += static_cast<uint32_t>(r.sum_delta);
            std::memcpy(f.data(), &s, 4);
        }
        DbgItemsStore *st = reinterpret_cast<DbgItemsStore *>(0x1);
        EXPECT_EQ(r.want, Sigma3A_ParseIqData(&st, f.data(), f.size())) << r.name;
        if (r.want == 0) {
            ASSERT_NE(nullptr, st);
            EXPECT_EQ(0, std::memcmp(st->pu8Data, good.data() + 8, DBG_ITEMS_DATA_SIZE));
        } else {
            EXPECT_EQ(nullptr, st) << r.name;
        }
        // Runs for the refused rows too, so a release has to accept a null handle.
        Sigma3A_ReleaseIqData(&st);
        EXPECT_EQ(nullptr, st);
    }
    DbgItemsStore *st = nullptr;
    EXPECT_EQ(-1, Sigma3A_ParseIqData(&st, nullptr, 60000));
    EXPECT_EQ(-1, Sigma3A_ParseIqData(nullptr, good.data(), good.size()));
}

TEST(IspIqParse, ItemsReadBackAndOutOfRangeRefused) {
    DbgItemsStore *st = nullptr;
    ASSERT_EQ(0, DbgItems_CreateStore(&st));
    const uint32_t target = 470;
    EXPECT_EQ(0, DbgItems_SetItem(st, 21, &target));
    uint32_t back = 0;
    EXPECT_EQ(0, DbgItems_GetItem(st, 21, &back));
    EXPECT_EQ(470u, back);
    uint32_t raw;
    // The value sits four bytes into the item: item 21 starts at 288, so 470 is found at 292.
    std::memcpy(&raw, st->pu8Data + 288 + 4, 4);
    EXPECT_EQ(470u, raw);
    EXPECT_EQ(64u * 4, DbgItems_GetItemSize(46));
    EXPECT_EQ(32u * 96, DbgItems_GetItemSize(49));
    EXPECT_EQ(1u, DbgItems_GetItemSize(224));
    EXPECT_EQ(0u, DbgItems_GetItemSize(0));  // a heading
    EXPECT_EQ(-1, DbgItems_GetItem(st, 953, &back));
    EXPECT_EQ(-1, DbgItems_SetItem(st, 953, &back));
    EXPECT_EQ(-1, DbgItems_GetItem(st, 0xFFFFFFFFu, &back));
    // The size query has no error value: 0 stands for a heading and for an index out of range
    // alike, so a caller cannot tell them apart.
    EXPECT_EQ(0u, DbgItems_GetItemSize(953));
    DbgItems_DestroyStore(&st);
    EXPECT_EQ(nullptr, st);
}

class IspIqLoad : public ::testing::Test {
protected:
    void SetUp() override {
        board_simdev_reset();
        ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
    }
    void TearDown() override { board_simdev_reset(); }
    void write_file(const std::string &dev_path, const std::vector<uint8_t> &bytes) {
        root_.write(dev_path, std::string(bytes.begin(), bytes.end()));
    }
    kova_test::TempBoardRoot root_;
};

TEST_F(IspIqLoad, BoardRootHoldsAGeneratedFileThatLoads) {
    DbgItemsStore *st = nullptr;
    ASSERT_EQ(0, Sigma3A_LoadIqFile(&st, 0));
    ASSERT_NE(nullptr, st);
    uint32_t target = 0;
    EXPECT_EQ(0, DbgItems_GetItem(st, 21, &target));
    EXPECT_EQ(470u, target);
    // GetItem is given no buffer size, so the variable has to be as wide as the item: two bytes
    // here, four for item 21.
    uint16_t conv = 0;
    EXPECT_EQ(0, DbgItems_GetItem(st, 230, &conv));
    EXPECT_EQ(40u, conv);
    Sigma3A_ReleaseIqData(&st);
}

TEST_F(IspIqLoad, FailingRootQueryUsesTheDefaultRoot) {
    // The file at the default root differs from the one the ISP would name.
    const std::vector<uint8_t> f = image_file(3);
    write_file("/config/iqfile/iqfile0.bin", f);
    // With the root query made to fail, the loader has to fall back on /config/iqfile; the count
    // of one further down shows that it did ask, and asked once.
    ASSERT_EQ(0, board_simdev_isp_fault(ISP_API_ID_IQ_ROOT, 0, -1));
    DbgItemsStore *st = nullptr;
    ASSERT_EQ(0, Sigma3A_LoadIqFile(&st, 0));
    EXPECT_EQ(0, std::memcmp(st->pu8Data, f.data() + 8, DBG_ITEMS_DATA_SIZE));
    Sigma3A_ReleaseIqData(&st);
    EXPECT_EQ(1u, board_simdev_isp_calls(ISP_API_ID_IQ_ROOT, 0));
    // No file: refused, handle cleared.
    std::remove(root_.host("/config/iqfile/iqfile0.bin").c_str());
    st = reinterpret_cast<DbgItemsStore *>(0x1);
    EXPECT_EQ(-1, Sigma3A_LoadIqFile(&st, 0));
    EXPECT_EQ(nullptr, st);
}

TEST_F(IspIqLoad, BadFilesRefused) {
    std::vector<uint8_t> f = image_file(9);
    struct {
        const char *name;
        bool directory;
        size_t len;
    } rows[] = {{"short", false, f.size() - 1}, {"huge", false, SIGMA3A_IQ_FILE_MAX + 1}, {"directory", true, 0}};
    for (const auto &r : rows) {
        // The rows share one path, and mkdir fails while the previous row's file is there.
        std::remove(root_.host("/config/iqfile/iqfile1.bin").c_str());
        if (r.directory) {
            ASSERT_EQ(0, mkdir(root_.host("/config/iqfile/iqfile1.bin").c_str(), 0755));
        } else {
            std::vector<uint8_t> g = f;
            // For the huge row the sum at the front stays valid and the parser accepts surplus
            // bytes, so the loader must refuse it for its size alone.
            g.resize(r.len, 0);
            write_file("/config/iqfile/iqfile1.bin", g);
        }
        DbgItemsStore *st = reinterpret_cast<DbgItemsStore *>(0x1);
        EXPECT_EQ(-1, Sigma3A_LoadIqFile(&st, 1)) << r.name;
        EXPECT_EQ(nullptr, st) << r.name;
        if (r.directory) rmdir(root_.host("/config/iqfile/iqfile1.bin").c_str());
    }
}

}  // namespace
