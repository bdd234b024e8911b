// Logger, address classes, pools, message buffers, topic queues and the
// small utilities of the transport.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "kova_p2p_log.h"
#include "kova_p2p_misc.h"
#include "kova_p2p_pool.h"
#include "kova_p2p_rtc.h"
#include "test_board.h"

namespace {

// Checks the transport's base pieces one at a time through their C calls: log, address classes,
// block and guarded pools, message buffers, topic queues, and string, hex, JSON and ring helpers.
// A test builds the objects it needs, drives them to their limits and past them, and takes them
// down in the order their ownership asks for. Log level, quiet flag and log file live in the
// library and outlast a test, so the quiet flag and both log files are put back inside the test
// that sets them. Where time shows in a result, a fake clock fixes it.
sockaddr_storage addr(const char *text) {
    sockaddr_storage ss{};
    // A colon occurs in IPv6 text but not in dotted IPv4, so it picks the family. The port stays
    // zero from the initialisation.
    if (strchr(text, ':')) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &a->sin6_addr);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, text, &a->sin_addr);
    }
    return ss;
}

TEST(P2pLog, LevelFilterAndLineFormat) {
    // The line's time stamp is this value divided by a million, which is why the expected text
    // starts with 1234567.
    kova_test::FakeClock clock(1234567ull * 1000000ull);
    // Level 2 lies above DEBUG, so the first print is dropped, and not above INFO, so the later
    // print to the file still gets through.
    kova_p2p_log_set_level(2);
    testing::internal::CaptureStderr();
    kova_p2p_log_print(KOVA_P2P_LOG_DEBUG, "src/kova_rtc", 10, "hidden\n");
    kova_p2p_log_print(KOVA_P2P_LOG_ERROR, "src/kova_rtc", 42, "boom %d\n", 7);
    std::string out = testing::internal::GetCapturedStderr();
    // Captured output is no terminal: a plain line.
    EXPECT_EQ(out, "1234567 ERROR src/kova_rtc:42: boom 7\n");
    // Quiet silences even FATAL on standard error. It has to be cleared again below, or later
    // captures would come back empty.
    kova_p2p_log_set_quiet(1);
    testing::internal::CaptureStderr();
    kova_p2p_log_print(KOVA_P2P_LOG_FATAL, "f", 1, "x\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    kova_p2p_log_set_quiet(0);
    FILE *fp = tmpfile();
    kova_p2p_log_set_fp(fp);
    // Whatever standard error receives while the file is set is caught and dropped; only the
    // file's content is checked.
    testing::internal::CaptureStderr();
    kova_p2p_log_print(KOVA_P2P_LOG_INFO, "src/kova_sdp", 5, "hi\n");
    testing::internal::GetCapturedStderr();
    // The logger lets go of the stream before it is closed, so no later print can write to a
    // closed file. The rewind then lets the test read what was written.
    kova_p2p_log_set_fp(nullptr);
    rewind(fp);
    char line[128] = {0};
    ASSERT_NE(fgets(line, sizeof line, fp), nullptr);
    // Level names are padded to five characters: INFO gets one extra blank, ERROR above fills the
    // field.
    EXPECT_STREQ(line, "1234567 INFO  src/kova_sdp:5: hi\n");
    fclose(fp);
}

// The application's log file follows the level its owner gives at the
// time, below the standard error stream's or above it.
TEST(P2pLog, FileOfTheApplicationHasItsOwnLevel) {
    kova_test::FakeClock clock(7000ull * 1000000ull);
    kova_p2p_log_set_level(KOVA_P2P_LOG_INFO);
    // Static, because the callback is a plain function pointer and its lambda can therefore
    // capture nothing.
    static int file_level;
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    kova_p2p_rtc_set_log_file(fp, [] { return file_level; });
    testing::internal::CaptureStderr();
    // Standard error stays at INFO, so it shows the info line in both rounds. The file takes both
    // lines at TRACE (printed as 0) and neither at WARN (printed as 3), which shows that the
    // callback is asked anew rather than once at set-up.
    for (int level : {KOVA_P2P_LOG_TRACE, KOVA_P2P_LOG_WARN}) {
        file_level = level;
        kova_p2p_log_print(KOVA_P2P_LOG_TRACE, "src/kova_ctx", 1, "trace at %d\n", level);
        kova_p2p_log_print(KOVA_P2P_LOG_INFO, "src/kova_ctx", 2, "info at %d\n", level);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "7000 INFO  src/kova_ctx:2: info at 0\n"
                                                      "7000 INFO  src/kova_ctx:2: info at 3\n");
    kova_p2p_rtc_set_log_file(nullptr, nullptr);
    testing::internal::CaptureStderr();
    // Printed after the file was detached; the exact comparison of the file's text below would
    // fail if this line still reached it.
    kova_p2p_log_print(KOVA_P2P_LOG_INFO, "src/kova_ctx", 3, "after\n");
    testing::internal::GetCapturedStderr();
    rewind(fp);
    std::string text;
    char line[128];
    while (fgets(line, sizeof line, fp)) text += line;
    EXPECT_EQ(text, "7000 TRACE src/kova_ctx:1: trace at 0\n7000 INFO  src/kova_ctx:2: info at 0\n");
    fclose(fp);
}

// The table fixes the class numbers: loopback gives 1, link-local 2, the unspecified address and
// all of 0.x 3, and the rest 4, private ranges included. febf::1 is inside fe80::/10 and fec0::1
// just outside it, so the pair pins the edge of the mask.
TEST(P2pAddr, ClassTable) {
    struct Row {
        const char *a;
        int cls;
    } rows[] = {{"169.254.1.1", 2}, {"127.0.0.1", 1}, {"127.9.9.9", 1}, {"0.0.0.0", 3}, {"0.1.2.3", 3},
                {"192.168.1.2", 4}, {"10.0.0.1", 4},  {"::1", 1},       {"fe80::1", 2}, {"febf::1", 2},
                {"fec0::1", 4},     {"::", 3},        {"2001:db8::1", 4}};
    for (const Row &r : rows) {
        sockaddr_storage ss = addr(r.a);
        EXPECT_EQ(kova_p2p_addr_class(reinterpret_cast<sockaddr *>(&ss)), r.cls) << r.a;
    }
}

TEST(P2pPool, BlockPoolGeometryAndReuse) {
    kova_p2p_block_pool *p = kova_p2p_block_pool_create(1600, 100);
    ASSERT_NE(p, nullptr);
    // Slabs are whole multiples of 4096 bytes, so one may hold more than the 100 blocks asked for.
    // The test therefore counts with per_slab and not with 100.
    EXPECT_EQ(p->slab_size % 4096, 0u);
    EXPECT_GE(p->per_slab, 100u);
    std::vector<void *> blocks;
    // Five blocks beyond the first slab force a second one, so the total becomes twice per_slab
    // while only per_slab + 5 are in use.
    for (uint32_t i = 0; i < p->per_slab + 5; ++i) {
        void *b = kova_p2p_block_pool_take(p);
        ASSERT_NE(b, nullptr);
        memset(b, 0xAB, 1600);  // the whole block is usable (ASan checks the bounds)
        blocks.push_back(b);
    }
    EXPECT_EQ(kova_p2p_block_pool_used(p), p->per_slab + 5);
    EXPECT_EQ(p->total, p->per_slab * 2);
    // A block is given back without naming its pool. The used count falls to zero, but the slabs
    // stay, as the unchanged total below shows.
    for (void *b : blocks) kova_p2p_block_pool_give_back(b);
    EXPECT_EQ(kova_p2p_block_pool_used(p), 0u);
    void *again = kova_p2p_block_pool_take(p);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(p->total, p->per_slab * 2);  // no new slab for a reused block
    kova_p2p_block_pool_give_back(again);
    kova_p2p_block_pool_destroy(p);
}

TEST(P2pPool, MbufQueueLimitsAndAccounting) {
    kova_p2p_block_pool *p = kova_p2p_block_pool_create(1600, 100);
    // A buffer is charged a whole 1600-byte block whatever size was asked for, so a limit of 51200
    // admits 51200 / 1600 = 32 buffers.
    kova_p2p_mbuf_queue *q = kova_p2p_mbuf_queue_create(51200, p);
    std::vector<kova_p2p_mbuf *> bufs;
    for (int i = 0; i < 32; ++i) {
        kova_p2p_mbuf *b = kova_p2p_mbuf_alloc(q, 1400, 100);
        ASSERT_NE(b, nullptr) << i;
        // Headroom counts as part of the size: 1400 with 100 in front leaves 1300 bytes of data.
        EXPECT_EQ(b->len, 1300u);
        bufs.push_back(b);
    }
    EXPECT_EQ(kova_p2p_mbuf_alloc(q, 1400, 100), nullptr);  // the 33rd is refused
    EXPECT_EQ(kova_p2p_mbuf_queue_free_space(q), 0u);
    // Freeing one buffer returns its 1600 bytes to the queue's budget, so exactly one more
    // allocation succeeds.
    kova_p2p_mbuf_free(bufs.back());
    bufs.pop_back();
    kova_p2p_mbuf *b = kova_p2p_mbuf_alloc(q, 1400, 100);
    ASSERT_NE(b, nullptr);
    bufs.push_back(b);
    EXPECT_EQ(kova_p2p_mbuf_alloc(q, 10, 11), nullptr);  // headroom above size
    EXPECT_EQ(kova_p2p_mbuf_alloc(q, 5000, 0), nullptr);  // larger than a block
    // prepend / consume / trim at their limits
    EXPECT_EQ(kova_p2p_mbuf_prepend(b, 101), nullptr);
    // Prepending grows the data into the headroom, 1300 + 100 = 1400; one byte more than the
    // headroom was refused above.
    EXPECT_NE(kova_p2p_mbuf_prepend(b, 100), nullptr);
    EXPECT_EQ(b->len, 1400u);
    EXPECT_EQ(kova_p2p_mbuf_consume(b, 1401), nullptr);
    // Consume cuts from the front and trim from the end: 1400 - 400 leaves 1000, and trimming 1000
    // leaves an empty buffer. The refused calls for 1401 and 1001 change nothing, or these sums
    // would not come out.
    EXPECT_NE(kova_p2p_mbuf_consume(b, 400), nullptr);
    EXPECT_EQ(kova_p2p_mbuf_trim(b, 1001), nullptr);
    EXPECT_NE(kova_p2p_mbuf_trim(b, 1000), nullptr);
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(kova_p2p_mbuf_queue_above_320k(q), 0u);
    for (auto *x : bufs) kova_p2p_mbuf_free(x);
    EXPECT_EQ(kova_p2p_mbuf_queue_accounted(q), 0u);

    // 480,000 accounted bytes report 160,000 above 320,000.
    kova_p2p_mbuf_queue *big = kova_p2p_mbuf_queue_create(819200, p);
    std::vector<kova_p2p_mbuf *> many;
    // 300 buffers of only 100 bytes are still charged 1600 each. The charge belongs to the queue
    // and not to the pool, which both queues share.
    for (int i = 0; i < 300; ++i) many.push_back(kova_p2p_mbuf_alloc(big, 100, 0));
    EXPECT_EQ(kova_p2p_mbuf_queue_accounted(big), 480000u);
    EXPECT_EQ(kova_p2p_mbuf_queue_above_320k(big), 160000u);
    for (auto *x : many) kova_p2p_mbuf_free(x);

    // Queue append, read in parts, close.
    kova_p2p_mbuf *m = kova_p2p_mbuf_alloc_copy(q, "hello world", 11, 0);
    // Appending hands the buffer to the queue: the test does not free it, and the account returns
    // to zero once its last byte has been read.
    ASSERT_EQ(kova_p2p_mbuf_queue_append(q, m), 0);
    char out[8] = {0};
    EXPECT_EQ(kova_p2p_mbuf_queue_read(q, out, 5), 5);
    EXPECT_EQ(std::string(out, 5), "hello");
    // A read returns what is there, here the 6 bytes of " world" though 8 were asked for. An open,
    // empty queue gives 0 and a closed one -1, so a caller can tell the two apart.
    EXPECT_EQ(kova_p2p_mbuf_queue_read(q, out, 8), 6);
    EXPECT_EQ(kova_p2p_mbuf_queue_read(q, out, 8), 0);
    EXPECT_EQ(kova_p2p_mbuf_queue_accounted(q), 0u);
    kova_p2p_mbuf_queue_close(q);
    EXPECT_EQ(kova_p2p_mbuf_queue_is_closed(q), -1);
    EXPECT_EQ(kova_p2p_mbuf_queue_read(q, out, 8), -1);
    // Both queues go before the pool, since their buffers come out of its blocks.
    kova_p2p_mbuf_queue_destroy(q);
    kova_p2p_mbuf_queue_destroy(big);
    kova_p2p_block_pool_destroy(p);
}

TEST(P2pPool, GuardedPoolAtItsLimit) {
    kova_p2p_memory_pool *p = kova_p2p_memory_pool_create(50, 1500);
    ASSERT_NE(p, nullptr);
    std::vector<void *> nodes;
    for (int i = 0; i < 50; ++i) {
        void *n = kova_p2p_memory_pool_allocate(p);
        ASSERT_NE(n, nullptr);
        memset(n, 0x5A, 1500);
        nodes.push_back(n);
        // Allocation number i, counted from 0, leaves 49 - i nodes: 49 after the first, none after
        // the fiftieth.
        EXPECT_EQ(kova_p2p_memory_pool_free_count(p), 49u - i);
    }
    EXPECT_EQ(kova_p2p_memory_pool_allocate(p), nullptr);
    kova_p2p_memory_pool_free(nodes[7]);
    EXPECT_EQ(kova_p2p_memory_pool_free_count(p), 1u);
    // The node just freed is the only free one, so the same address must come back. That also
    // makes every pointer in the list valid again for the loop that frees them.
    EXPECT_EQ(kova_p2p_memory_pool_allocate(p), nodes[7]);
    for (void *n : nodes) kova_p2p_memory_pool_free(n);
    EXPECT_EQ(kova_p2p_memory_pool_free_count(p), 50u);
    // Null is accepted throughout: freeing or destroying it does nothing, allocating from it gives
    // null and its free count is 0.
    kova_p2p_memory_pool_free(nullptr);
    EXPECT_EQ(kova_p2p_memory_pool_allocate(nullptr), nullptr);
    EXPECT_EQ(kova_p2p_memory_pool_free_count(nullptr), 0u);
    kova_p2p_memory_pool_destroy(p);
    kova_p2p_memory_pool_destroy(nullptr);
}

// The body runs in a child process, so the abort does not end the test run. Damage to the guard is
// noticed when the node is freed, and the message must contain "suffix".
TEST(P2pPoolDeathTest, BrokenGuardStopsTheProcess) {
    EXPECT_DEATH(
        {
            kova_p2p_memory_pool *p = kova_p2p_memory_pool_create(2, 16);
            auto *n = static_cast<uint8_t *>(kova_p2p_memory_pool_allocate(p));
            uint32_t bad = 0;
            memcpy(n - 4, &bad, 4);  // the suffix guard sits just before the data
            kova_p2p_memory_pool_free(n);
        },
        "suffix");
}

// A write past a node's user area stops the process: at the write itself in
// an AddressSanitizer build, at the latest when the node is given back.
TEST(P2pPoolDeathTest, WritePastANodeIsCaught) {
    // Offsets 500, 503 and 507 are the first byte past the node and two further on. The store is
    // volatile so that the compiler keeps it, and the empty pattern accepts any message, since the
    // process may die at the write or at the free.
    for (uint32_t past : {0u, 3u, 7u}) {
        EXPECT_DEATH(
            {
                kova_p2p_memory_pool *p = kova_p2p_memory_pool_create(2, 500);
                auto *n = static_cast<uint8_t *>(kova_p2p_memory_pool_allocate(p));
                volatile uint8_t *v = n;
                v[500 + past] = 0xA5;
                kova_p2p_memory_pool_free(n);
                kova_p2p_memory_pool_destroy(p);
            },
            "")
            << past;
    }
}

TEST(P2pStr, DupFreeCmp) {
    kova_p2p_str_t a, b, e;
    kova_p2p_str_dup(&a, "abcdef", 3);
    kova_p2p_str_dup(&b, "abd", 3);
    // A length of zero yields a null pointer and not an empty string, so callers cannot print it
    // unchecked. The copy above takes 3 of 6 bytes and adds the terminator.
    kova_p2p_str_dup(&e, "x", 0);
    EXPECT_STREQ(a.ptr, "abc");
    EXPECT_EQ(e.ptr, nullptr);
    EXPECT_LT(kova_p2p_str_cmp(&a, &b), 0);
    kova_p2p_str_t l;
    kova_p2p_str_dup(&l, "abcd", 4);
    // With "abc" equal in both, the longer string is the greater one. Strings of equal length are
    // ordered by their first differing byte, as "abc" and "abd" above.
    EXPECT_EQ(kova_p2p_str_cmp(&l, &a), 1);
    kova_p2p_str_free(a.ptr, a.len);
    kova_p2p_str_free(b.ptr, b.len);
    kova_p2p_str_free(l.ptr, l.len);
    kova_p2p_str_free(e.ptr, e.len);
}

TEST(P2pQueue, PartialReadsTotalsAndClose) {
    kova_p2p_msg_queue *q = kova_p2p_msg_queue_create();
    std::string msg(300, 'm');
    EXPECT_EQ(kova_p2p_msg_queue_put(q, 1, msg.data(), 300), 300);
    EXPECT_EQ(kova_p2p_msg_queue_size(q), 300u);
    char buf[100];
    // One entry of 300 bytes is read in steps of 100, so 200, 100 and 0 remain. The topic is
    // reported with each part, not just the first.
    uint32_t totals[] = {200, 100, 0};
    for (uint32_t t : totals) {
        uint32_t topic = 9, len = 100;
        EXPECT_EQ(kova_p2p_msg_queue_get(q, &topic, buf, &len), 100);
        EXPECT_EQ(topic, 1u);
        EXPECT_EQ(kova_p2p_msg_queue_size(q), t);
    }
    uint32_t len = 100;
    // On an empty queue the two calls differ: try_get leaves the length as it was, while timed_get
    // sets it to 0 after its 10 ms. Only the return value of 0 is common to both.
    EXPECT_EQ(kova_p2p_msg_queue_try_get(q, nullptr, buf, &len), 0);
    EXPECT_EQ(len, 100u);
    EXPECT_EQ(kova_p2p_msg_queue_timed_get(q, nullptr, buf, &len, 10), 0);
    EXPECT_EQ(len, 0u);
    std::string huge(KOVA_P2P_MSG_MAX + 1, 'h');
    // One byte over the limit is refused whole with 0 and not cut short; exactly the limit is
    // taken below.
    EXPECT_EQ(kova_p2p_msg_queue_put(q, 0, huge.data(), (uint32_t)huge.size()), 0);
    EXPECT_EQ(kova_p2p_msg_queue_put(q, 0, huge.data(), KOVA_P2P_MSG_MAX), KOVA_P2P_MSG_MAX);
    std::string whole(KOVA_P2P_MSG_MAX, 0);
    len = KOVA_P2P_MSG_MAX;
    // Reading the largest message in one go also empties the queue, which the blocking read in the
    // thread below depends on.
    EXPECT_EQ(kova_p2p_msg_queue_get(q, nullptr, &whole[0], &len), KOVA_P2P_MSG_MAX);
    int rc = 0;
    std::thread t([&] {
        uint32_t l = 100;
        rc = kova_p2p_msg_queue_get(q, nullptr, buf, &l);
    });
    // Gives the thread time to enter its wait, so that the close has a sleeping reader to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kova_p2p_msg_queue_close(q);
    // The join comes before rc is read, as rc is a plain int written by the other thread, and
    // before the queue is destroyed under that reader.
    t.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(kova_p2p_msg_queue_put(q, 0, "x", 1), -1);
    kova_p2p_msg_queue_destroy(q);
}

TEST(P2pQueue, TakeAllMovesEntriesAndTotalBehindTheCallersOwn) {
    kova_p2p_msg_queue *q = kova_p2p_msg_queue_create();
    kova_p2p_msg_queue *mine = kova_p2p_msg_queue_create();
    // The destination already holds an entry, so the test can see that moved entries go behind it.
    ASSERT_EQ(kova_p2p_msg_queue_put(mine, 7, "first", 5), 5);
    ASSERT_EQ(kova_p2p_msg_queue_put(q, 1, "abcdef", 6), 6);
    ASSERT_EQ(kova_p2p_msg_queue_put(q, 2, "xyz", 3), 3);
    // A partly read entry moves with only its unread bytes.
    char buf[16];
    uint32_t len = 2, topic = 0;
    ASSERT_EQ(kova_p2p_msg_queue_get(q, &topic, buf, &len), 2);
    EXPECT_EQ(kova_p2p_msg_queue_take_all(q, mine), 0);
    EXPECT_EQ(kova_p2p_msg_queue_size(q), 0u);
    EXPECT_EQ(kova_p2p_msg_queue_size(mine), 5u + 4u + 3u);
    struct Want {
        uint32_t topic;
        std::string text;
    } wants[] = {{7, "first"}, {1, "cdef"}, {2, "xyz"}};
    for (const Want &w : wants) {
        // The length is both input and output and must be set again before each read. One read
        // returns one entry, even though the buffer could hold all 12 bytes.
        len = sizeof buf;
        int n = kova_p2p_msg_queue_try_get(mine, &topic, buf, &len);
        ASSERT_EQ(n, (int)w.text.size());
        EXPECT_EQ(topic, w.topic);
        EXPECT_EQ(std::string(buf, (size_t)n), w.text);
    }
    // An empty source moves nothing; a closed one refuses and keeps its entries.
    EXPECT_EQ(kova_p2p_msg_queue_take_all(q, mine), 0);
    EXPECT_EQ(kova_p2p_msg_queue_size(mine), 0u);
    ASSERT_EQ(kova_p2p_msg_queue_put(q, 3, "kept", 4), 4);
    kova_p2p_msg_queue_close(q);
    EXPECT_EQ(kova_p2p_msg_queue_take_all(q, mine), -1);
    // Closing refuses new work but does not discard what is queued: the 4 bytes of "kept" are
    // still counted.
    EXPECT_EQ(kova_p2p_msg_queue_size(q), 4u);
    // This queue is open, so the refusal comes from source and destination being the same. A null
    // source is refused likewise.
    EXPECT_EQ(kova_p2p_msg_queue_take_all(mine, mine), -1);
    EXPECT_EQ(kova_p2p_msg_queue_take_all(nullptr, mine), -1);
    kova_p2p_msg_queue_destroy(q);
    kova_p2p_msg_queue_destroy(mine);
}

TEST(P2pMisc, HexRandomTimeAndIp) {
    const uint8_t b[] = {0x0A, 0xFF};
    char out[16];
    // Two bytes need 6 characters: four digits, one separator and the terminator. A size of 5
    // therefore fails below in both letter cases.
    EXPECT_EQ(kova_p2p_misc_bytes_to_hex(out, sizeof out, b, 2, ":"), 0);
    EXPECT_STREQ(out, "0a:ff");
    EXPECT_EQ(kova_p2p_misc_bytes_to_hex_upper(out, sizeof out, b, 2, ":"), 0);
    EXPECT_STREQ(out, "0A:FF");
    EXPECT_EQ(kova_p2p_misc_bytes_to_hex_upper(out, 5, b, 2, ":"), -1);
    EXPECT_EQ(kova_p2p_misc_bytes_to_hex(out, 5, b, 2, ":"), -1);
    // No input still needs room for the terminator, so size 1 succeeds and size 0 fails.
    EXPECT_EQ(kova_p2p_misc_bytes_to_hex(out, 1, b, 0, nullptr), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(kova_p2p_misc_bytes_to_hex(out, 0, b, 0, nullptr), -1);
    // Out-of-range input maps to zero in both directions, so a result of 0 does not prove that the
    // digit was valid.
    EXPECT_EQ(kova_p2p_misc_hex_char(16), '0');
    EXPECT_EQ(kova_p2p_misc_hex_value('F'), 15u);
    EXPECT_EQ(kova_p2p_misc_hex_value('g'), 0u);
    EXPECT_EQ(kova_p2p_misc_strncasecmp("HeLLo", "hello", 5), 0);
    EXPECT_EQ(kova_p2p_misc_strncasecmp("abc", "abd", 2), 0);
    EXPECT_LT(kova_p2p_misc_strncasecmp("abc", "abd", 3), 0);

    char r[33];
    // The size includes the terminator: 33 gives 32 characters, and 5 below gives 4 digits.
    kova_p2p_misc_rand_alnum(r, sizeof r);
    EXPECT_EQ(strlen(r), 32u);
    for (char c : std::string(r)) EXPECT_TRUE(isalnum((unsigned char)c));
    kova_p2p_misc_rand_digits(r, 5);
    EXPECT_EQ(strlen(r), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(isdigit((unsigned char)r[i]));

    kova_test::FakeClock clock;
    uint64_t start = kova_p2p_misc_now_ms();
    EXPECT_FALSE(kova_p2p_misc_time_elapsed(start, 100));
    clock.advance_ms(100);
    // Moving the clock by exactly the limit is enough: the boundary itself counts as elapsed.
    EXPECT_TRUE(kova_p2p_misc_time_elapsed(start, 100));
    EXPECT_TRUE(kova_p2p_misc_time_elapsed(kova_p2p_misc_now_ms() + 5, 100));  // a start in the future

    // These strings point at literals and carry their length, so they must be neither written nor
    // freed. The trailing x in the third makes an otherwise good address invalid.
    kova_p2p_str_t s4 = {const_cast<char *>("10.0.0.1"), 8}, s6 = {const_cast<char *>("fe80::1"), 7},
                   bad = {const_cast<char *>("10.0.0.1x"), 9};
    EXPECT_TRUE(kova_p2p_misc_is_ipv4(&s4));
    EXPECT_FALSE(kova_p2p_misc_is_ipv6(&s4));
    EXPECT_TRUE(kova_p2p_misc_is_ipv6(&s6));
    EXPECT_TRUE(kova_p2p_misc_is_ip(&s6));
    EXPECT_FALSE(kova_p2p_misc_is_ip(&bad));
    int v4 = -1, v6 = -1;
    EXPECT_EQ(kova_p2p_misc_check_ip_support(&v4, &v6), 0);
    // Either answer is right, depending on the host. The start value of -1 shows that the call
    // really filled it in.
    EXPECT_TRUE(v4 == 0 || v4 == 1);
}

TEST(P2pJson, TypeTestsOverEveryKind) {
    cJSON *items[] = {cJSON_CreateNull(), cJSON_CreateTrue(), cJSON_CreateFalse(), cJSON_CreateNumber(1),
                      cJSON_CreateString("s"), cJSON_CreateArray(), cJSON_CreateObject()};
    // The columns are number, string, object and array. Null, true and false match none of them.
    const int expect[][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0},
                             {0, 1, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(cJSON_ItemIsNumber(items[i]), expect[i][0]) << i;
        EXPECT_EQ(cJSON_ItemIsString(items[i]), expect[i][1]) << i;
        EXPECT_EQ(cJSON_ItemIsObject(items[i]), expect[i][2]) << i;
        EXPECT_EQ(cJSON_ItemIsArray(items[i]), expect[i][3]) << i;
        cJSON_Delete(items[i]);
    }
    EXPECT_EQ(cJSON_ItemIsNumber(nullptr) + cJSON_ItemIsString(nullptr) + cJSON_ItemIsObject(nullptr) +
                  cJSON_ItemIsArray(nullptr),
              0);
    cJSON *o = cJSON_Parse("{\"Urls\":1,\"urls\":2}");
    cJSON *f = cJSON_FindObjectItem(o, "URLS");
    ASSERT_NE(f, nullptr);
    // The lookup ignores case, so "URLS" matches both keys, and the first in document order wins.
    EXPECT_EQ(f->valueint, 1);
    EXPECT_EQ(cJSON_FindObjectItem(o, "none"), nullptr);
    EXPECT_EQ(cJSON_FindObjectItem(nullptr, "x"), nullptr);
    cJSON_Delete(o);
}

TEST(P2pRing, PushPopAcrossTheWrap) {
    circle_buffer *c = circle_buffer_create(8);
    ASSERT_NE(c, nullptr);
    uint8_t *p1, *p2;
    uint32_t l1, l2;
    EXPECT_EQ(circle_buffer_push_back(c, "abcdef", 6, &p1, &l1, &p2, &l2), 6);
    // The two pointer and length pairs describe where the bytes went; the second stays empty as
    // long as the write does not wrap.
    EXPECT_EQ(l1, 6u);
    EXPECT_EQ(l2, 0u);
    char out[16] = {0};
    EXPECT_EQ(circle_buffer_pop_front(c, out, 4), 4);
    EXPECT_EQ(std::string(out, 4), "abcd");
    // 5 bytes from offset 6: two written at the end, three at the start; one does not fit.
    EXPECT_EQ(circle_buffer_push_back(c, "ghijklm", 7, &p1, &l1, &p2, &l2), 6);
    // Two unread bytes leave room for six: "gh" fills offsets 6 and 7, "ijkl" goes to offsets 0 to
    // 3, and "m" is left out. The return value of 6 tells the caller how far the write got. All 8
    // bytes of the ring are usable.
    EXPECT_EQ(l1, 2u);
    EXPECT_EQ(l2, 4u);
    EXPECT_EQ(circle_buffer_size(c), 8u);
    EXPECT_EQ(circle_buffer_space(c), 0u);
    // Peeking consumes nothing, so the two pops below still find all 8 bytes.
    EXPECT_EQ(circle_buffer_peek(c, &p1, &l1, &p2, &l2), 8);
    EXPECT_EQ(std::string((char *)p1, l1) + std::string((char *)p2, l2), "efghijkl");
    EXPECT_EQ(circle_buffer_pop_front(c, nullptr, 2), 2);  // discarded
    // After "ef" was discarded, 6 bytes remain, and a request for 16 returns just those.
    EXPECT_EQ(circle_buffer_pop_front(c, out, 16), 6);
    EXPECT_EQ(std::string(out, 6), "ghijkl");
    EXPECT_EQ(circle_buffer_pop_front(c, out, 0), 0);
    EXPECT_EQ(circle_buffer_push_back(c, "x", 0, &p1, &l1, &p2, &l2), 0);
    // The totals keep counting past the capacity of 8: 6 + 6 pushed and 4 + 2 + 6 popped,
    // discarded bytes included.
    EXPECT_EQ(circle_buffer_pushed_total(c), 12u);
    EXPECT_EQ(circle_buffer_popped_total(c), 12u);
    circle_buffer_close(c);
    EXPECT_EQ(circle_buffer_is_closed(c), -1);
    // A closed ring answers -1 to both calls, unlike the 0 of a zero-length request.
    EXPECT_EQ(circle_buffer_push_back(c, "x", 1, &p1, &l1, &p2, &l2), -1);
    EXPECT_EQ(circle_buffer_pop_front(c, out, 1), -1);
    circle_buffer_destroy(c);
}

}  // namespace
