// The encrypted key-value file and the key-value calls: layout, reads and
// writes, limits, damaged files, and power cuts at every step of an update.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter_platform.h"
#include "crc_calc.h"
#include "kv_storage.h"
#include "platform_test_util.h"
#include "simplekv.h"
#include "uni_log.h"
#include <kova/byte_order.h>

namespace {

using platform_test::clock;

const char *const kDir = "/DeviceInfo/kova/";
const uint8_t kKey[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

std::string bytes(const uint8_t *p, uint32_t n) { return std::string(reinterpret_cast<const char *>(p), n); }

uint32_t le32(const std::string &s, size_t off) { return kova::load_le32(reinterpret_cast<const uint8_t *>(s.data()) + off); }

// The board's files without syncing to the disk: what is tested is the
// order of the calls, not the disk, and syncing would make the tests slow.
int no_sync(void *) { return 0; }
simplekv_file_ops quick_board_ops() {
    simplekv_file_ops ops = *simplekv_board_file_ops();
    ops.sync = no_sync;
    return ops;
}
const simplekv_file_ops kQuickOps = quick_board_ops();

class KvTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock();
        simplekv_set_file_ops(&kQuickOps);
        root_.write(std::string(kDir) + ".keep", "");
        ASSERT_EQ(kvs_init(kDir, kKey, 16), 0);
    }
    void TearDown() override {
        kvs_uninit();
        simplekv_set_file_ops(nullptr);
    }
    std::string db() const { return root_.read(std::string(kDir) + KV_DB_NAME); }
    std::string bak() const { return root_.read(std::string(kDir) + KV_DB_BAK_NAME); }
    std::string host(const char *name) const { return root_.host(std::string(kDir) + name); }
    void reboot() {
        kvs_uninit();
        ASSERT_EQ(kvs_init(kDir, kKey, 16), 0);
    }
    static op_ret put(const char *k, const std::string &v) {
        return kvs_write(k, reinterpret_cast<const uint8_t *>(v.data()), static_cast<uint32_t>(v.size()));
    }
    static std::string get(const char *k, op_ret *ret = nullptr) {
        uint8_t *v = nullptr;
        uint32_t n = 0;
        op_ret r = kvs_read(k, &v, &n);
        if (ret != nullptr) *ret = r;
        if (r != 0) return "<" + std::to_string(r) + ">";
        std::string s = bytes(v, n);
        kvs_free_data(v);
        return s;
    }
    // Lets a minute pass so that the next change takes a fresh backup first.
    static void minute_passes() { clock().advance_ms(61000); }
    void flip(const char *name, long off) {
        std::fstream f(host(name), std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(off);
        char c = 0;
        f.read(&c, 1);
        c = static_cast<char>(c ^ 0x5A);
        f.seekp(off);
        f.write(&c, 1);
    }
    kova_test::TempBoardRoot root_;
};

TEST_F(KvTest, FreshFileLayout) {
    std::string d = db();
    ASSERT_EQ(d.size(), 28700u);
    EXPECT_EQ(le32(d, 4), 2u);           // version
    EXPECT_EQ(le32(d, 12), 28700u);      // data_hd_size
    EXPECT_EQ(le32(d, 16), 0x55AA55AAu); // magic
    EXPECT_EQ(le32(d, 20), 512u);
    EXPECT_EQ(le32(d, 24), 0u);
    EXPECT_EQ(le32(d, 0), crc32_calc(reinterpret_cast<const uint8_t *>(d.data()) + 4, 24));
    // A fresh store makes its own key: the key file does not hold the caller's.
    std::string k = root_.read(std::string(kDir) + KV_KEY_NAME);
    ASSERT_EQ(k.size(), 16u);
    EXPECT_NE(k, bytes(kKey, 16));
}

TEST_F(KvTest, FirstValueLandsAfterTheTable) {
    ASSERT_EQ(put("a", std::string(20, 'v')), 0);
    std::string d = db();
    ASSERT_EQ(d.size(), 28800u);
    EXPECT_EQ(le32(d, 24), 1u);
    const size_t rec = 28;
    EXPECT_EQ(le32(d, rec), 1u);
    EXPECT_STREQ(d.c_str() + rec + 4, "a");
    EXPECT_EQ(le32(d, rec + 40), 100u);    // size 32 + 68
    EXPECT_EQ(le32(d, rec + 44), 28700u);  // start
    EXPECT_EQ(le32(d, rec + 48) & 0xFFFF, 32u);
    EXPECT_EQ(le32(d, rec + 52), crc32_calc(reinterpret_cast<const uint8_t *>(d.data()) + 28700, 32));
    EXPECT_EQ(le32(d, 0), crc32_calc(reinterpret_cast<const uint8_t *>(d.data()) + 4, 24 + 56));
    EXPECT_EQ(d.substr(28732), std::string(68, '\0'));
    // A 10-byte value reads back with its padding and a NUL behind it.
    ASSERT_EQ(put("ten", "0123456789"), 0);
    uint8_t *v = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(kvs_read("ten", &v, &n), 0);
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(bytes(v, 17), std::string("0123456789") + std::string(6, '\x06') + std::string(1, '\0'));
    kvs_free_data(v);
}

TEST_F(KvTest, WriteReadOverwriteDelete) {
    ASSERT_EQ(put("k1", "one"), 0);
    ASSERT_EQ(put("k2", "two"), 0);
    EXPECT_EQ(get("k1"), "one");
    ASSERT_EQ(put("k1", "uno"), 0);  // beside the live value: a new block, the old one deleted
    EXPECT_EQ(get("k1"), "uno");
    std::string d = db();
    EXPECT_EQ(le32(d, 28), 0u);
    EXPECT_EQ(le32(d, 24), 3u);
    ASSERT_EQ(put("k1", "one again"), 0);  // the deleted block of its last value is reused
    EXPECT_EQ(get("k1"), "one again");
    d = db();
    EXPECT_EQ(le32(d, 28), 1u);
    EXPECT_STREQ(d.c_str() + 28 + 4, "k1");
    EXPECT_EQ(le32(d, 28 + 2 * 56), 0u);
    EXPECT_EQ(le32(d, 24), 3u);
    ASSERT_EQ(put("k1", std::string(100, 'L')), 0);  // larger: a new block
    EXPECT_EQ(get("k1"), std::string(100, 'L'));
    d = db();
    EXPECT_EQ(le32(d, 28), 0u);
    EXPECT_EQ(le32(d, 24), 4u);
    // A later value that fits reuses a deleted block.
    ASSERT_EQ(put("k3", "three"), 0);
    EXPECT_EQ(le32(db(), 28), 1u);
    EXPECT_STREQ(db().c_str() + 28 + 4, "k3");
    EXPECT_EQ(kvs_delete("k2"), 0);
    op_ret r;
    get("k2", &r);
    EXPECT_EQ(r, -901);
    EXPECT_EQ(kvs_delete("absent"), 0);
    reboot();
    EXPECT_EQ(get("k1"), std::string(100, 'L'));
    EXPECT_EQ(get("k3"), "three");
    get("k2", &r);
    EXPECT_EQ(r, -901);
}

TEST_F(KvTest, EqualWriteIsSkipped) {
    std::string v(40, 'e');
    ASSERT_EQ(put("same", v), 0);
    uint32_t wr = le32(db(), 8);
    ASSERT_EQ(put("same", v), 0);
    EXPECT_EQ(le32(db(), 8), wr);
    ASSERT_EQ(put("same", v.substr(0, 39)), 0);  // one byte shorter: written
    EXPECT_EQ(le32(db(), 8), wr + 1);
    EXPECT_EQ(get("same"), v.substr(0, 39));
}

TEST_F(KvTest, KeyAndValueLimits) {
    std::string k32(32, 'k'), k33(33, 'k');
    ASSERT_EQ(put(k32.c_str(), "x"), 0);
    EXPECT_EQ(get(k32.c_str()), "x");
    op_ret r;
    get(k33.c_str(), &r);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(put(k33.c_str(), "x"), -2);
    EXPECT_EQ(kvs_delete(k33.c_str()), -1);
    EXPECT_EQ(kvs_write(nullptr, reinterpret_cast<const uint8_t *>("x"), 1), -1);
    // Empty value and the largest value whose padded form fits 16 bits.
    ASSERT_EQ(put("empty", ""), 0);
    EXPECT_EQ(get("empty"), "");
    std::string big(65519, 'b');
    ASSERT_EQ(put("big", big), 0);
    EXPECT_EQ(get("big"), big);
    EXPECT_EQ(put("bigger", std::string(65520, 'b')), -2);
    reboot();
    EXPECT_EQ(get("big"), big);
}

TEST_F(KvTest, TableFullAt513Keys) {
    for (int i = 0; i < 512; ++i) ASSERT_EQ(put(("key" + std::to_string(i)).c_str(), "v"), 0) << i;
    EXPECT_EQ(put("key512", "v"), -100);
    EXPECT_EQ(get("key511"), "v");
    // Overwrites of existing keys still work.
    ASSERT_EQ(put("key7", "w"), 0);
    EXPECT_EQ(get("key7"), "w");
}

// The store's lines, all at the debug level (none at trace), name the record, its place and
// the reason for each choice, so that a service log shows where a value went.
std::mutex g_log_mu;
std::vector<std::string> g_log;
void capture_log(const char *line) {
    std::lock_guard<std::mutex> lk(g_log_mu);
    g_log.emplace_back(line);
}

TEST_F(KvTest, LogLinesNameEachChoice) {
    ASSERT_EQ(adapter_platform_init(), 0);
    ASSERT_EQ(uni_log_add_output(DEF_OUTPUT_NAME, capture_log), 0);
    uint32_t was = LOG_LEVEL_NOTICE;
    uni_log_get_level(&was);
    uni_log_set_level(LOG_LEVEL_TRACE);
    {
        std::lock_guard<std::mutex> lk(g_log_mu);
        g_log.clear();
    }
    ASSERT_EQ(put("a1", std::string(20, 'x')), 0);    // new record 0 at 28700, size 100
    ASSERT_EQ(put("a1", "short"), 0);                  // beside it: record 1
    ASSERT_EQ(put("a1", std::string(120, 'y')), 0);    // 128 bytes stored: record 2
    ASSERT_EQ(put("b1", "v"), 0);                      // reuses record 0's block
    ASSERT_EQ(put("a2", "v"), 0);                      // and record 1's
    ASSERT_EQ(kvs_fuzzy_delete("a"), 0);
    ASSERT_EQ(kvs_delete("b1"), 0);
    uni_log_set_level(was);
    uni_log_add_output(DEF_OUTPUT_NAME, uni_log_output);
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lk(g_log_mu);
        lines = g_log;
    }
    const char *want[] = {
        "write key:a1 And Value Len:20",
        "new space 0 startpos:28700 size:100",
        "new space. seek to end and write zero",
        "new space 1 startpos:28800 size:84",
        "1 key same BUT size old 84 < new 128 need find new hd",
        "new space 2 startpos:28884 size:196",
        "0 valid is false AND size old 100 >= new 16",
        "find 0 available space",
        "reuse available space 28700",
        "find 1 available space",
        "cnt:3 delete bit arr len:1",
        "fuzzy del find 1 a2 And set Arr[0]=0x2",
        "fuzzy del find 2 a1 And set Arr[0]=0x6",
        "Delete key:2 a1",
        "delete key find 0",
        "Delete key:b1 0 success",
        "Delete success",
    };
    for (const char *w : want) {
        bool found = false;
        for (const std::string &l : lines) {
            if (l.find(w) != std::string::npos) {
                found = l.find(" KOVA Debug]") != std::string::npos;
                break;
            }
        }
        EXPECT_TRUE(found) << w;
    }
    if (::testing::Test::HasFailure())
        for (const std::string &l : lines) printf("%s", l.c_str());
}

// A change a minute or more after the last copy is preceded by a copy of the
// file as it was; a change sooner arms the 120-s timer, whose copy then holds
// every change of the burst.
TEST_F(KvTest, BackupNowThenDeferredAfterABurst) {
    minute_passes();
    ASSERT_EQ(put("k1", "first"), 0);
    std::string before_k1 = bak();
    EXPECT_EQ(before_k1.size(), 28700u);  // the empty store, copied before k1 was written
    EXPECT_EQ(le32(before_k1, 24), 0u);
    clock().advance_ms(10000);
    ASSERT_EQ(put("k2", "second"), 0);
    EXPECT_EQ(bak(), before_k1);  // too soon: no copy, the timer is armed
    clock().advance_ms(119000 - 20);
    ASSERT_TRUE(platform_test::timer_tick());
    EXPECT_EQ(bak(), before_k1);  // 119 s after the last change
    ASSERT_TRUE(platform_test::timer_advance(1020));
    EXPECT_EQ(bak(), db());  // the deferred copy holds both changes
    EXPECT_EQ(le32(bak(), 24), 2u);
}

// Formatting empties the index; the value area stays and is written over.
TEST_F(KvTest, FormatEmptiesTheIndex) {
    ASSERT_EQ(put("k1", "first"), 0);
    ASSERT_EQ(put("k2", "second"), 0);
    size_t size = db().size();
    ASSERT_EQ(kvs_format(), 0);
    std::string d = db();
    EXPECT_EQ(d.size(), size);
    EXPECT_EQ(le32(d, 4), 2u);           // version
    EXPECT_EQ(le32(d, 8), 1u);           // wr_count restarts
    EXPECT_EQ(le32(d, 24), 0u);          // mag_rec_cnt
    EXPECT_EQ(le32(d, 0), crc32_calc(reinterpret_cast<const uint8_t *>(d.data()) + 4, 24));
    op_ret r;
    get("k1", &r);
    EXPECT_EQ(r, -901);
    reboot();
    get("k2", &r);
    EXPECT_EQ(r, -901);
    ASSERT_EQ(put("k3", "third"), 0);
    EXPECT_EQ(le32(db(), 28 + 44), 28700u);  // the first record starts over at the value area
    EXPECT_EQ(get("k3"), "third");
}

// After the factory reset the files are gone; calls fail cleanly until the
// store is initialised again, which starts an empty store.
TEST_F(KvTest, FactoryResetRemovesTheFilesAndRefusesCalls) {
    ASSERT_EQ(put("k1", "first"), 0);
    clock().advance_ms(1000);
    ASSERT_EQ(put("k2", "second"), 0);  // arms the deferred backup
    ASSERT_EQ(simplekv_factory(), 0);
    EXPECT_FALSE(std::filesystem::exists(host(KV_DB_NAME)));
    EXPECT_FALSE(std::filesystem::exists(host(KV_DB_BAK_NAME)));
    op_ret r;
    get("k1", &r);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(put("k3", "third"), -3);
    EXPECT_EQ(kvs_delete("k1"), -2);
    EXPECT_EQ(kvs_format(), -1);
    clock().advance_ms(120000);
    ASSERT_TRUE(platform_test::timer_advance(20));  // the armed backup finds no file
    EXPECT_FALSE(std::filesystem::exists(host(KV_DB_BAK_NAME)));
    reboot();
    get("k1", &r);
    EXPECT_EQ(r, -901);
    ASSERT_EQ(put("k1", "again"), 0);
    EXPECT_EQ(get("k1"), "again");
}

TEST_F(KvTest, PrefixReadsAndDeletes) {
    ASSERT_EQ(put("a1", "x1"), 0);
    ASSERT_EQ(put("b1", "y1"), 0);
    ASSERT_EQ(put("A2", "x2"), 0);
    uint32_t idx = 0;
    uint8_t *v;
    uint32_t n;
    std::vector<std::string> seen;
    op_ret r;
    while ((r = kvs_fuzzy_read("a", &idx, &v, &n)) == 0) {
        seen.push_back(bytes(v, n));
        kvs_free_data(v);
    }
    EXPECT_EQ(r, -901);
    EXPECT_EQ(idx, 2u);
    EXPECT_EQ(seen, (std::vector<std::string>{"x1", "x2"}));
    ASSERT_EQ(kvs_fuzzy_delete("a"), 0);
    get("a1", &r);
    EXPECT_EQ(r, -901);
    EXPECT_EQ(get("b1"), "y1");
}

TEST_F(KvTest, DamagedValueIsRestoredFromTheBackup) {
    ASSERT_EQ(put("k1", "first"), 0);
    minute_passes();
    ASSERT_EQ(put("k2", "second"), 0);  // backed up before: the backup holds k1
    kvs_uninit();
    flip(KV_DB_NAME, 28700 + 3);
    ASSERT_EQ(kvs_init(kDir, kKey, 16), 0);
    EXPECT_EQ(get("k1"), "first");
    // What changed since the last backup copy is what a restore loses.
    op_ret r;
    get("k2", &r);
    EXPECT_EQ(r, -901);
}

TEST_F(KvTest, DamagedHeaderIsRestoredFromTheBackup) {
    ASSERT_EQ(put("k1", "first"), 0);
    minute_passes();
    ASSERT_EQ(put("k1", "second"), 0);
    kvs_uninit();
    flip(KV_DB_NAME, 16);  // magic
    ASSERT_EQ(kvs_init(kDir, kKey, 16), 0);
    EXPECT_EQ(get("k1"), "first");
}

TEST_F(KvTest, DamagedBackupLeavesTheStoreAlone) {
    ASSERT_EQ(put("k1", "first"), 0);
    minute_passes();
    ASSERT_EQ(put("k2", "second"), 0);
    kvs_uninit();
    flip(KV_DB_BAK_NAME, 100);
    ASSERT_EQ(kvs_init(kDir, kKey, 16), 0);
    EXPECT_EQ(get("k1"), "first");
    EXPECT_EQ(get("k2"), "second");
}

TEST_F(KvTest, BothDamagedGiveAnEmptyStoreAndKeepTheFiles) {
    ASSERT_EQ(put("k1", "first"), 0);
    minute_passes();
    ASSERT_EQ(put("k2", "second"), 0);
    kvs_uninit();
    flip(KV_DB_NAME, 16);
    flip(KV_DB_BAK_NAME, 16);
    ASSERT_EQ(kvs_init(kDir, kKey, 16), 0);
    op_ret r;
    get("k1", &r);
    EXPECT_EQ(r, -901);  // nothing invented
    EXPECT_TRUE(std::filesystem::exists(host(KV_DB_NAME ".corrupt")));
    EXPECT_TRUE(std::filesystem::exists(host(KV_DB_BAK_NAME ".corrupt")));
    // The store works on.
    ASSERT_EQ(put("k3", "third"), 0);
    EXPECT_EQ(get("k3"), "third");
}

TEST_F(KvTest, HostileFileFieldsAreRefused) {
    ASSERT_EQ(put("k1", "first"), 0);
    minute_passes();
    ASSERT_EQ(put("k2", "second"), 0);
    kvs_uninit();
    struct Case {
        long off;
        uint32_t value;
    } cases[] = {{24, 600}, {20, 4096}, {12, 99999}, {28 + 44, 0x7FFFFFF0}, {28 + 40, 0x10000000}};
    std::string good = db();
    for (const Case &c : cases) {
        std::string d = good;
        for (int i = 0; i < 4; ++i) d[static_cast<size_t>(c.off) + i] = static_cast<char>(c.value >> (8 * i));
        // Re-sign the header so that only the field itself is wrong.
        uint32_t cnt = le32(d, 24) <= 512 ? le32(d, 24) : 0;
        uint32_t crc = crc32_calc(reinterpret_cast<const uint8_t *>(d.data()) + 4, static_cast<uint16_t>(24 + 56 * cnt));
        for (int i = 0; i < 4; ++i) d[static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
        root_.write(std::string(kDir) + KV_DB_NAME, d);
        ASSERT_EQ(kvs_init(kDir, kKey, 16), 0) << c.off;
        EXPECT_EQ(get("k1"), "first") << c.off;  // from the backup
        kvs_uninit();
        root_.write(std::string(kDir) + KV_DB_NAME, good);
    }
}

// Rewrites the header CRC of a hand-edited file so that only the table is wrong.
void resign(std::string *d) {
    uint32_t cnt = le32(*d, 24) <= 512 ? le32(*d, 24) : 0;
    uint32_t crc = crc32_calc(reinterpret_cast<const uint8_t *>(d->data()) + 4, static_cast<uint16_t>(24 + 56 * cnt));
    for (int i = 0; i < 4; ++i) (*d)[static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
}
void set32(std::string *d, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*d)[off + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

TEST_F(KvTest, OutOfOrderBlocksPlaceANewKeyAfterTheHighestBlock) {
    ASSERT_EQ(put("k1", "first"), 0);
    ASSERT_EQ(put("k2", "second"), 0);
    kvs_uninit();
    std::string d = db();
    // The two records swap places in the table: k2's block (the higher one)
    // is now listed first.
    const uint32_t k2_end = le32(d, 84 + 44) + le32(d, 84 + 40);
    std::string r0 = d.substr(28, 56), r1 = d.substr(84, 56);
    d.replace(28, 56, r1);
    d.replace(84, 56, r0);
    resign(&d);
    root_.write(std::string(kDir) + KV_DB_NAME, d);
    ASSERT_EQ(kvs_init(kDir, kKey, 16), 0);
    EXPECT_EQ(get("k1"), "first");
    EXPECT_EQ(get("k2"), "second");
    ASSERT_EQ(put("k3", "third"), 0);
    EXPECT_EQ(le32(db(), 28 + 2 * 56 + 44), k2_end);  // behind k2's block, not over it
    reboot();
    EXPECT_EQ(get("k1"), "first");
    EXPECT_EQ(get("k2"), "second");
    EXPECT_EQ(get("k3"), "third");
}

TEST_F(KvTest, OverlappingBlocksAndDuplicateKeysAreRefused) {
    ASSERT_EQ(put("k1", "first"), 0);
    minute_passes();
    ASSERT_EQ(put("k2", "second"), 0);  // the backup holds k1 only
    kvs_uninit();
    const std::string good = db(), good_bak = bak();
    struct Case {
        const char *what;
        void (*edit)(std::string *);
    } cases[] = {
        {"k2's block starts inside k1's", [](std::string *d) { set32(d, 84 + 44, 28750); }},
        {"k1's block runs into k2's", [](std::string *d) { set32(d, 28 + 40, 101); }},
        {"k1 twice", [](std::string *d) { std::memcpy(&(*d)[84 + 4], "k1", 3); }},
    };
    for (const Case &c : cases) {
        std::string d = good;
        c.edit(&d);
        resign(&d);
        root_.write(std::string(kDir) + KV_DB_NAME, d);
        ASSERT_EQ(kvs_init(kDir, kKey, 16), 0) << c.what;
        EXPECT_NE(db(), d) << c.what;  // refused and rebuilt from the backup
        EXPECT_EQ(get("k1"), "first") << c.what;
        op_ret r = 0;
        get("k2", &r);
        EXPECT_NE(r, 0) << c.what;
        // A delete leaves no older copy of the key behind.
        ASSERT_EQ(kvs_delete("k1"), 0) << c.what;
        get("k1", &r);
        EXPECT_NE(r, 0) << c.what;
        ASSERT_EQ(put("k4", "fourth"), 0) << c.what;
        kvs_uninit();
        root_.write(std::string(kDir) + KV_DB_NAME, good);
        root_.write(std::string(kDir) + KV_DB_BAK_NAME, good_bak);
    }
}

TEST_F(KvTest, OnlyTheBackupLeftKeepsTheKey) {
    ASSERT_EQ(put("k1", "first"), 0);
    minute_passes();
    ASSERT_EQ(put("k2", "second"), 0);
    kvs_uninit();
    std::string key_before = root_.read(std::string(kDir) + KV_KEY_NAME);
    std::filesystem::remove(host(KV_DB_NAME));
    ASSERT_EQ(kvs_init(kDir, kKey, 16), 0);
    EXPECT_EQ(get("k1"), "first");  // decrypted with the key the values were written with
    EXPECT_EQ(root_.read(std::string(kDir) + KV_KEY_NAME), key_before);
}

TEST_F(KvTest, UnreadableKeyFileFailsInit) {
    ASSERT_EQ(put("k1", "first"), 0);
    kvs_uninit();
    root_.write(std::string(kDir) + KV_KEY_NAME, "short");
    EXPECT_NE(kvs_init(kDir, kKey, 16), 0);
    uint8_t *v;
    uint32_t n;
    EXPECT_EQ(kvs_read("k1", &v, &n), -1);
    root_.write(std::string(kDir) + KV_KEY_NAME, std::string(16, 'x'));
}

TEST_F(KvTest, ConcurrentWritersEndWithTheLastWrite) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; ++t) {
        ts.emplace_back([t] {
            for (int i = 0; i < 30; ++i) {
                std::string v = "t" + std::to_string(t) + "-" + std::to_string(i % 2);
                ASSERT_EQ(put("shared", v), 0);
                ASSERT_EQ(put(("own" + std::to_string(t)).c_str(), std::to_string(i)), 0);
            }
        });
    }
    for (auto &t : ts) t.join();
    std::string last = get("shared");
    EXPECT_EQ(last.size(), 4u);
    for (int t = 0; t < 3; ++t) EXPECT_EQ(get(("own" + std::to_string(t)).c_str()), "29");
    reboot();
    EXPECT_EQ(get("shared"), last);
}

// Files of older versions, built byte by byte: version 1 keeps plain values
// after a 28700-byte table, version 0 after a 2048-byte one.
std::string old_file(uint32_t version, uint32_t hd_size) {
    std::string f(hd_size, '\0');
    auto put = [&f](size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[off + i] = static_cast<char>(v >> (8 * i));
    };
    const std::string hello = "hello", gone = "old-secret";
    uint32_t start = hd_size;
    put(4, version);
    put(12, hd_size);
    put(16, 0x55AA55AA);
    put(20, 512);
    put(24, 2);
    // Record 0: "a" = "hello", valid; record 1: "b", deleted.
    put(28, 1);
    f[32] = 'a';
    put(28 + 40, 73);
    put(28 + 44, start);
    put(28 + 48, 5);
    put(28 + 52, crc32_calc(reinterpret_cast<const uint8_t *>(hello.data()), 5));
    put(84, 0);
    f[88] = 'b';
    put(84 + 40, 70);
    put(84 + 44, start + 73);
    put(84 + 48, 10);
    std::string values = hello + std::string(68, '\0') + gone + std::string(60, '\0');
    uint32_t crc = crc32_calc(reinterpret_cast<const uint8_t *>(f.data()) + 4, 24 + 56 * 2);
    put(0, crc);
    return f + values;
}

TEST_F(KvTest, OlderFileVersionsAreUpgraded) {
    struct Case {
        uint32_t version, hd_size;
    } cases[] = {{1, 28700}, {0, 2048}};
    for (const Case &c : cases) {
        kvs_uninit();
        std::filesystem::remove_all(root_.host(kDir));
        root_.write(std::string(kDir) + KV_DB_NAME, old_file(c.version, c.hd_size));
        ASSERT_EQ(kvs_init(kDir, kKey, 16), 0) << c.version;
        EXPECT_EQ(get("a"), "hello") << c.version;
        op_ret r;
        get("b", &r);
        EXPECT_EQ(r, -901);
        std::string d = db();
        EXPECT_EQ(le32(d, 4), 2u);
        EXPECT_EQ(le32(d, 12), 28700u);
        // The deleted value's block is wiped; the live one is now encrypted.
        EXPECT_EQ(d.find("old-secret"), std::string::npos);
        EXPECT_EQ(d.find("hello"), std::string::npos);
        reboot();
        EXPECT_EQ(get("a"), "hello") << c.version;
    }
}

/* ---- Power cuts ---------------------------------------------------------- */

// A file layer over descriptors (no buffering that a cut could keep) that
// counts the calls which change files and, from a chosen one on, fails every
// call as a dead process would; the cut write is torn halfway.
struct CutFiles {
    static int count;
    static int cut_at;  // 0: never
    static bool once;   // fail only the chosen call
    static std::vector<int> fds;
    static bool dead(bool changes) {
        if (cut_at == 0) return false;
        if (changes) ++count;
        if (once) return changes && count == cut_at;
        return count >= cut_at;
    }
    static void *open(const char *path, const char *mode) {
        bool trunc = strchr(mode, 'w') != nullptr;
        if (dead(trunc)) return nullptr;
        char host[512];
        if (board_map_path(path, host, sizeof host) != 0) return nullptr;
        int flags = strchr(mode, '+') != nullptr ? O_RDWR : O_RDONLY;
        if (trunc) flags |= O_CREAT | O_TRUNC;
        int fd = ::open(host, flags, 0644);
        if (fd < 0) return nullptr;
        fds.push_back(fd);
        return reinterpret_cast<void *>(static_cast<intptr_t>(fd) + 1);
    }
    static int fd_of(void *f) { return static_cast<int>(reinterpret_cast<intptr_t>(f) - 1); }
    static size_t read(void *buf, size_t n, void *f) {
        if (dead(false)) return 0;
        ssize_t r = ::read(fd_of(f), buf, n);
        return r < 0 ? 0 : static_cast<size_t>(r);
    }
    static size_t write(const void *buf, size_t n, void *f) {
        if (dead(true)) {
            if (!once && count == cut_at && n > 1) (void)!::write(fd_of(f), buf, n / 2);  // torn
            return 0;
        }
        ssize_t r = ::write(fd_of(f), buf, n);
        return r < 0 ? 0 : static_cast<size_t>(r);
    }
    static int seek(void *f, long off, int whence) {
        if (dead(false)) return -1;
        return lseek(fd_of(f), off, whence) < 0 ? -1 : 0;
    }
    static int flush(void *) { return dead(false) ? -1 : 0; }
    // Written data is in the file as soon as write returns (no buffer a cut
    // could lose), so syncing has nothing to add here.
    static int sync(void *) { return dead(true) ? -1 : 0; }
    static int close(void *f) {
        if (dead(false)) return -1;  // the descriptor stays with the dead process
        int fd = fd_of(f);
        for (auto it = fds.begin(); it != fds.end(); ++it)
            if (*it == fd) {
                fds.erase(it);
                break;
            }
        return ::close(fd);
    }
    static int remove(const char *p) { return dead(true) ? -1 : board_remove(p); }
    static int rename(const char *a, const char *b) { return dead(true) ? -1 : board_rename(a, b); }
    static int exists(const char *p) { return board_access(p, F_OK) == 0; }
    static long size(void *f) {
        if (dead(false)) return -1;
        struct stat st;
        return fstat(fd_of(f), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    }
    // The process "dies": whatever it held open is dropped without writing.
    static void power_off() {
        for (int fd : fds) ::close(fd);
        fds.clear();
    }
};
int CutFiles::count = 0;
int CutFiles::cut_at = 0;
bool CutFiles::once = false;
std::vector<int> CutFiles::fds;

const simplekv_file_ops kCutOps = {CutFiles::open,  CutFiles::read,   CutFiles::write,  CutFiles::seek,
                                   CutFiles::flush, CutFiles::sync,   CutFiles::close,  CutFiles::remove,
                                   CutFiles::rename, CutFiles::exists, CutFiles::size};

class KvCutTest : public ::testing::Test {
protected:
    void SetUp() override { clock(); }
    void TearDown() override {
        kvs_uninit();
        CutFiles::power_off();
        simplekv_set_file_ops(nullptr);
    }
};

// Runs one update with the k-th changing call cut (or failed once); returns
// false when the update finished before reaching that call.
// burst: "other" is written a minute after "k" (taking the backup) and the
// update comes 10 s after it, too soon for a fresh copy of its own.
bool update_with_fault(const kova_test::TempBoardRoot &root, int k, bool once, std::string *after,
                       bool burst = false) {
    std::filesystem::remove_all(root.host(kDir));
    root.write(std::string(kDir) + ".keep", "");
    simplekv_set_file_ops(&kCutOps);
    CutFiles::cut_at = 0;
    CutFiles::count = 0;
    CutFiles::once = false;
    EXPECT_EQ(kvs_init(kDir, kKey, 16), 0);
    if (!burst) {
        EXPECT_EQ(kvs_write("other", reinterpret_cast<const uint8_t *>("keep"), 4), 0);
    }
    EXPECT_EQ(kvs_write("k", reinterpret_cast<const uint8_t *>("old-value"), 9), 0);
    clock().advance_ms(61000);
    if (burst) {
        EXPECT_EQ(kvs_write("other", reinterpret_cast<const uint8_t *>("keep"), 4), 0);
        clock().advance_ms(10000);
    }
    CutFiles::count = 0;
    CutFiles::cut_at = k;
    CutFiles::once = once;
    std::string fresh(40, 'N');
    op_ret w = kvs_write("k", reinterpret_cast<const uint8_t *>(fresh.data()), 40);
    bool reached = CutFiles::count >= k;
    if (once) {
        // In the same process: the store reads what it reported.
        uint8_t *v = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(kvs_read("k", &v, &n), 0) << k;
        std::string now = v != nullptr ? bytes(v, n) : "";
        if (w == 0) {
            EXPECT_EQ(now, fresh) << k;
        } else {
            EXPECT_EQ(now, "old-value") << k;
        }
        kvs_free_data(v);
    }
    kvs_uninit();
    CutFiles::power_off();
    CutFiles::cut_at = 0;
    // Power back: start again from what is on the files.
    EXPECT_EQ(kvs_init(kDir, kKey, 16), 0) << k;
    uint8_t *v = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(kvs_read("k", &v, &n), 0) << k;
    *after = v != nullptr ? bytes(v, n) : "";
    kvs_free_data(v);
    v = nullptr;
    EXPECT_EQ(kvs_read("other", &v, &n), 0) << k;
    EXPECT_EQ(v != nullptr ? bytes(v, n) : "", "keep") << k;
    kvs_free_data(v);
    if (w == 0 && !once) {
        EXPECT_EQ(*after, fresh) << k;  // reported written: it is there
    }
    kvs_uninit();
    simplekv_set_file_ops(nullptr);
    return reached;
}

TEST_F(KvCutTest, PowerCutAtEveryStepKeepsOldOrNewValue) {
    kova_test::TempBoardRoot root;
    int steps = 0;
    for (int k = 1; k < 200; ++k) {
        std::string after;
        bool reached = update_with_fault(root, k, false, &after);
        EXPECT_TRUE(after == "old-value" || after == std::string(40, 'N')) << "cut at " << k << ": " << after;
        if (!reached) break;
        ++steps;
    }
    EXPECT_GT(steps, 4);  // the backup copy, the value, the header and their syncs
}

// A change made within a minute of the last backup has no copy of its own to
// fall back on: a cut in it must still leave every change reported before it.
TEST_F(KvCutTest, PowerCutInABurstKeepsTheChangesBeforeIt) {
    kova_test::TempBoardRoot root;
    for (bool once : {false, true}) {
        int steps = 0;
        for (int k = 1; k < 200; ++k) {
            std::string after;
            bool reached = update_with_fault(root, k, once, &after, true);
            EXPECT_TRUE(after == "old-value" || after == std::string(40, 'N'))
                << (once ? "fail" : "cut") << " at " << k << ": " << after;
            if (!reached) break;
            ++steps;
        }
        EXPECT_GT(steps, 2) << once;  // the value, the header and their syncs
    }
}

TEST_F(KvCutTest, FailedCallAtEveryStepRollsBack) {
    kova_test::TempBoardRoot root;
    for (int k = 1; k < 200; ++k) {
        std::string after;
        bool reached = update_with_fault(root, k, true, &after);
        EXPECT_TRUE(after == "old-value" || after == std::string(40, 'N')) << "fail at " << k << ": " << after;
        if (!reached) break;
    }
}

}  // namespace
