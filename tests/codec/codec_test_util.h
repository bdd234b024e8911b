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

namespace codec_test {

inline std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string hex(const std::vector<uint8_t> &v) { return hex(v.data(), v.size()); }

inline std::vector<uint8_t> unhex(const std::string &s) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    return v;
}

inline std::vector<uint8_t> bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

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
