// Skipping a test for something missing on the machine (a tool, an encoder
// of ffmpeg's): a skip on a developer's machine, a failure with the same
// reason under CI (the CI environment variable set), where the project's
// install script has put every peer in place and a skip would hide a test
// that tested nothing.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace kova_test {

inline bool under_ci() {
    const char *v = std::getenv("CI");
    return v && *v && std::strcmp(v, "false") != 0;
}

}  // namespace kova_test

#define KOVA_SKIP_MISSING(reason)                                        \
    do {                                                                 \
        if (kova_test::under_ci()) {                                     \
            GTEST_FAIL() << "missing on a CI machine: " << (reason);     \
        } else {                                                         \
            GTEST_SKIP() << (reason);                                    \
        }                                                                \
    } while (0)
