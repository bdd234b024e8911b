// Shared set-up of the media-interface tests: a fresh board root, the
// simulated devices reset and on the manual clock.
#ifndef MI_TEST_SUPPORT_H
#define MI_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include "board/board_simdev.h"
#include "test_board.h"

#include <dirent.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Stdout (where the modules' log lines go) while f runs.
template <typename F>
std::string stdout_of(F f) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

template <typename F>
std::string stderr_of(F f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// A temporary folder for the files the tests and ffmpeg exchange, removed
// when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "mi-test") {
        std::string t = "/tmp/" + prefix + "-XXXXXX";
        const char *d = mkdtemp(t.data());
        path_ = d ? d : "";
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &f) const { return path_ + "/" + f; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

template <typename T>
void write_file(const std::string &path, const std::vector<T> &v) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

template <typename T>
std::vector<T> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<T> out(b.size() / sizeof(T));
    std::memcpy(out.data(), b.data(), out.size() * sizeof(T));
    return out;
}

// A shell command (ffmpeg) with nothing on its input: its exit status.
inline int run(const std::string &cmd) { return std::system((cmd + " </dev/null").c_str()); }

}  // namespace mi_test

#endif
