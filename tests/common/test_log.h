// Every log line the process writes, at every level, while an instance
// lives: for tests that look for what a line must not carry.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "adapter_platform.h"
#include "uni_log.h"

namespace kova_test {

class LogCapture {
public:
    LogCapture() {
        // Without a logger before, the process was quiet: errors only after.
        if (uni_log_get_level(&level_) != OPRT_OK) level_ = LOG_LEVEL_ERR;
        adapter_platform_init();
        {
            std::lock_guard<std::mutex> lk(mu());
            lines().clear();
        }
        uni_log_add_output(DEF_OUTPUT_NAME, capture);
        uni_log_set_level(LOG_LEVEL_TRACE);
    }
    ~LogCapture() {
        uni_log_set_level(level_);
        uni_log_add_output(DEF_OUTPUT_NAME, uni_log_output);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> lk(mu());
        return lines();
    }
    // The lines that hold the text.
    std::vector<std::string> with(const std::string &text) const {
        std::vector<std::string> out;
        for (const std::string &l : all())
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }

private:
    uint32_t level_ = LOG_LEVEL_ERR;
    static std::mutex &mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &lines() {
        static std::vector<std::string> v;
        return v;
    }
    static void capture(const char *line) {
        std::lock_guard<std::mutex> lk(mu());
        lines().emplace_back(line);
    }
};

}  // namespace kova_test
