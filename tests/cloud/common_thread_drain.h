// Waits for the common module's thread: the DP engine's synchronisation and
// reports run there, and must be over before a test clears the blocks they
// read.
#ifndef KOVA_TEST_COMMON_THREAD_DRAIN_H
#define KOVA_TEST_COMMON_THREAD_DRAIN_H

#include <gtest/gtest.h>

#include <atomic>

#include "platform_test_util.h"
#include "uni_msg_queue.h"

namespace kova_test {

// Returns once the common thread has run what was queued before the call.
inline void drain_common_thread() {
    static std::atomic<int> barriers{0};
    static const uint16_t id = [] {
        uint16_t i = 0;
        EXPECT_EQ(cmmod_get_free_msgid(&i), 0);
        EXPECT_EQ(cmmod_reg_msgcb(i, [](msg_data_t *) { ++barriers; }), 0);
        return i;
    }();
    const int want = barriers.load() + 1;
    ASSERT_EQ(cmmod_post_msg(id, nullptr, 0), 0);
    ASSERT_TRUE(platform_test::wait_until([&] { return barriers.load() >= want; }, 60000));
}

}  // namespace kova_test

#endif
