// Hex helpers and an openssl runner for the codec tests.
#ifndef KOVA_CODEC_TEST_UTIL_H
#define KOVA_CODEC_TEST_UTIL_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "test_bytes.h"

namespace codec_test {

using kova_test::bytes;
using kova_test::hex;
using kova_test::unhex;

// Runs "openssl <args>" with in as standard input; returns its standard
// output. The input goes through a temporary file.
inline std::vector<uint8_t> openssl(const std::string &args, const std::vector<uint8_t> &in, int *status) {
    char path[] = "/tmp/kova-codec-XXXXXX";
    int fd = mkstemp(path);
    std::vector<uint8_t> out;
    *status = -1;
    if (fd < 0) return out;
    if (!in.empty() && write(fd, in.data(), in.size()) != ssize_t(in.size())) {
        close(fd);
        unlink(path);
        return out;
    }
    close(fd);
    std::string cmd = "/usr/bin/openssl " + args + " < " + path + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p != nullptr) {
        uint8_t buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
        *status = pclose(p);
    }
    unlink(path);
    return out;
}

}  // namespace codec_test

#endif
