// The transport's log lines kept in a temporary file, and off standard
// error, while the object lives.
#ifndef KOVA_P2P_LOG_CAPTURE_H
#define KOVA_P2P_LOG_CAPTURE_H

#include <cstdio>
#include <string>

#include "kova_p2p_log.h"

namespace kova_test {

struct P2pLogCapture {
    FILE *fp = tmpfile();
    P2pLogCapture() {
        kova_p2p_log_set_quiet(1);
        kova_p2p_log_set_fp(fp);
    }
    ~P2pLogCapture() {
        kova_p2p_log_set_fp(nullptr);
        kova_p2p_log_set_quiet(0);
        fclose(fp);
    }
    P2pLogCapture(const P2pLogCapture &) = delete;
    P2pLogCapture &operator=(const P2pLogCapture &) = delete;

    std::string text() {
        fflush(fp);
        std::string s;
        rewind(fp);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
        return s;
    }
    // How many times needle stands in the lines so far.
    size_t count(const std::string &needle) {
        const std::string s = text();
        size_t c = 0;
        for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++c;
        return c;
    }
};

}  // namespace kova_test

#endif
