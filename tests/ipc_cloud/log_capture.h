// Captures the SDK logger's lines for the tests of this area.
#pragma once

#include "adapter_platform.h"
#include "uni_log.h"

#include <mutex>
#include <string>
#include <vector>

namespace ipc_test {

// Registers a logger output that copies each line into a shared list under a mutex and then passes
// it on, so tests can search what was logged.
inline std::mutex g_log_mu;
inline std::vector<std::string> g_log_lines;

inline void capture(const char *line) {
    {
        std::lock_guard<std::mutex> lk(g_log_mu);
        g_log_lines.emplace_back(line);
    }
    uni_log_output(line);
}

inline void start_capture() {
    adapter_platform_init();
    uni_log_add_output(DEF_OUTPUT_NAME, capture);
    uni_log_set_level(LOG_LEVEL_DEBUG);
}

// start_capture keeps earlier lines, so call this before asserting that a text is absent.
inline void clear_log() {
    std::lock_guard<std::mutex> lk(g_log_mu);
    g_log_lines.clear();
}

inline std::string log_text() {
    std::lock_guard<std::mutex> lk(g_log_mu);
    std::string s;
    for (const std::string &l : g_log_lines) s += l;
    return s;
}

// Lines are joined without a separator, so a match may span two of them.
inline bool logged(const std::string &what) { return log_text().find(what) != std::string::npos; }

}  // namespace ipc_test
