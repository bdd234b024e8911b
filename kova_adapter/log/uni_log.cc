// Placeholder until the levelled logger is built: prints every line with a
// plain prefix to standard output. Replaced by the full logger.
#include "uni_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

static std::mutex g_mu;

extern "C" op_ret uni_log_print(const char *module, uint32_t level, const char *file, int line, const char *,
                                const char *fmt, ...) {
    static const char *const names[] = {"Err", "Warn", "Notice", "Info", "Debug", "Trace"};
    if (level > 5) return -2;
    std::lock_guard<std::mutex> lk(g_mu);
    std::printf("[%s %s][%s:%d] ", module ? module : "KOVA", names[level], file ? file : "Null", line);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::printf("\r\n");
    return 0;
}

extern "C" op_ret uni_log_print_raw(const char *fmt, ...) {
    std::lock_guard<std::mutex> lk(g_mu);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    return 0;
}
