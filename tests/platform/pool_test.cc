// The block pool: partitions, fall-back to the system heap, LIFO reuse and
// the refusal of frees that would corrupt it.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kova/sanitizers.h"
#include "mem_pool.h"

namespace {

// Tests the block allocator through addresses and free counts: a test allocates with Malloc, asks
// partition_of() where the address lies, and compares nfree() before and after. The pool is one
// per process, so SetUp releases whatever pool is there and builds the default one, which gives
// every test full partitions. After TearDown there is no pool.
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        mem_pool_release();
        ASSERT_EQ(mem_pool_default_init(), 0);
    }
    void TearDown() override { mem_pool_release(); }

    static int partition_of(void *p) {
        mem_partition_info info;
        for (uint32_t i = 0; mem_pool_get_partition(i, &info) == 0; ++i) {
            // end is the last byte of the partition, hence the <=. The block size identifies the
            // partition because the default table uses each size once.
            if (p >= info.begin && p <= info.end) return static_cast<int>(info.memBlkSize);
        }
        return 0;  // system heap
    }
    static uint32_t nfree(uint32_t idx) {
        mem_partition_info info{};
        mem_pool_get_partition(idx, &info);
        return info.memNFree;
    }
};

TEST_F(PoolTest, DefaultTableLayout) {
    const uint32_t want[4][2] = {{16, 64}, {32, 32}, {64, 32}, {256, 8}};
    for (uint32_t i = 0; i < 4; ++i) {
        mem_partition_info info{};
        ASSERT_EQ(mem_pool_get_partition(i, &info), 0);
        EXPECT_EQ(info.memBlkSize, want[i][0]);
        EXPECT_EQ(info.memNBlks, want[i][1]);
        EXPECT_EQ(info.memNFree, want[i][1]);
        EXPECT_EQ(static_cast<char *>(info.end) - static_cast<char *>(info.begin) + 1,
                  static_cast<long>(want[i][0] * want[i][1]));
    }
    mem_partition_info info;
    EXPECT_EQ(mem_pool_get_partition(4, &info), -2);
}

TEST_F(PoolTest, RequestsFallThroughPartitionsToTheHeap) {
    struct Row {
        size_t size;
        int want_block;
    } rows[] = {{1, 16}, {16, 16}, {17, 32}, {20, 32}, {64, 64}, {65, 256}, {256, 256}, {257, 0}, {300, 0}};
    for (const Row &r : rows) {
        void *p = Malloc(r.size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(partition_of(p), r.want_block) << r.size;
        Free(p);
    }
    // With every 16-byte block taken, a 16-byte request takes a 32-byte one.
    std::vector<void *> held;
    for (int i = 0; i < 64; ++i) {
        held.push_back(Malloc(16));
        EXPECT_EQ(partition_of(held.back()), 16);
    }
    EXPECT_EQ(nfree(0), 0u);
    void *p = Malloc(16);
    EXPECT_EQ(partition_of(p), 32);
    held.push_back(p);
    // Exhaust every fitting partition: the heap serves.
    for (int i = 0; i < 31 + 32 + 8; ++i) held.push_back(Malloc(16));
    // The loop above took the 31 blocks left of 32 bytes, the 32 of 64 and the 8 of 256, so
    // nothing in the pool fits any more.
    p = Malloc(16);
    EXPECT_EQ(partition_of(p), 0);
    held.push_back(p);
    for (void *q : held) Free(q);
    EXPECT_EQ(nfree(0), 64u);
    EXPECT_EQ(nfree(1), 32u);
    EXPECT_EQ(nfree(2), 32u);
    EXPECT_EQ(nfree(3), 8u);
}

TEST_F(PoolTest, FreedBlockIsHandedOutNext) {
    void *a = Malloc(10);
    void *b = Malloc(10);
    Free(a);
    EXPECT_EQ(Malloc(10), a);
    Free(b);
    // a is freed last and so comes back first, then b.
    Free(a);
    EXPECT_EQ(Malloc(16), a);
    EXPECT_EQ(Malloc(16), b);
    Free(a);
    Free(b);
}

TEST_F(PoolTest, DoubleFreeIsIgnoredAndNeverHandsOutABlockTwice) {
    void *a = Malloc(32);
    void *b = Malloc(32);
    ASSERT_EQ(partition_of(a), 32);
    uint32_t before = nfree(1);
    Free(a);
    Free(a);  // ignored
    EXPECT_EQ(nfree(1), before + 1);
    void *c = Malloc(32);
    void *d = Malloc(32);
    // Had the second free linked the block in twice, both requests would get the same address.
    EXPECT_NE(c, d);
    EXPECT_EQ(c, a);
    Free(b);
    Free(c);
    Free(d);
    // Partition full: a further free of a pool block must not reach the
    // system allocator (ASan would report it).
    EXPECT_EQ(nfree(1), 32u);
    Free(a);
    EXPECT_EQ(nfree(1), 32u);
}

TEST_F(PoolTest, AddressInsideABlockIsIgnored) {
    auto *a = static_cast<char *>(Malloc(64));
    ASSERT_EQ(partition_of(a), 64);
    uint32_t before = nfree(2);
    Free(a + 8);
    EXPECT_EQ(nfree(2), before);
    Free(a);
    EXPECT_EQ(nfree(2), before + 1);
}

TEST_F(PoolTest, HeapBlocksAndBlocksFromBeforeThePoolGoToTheSystem) {
    mem_pool_release();
    void *early = Malloc(16);  // no pool yet: system heap
    // early keeps its heap address although a pool now exists, and Free must still pass it to the
    // system allocator.
    ASSERT_EQ(mem_pool_default_init(), 0);
    EXPECT_EQ(partition_of(early), 0);
    Free(early);
    void *big = Malloc(4000);
    EXPECT_EQ(partition_of(big), 0);
    Free(big);
    Free(nullptr);
}

TEST_F(PoolTest, BadTablesAreRefusedAndReleaseThePool) {
    mem_pool_release();
    const mem_part_table_t too_small[] = {{16, 4}, {4, 8}};  // a block must hold a pointer
    // One bad row refuses the whole table: the valid first row leaves no partition behind either.
    // A count of 1 and a null table are refused too.
    EXPECT_EQ(mem_pool_init(too_small, 2), -2);
    mem_partition_info info;
    EXPECT_EQ(mem_pool_get_partition(0, &info), -2);
    const mem_part_table_t one_block[] = {{16, 1}};
    EXPECT_EQ(mem_pool_init(one_block, 1), -2);
    EXPECT_EQ(mem_pool_init(nullptr, 1), -2);
    ASSERT_EQ(mem_pool_default_init(), 0);
}

#if defined(KOVA_ASAN_BUILD)
TEST_F(PoolTest, UseAfterFreeOfAPoolBlockIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pool keeps its memory after Free, so the second write lands in a block marked as
    // poisoned rather than in freed heap memory. volatile keeps the compiler from dropping the
    // stores.
    EXPECT_DEATH(
        {
            auto *p = static_cast<volatile char *>(Malloc(24));
            p[0] = 1;
            Free(const_cast<char *>(p));
            p[1] = 2;
        },
        "use-after-poison");
}
#endif

TEST_F(PoolTest, ConcurrentAllocationKeepsBlocksDistinct) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                // Sizes run through 8, 48, 88, 128 and 168, which use the 16, 64 and 256-byte
                // partitions. Each thread holds one block at a time, so at most four are out at
                // once.
                auto *p = static_cast<unsigned char *>(Malloc(static_cast<size_t>(8 + (i % 5) * 40)));
                ASSERT_NE(p, nullptr);
                p[0] = static_cast<unsigned char>(t);
                // Gives another thread the chance to write its own number, should it hold the same
                // block.
                std::this_thread::yield();
                EXPECT_EQ(p[0], t);
                Free(p);
            }
        });
    }
    for (auto &th : ts) th.join();
    EXPECT_EQ(nfree(0), 64u);
    EXPECT_EQ(nfree(3), 8u);
}

}  // namespace
