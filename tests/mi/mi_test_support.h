// Shared set-up of the media-interface tests: a fresh board root, the
// simulated devices reset and on the manual clock.
#ifndef MI_TEST_SUPPORT_H
#define MI_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include "board/board_simdev.h"
#include "test_board.h"

#include <dirent.h>

#include <cstring>
#include <string>
#include <vector>

namespace mi_test {

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        board_simdev_reset();
        ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
    }
    void TearDown() override { board_simdev_reset(); }
    kova_test::TempBoardRoot root_;
};

// Number of open descriptors of the process.
inline int open_fd_count() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

inline std::vector<board_simdev_record> fake_records(const char *node) {
    std::vector<board_simdev_record> out;
    size_t n = board_simdev_fake_count(node);
    for (size_t i = 0; i < n; ++i) {
        board_simdev_record r;
        if (board_simdev_fake_get(node, i, &r) == 0) out.push_back(r);
    }
    return out;
}

inline uint32_t u32_at(const uint8_t *p, size_t off) {
    uint32_t v;
    std::memcpy(&v, p + off, 4);
    return v;
}

inline uint64_t u64_at(const uint8_t *p, size_t off) {
    uint64_t v;
    std::memcpy(&v, p + off, 8);
    return v;
}

}  // namespace mi_test

#endif
