/*
 * Prints log lines to standard error and, when set, to a file, each with its own level test. The
 * settings are separate atomics, so they can be changed while other threads print; a lock
 * callback, if given, encloses the output of a line. Also here are the address classes, a limiter
 * for repeated lines and a printable excerpt of raw bytes.
 */
#include "kova_p2p_log.h"

#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "board/board.h"
#include "kova_p2p_rtc.h"

namespace {
struct LogState {
    std::atomic<kova_p2p_log_lock_fn> lock{nullptr};
    std::atomic<void *> udata{nullptr};
    std::atomic<FILE *> fp{nullptr};
    std::atomic<kova_p2p_rtc_log_level_fn> file_level{nullptr};
    std::atomic<int> level{0};
    std::atomic<unsigned> quiet{0};
};
LogState g_log;

const char *const kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
const char *const kColours[] = {"\033[94m", "\033[36m", "\033[32m", "\033[33m", "\033[31m", "\033[35m"};
}  // namespace

extern "C" {

void kova_p2p_log_set_level(int level) { g_log.level = level; }
int kova_p2p_log_get_level(void) { return g_log.level; }
void kova_p2p_log_set_quiet(int quiet) { g_log.quiet = quiet != 0; }
// The data is stored before the function, and the printer loads them in the reverse order, so a
// printer that sees the new function also sees its data.
void kova_p2p_log_set_lock(kova_p2p_log_lock_fn fn, void *udata) {
    g_log.udata = udata;
    g_log.lock = fn;
}
void kova_p2p_log_set_fp(FILE *fp) { g_log.fp = fp; }
// The level function is stored before the file for the same reason: the printer loads the file
// first.
void kova_p2p_rtc_set_log_file(FILE *fp, kova_p2p_rtc_log_level_fn level_of) {
    g_log.file_level = level_of;
    g_log.fp = fp;
}

void kova_p2p_log_print(int level, const char *file, int line, const char *fmt, ...) {
    FILE *fp = g_log.fp;
    const kova_p2p_rtc_log_level_fn file_level = g_log.file_level;
    const bool to_stderr = g_log.level <= level;
    // The file has a level of its own when its owner gives one.
    if (fp && !(file_level ? file_level() <= level : to_stderr)) fp = nullptr;
    if (!to_stderr && !fp) return;
    // The clamp comes after the level tests, which use the caller's value; from here on the level
    // indexes the name and colour tables.
    if (level < 0) level = 0;
    if (level > 5) level = 5;
    kova_p2p_log_lock_fn lock = g_log.lock;
    void *udata = g_log.udata;
    if (lock) lock(udata, 1);
    unsigned long long now = board_monotonic_ms();
    // Quiet mutes standard error only; the file still gets the line.
    if (to_stderr && !g_log.quiet) {
        // One write per line keeps lines of different threads whole.
        char buf[8192];
        // Colours by level on a terminal; plain text in a file.
        static const bool terminal = isatty(STDERR_FILENO) == 1;
        int n = terminal ? snprintf(buf, sizeof buf, "%llu %s%-5s\033[0m \033[90m%s:%d:\033[0m ", now,
                                    kColours[level], kNames[level], file, line)
                         : snprintf(buf, sizeof buf, "%llu %-5s %s:%d: ", now, kNames[level], file, line);
        va_list ap;
        va_start(ap, fmt);
        if (n > 0 && n < (int)sizeof buf) vsnprintf(buf + n, sizeof buf - n, fmt, ap);
        va_end(ap);
        fputs(buf, stderr);
        fflush(stderr);
    }
    if (fp) {
        fprintf(fp, "%llu %-5s %s:%d: ", now, kNames[level], file, line);
        // A va_list is used up by one pass, so the file output starts its own.
        va_list ap;
        va_start(ap, fmt);
        vfprintf(fp, fmt, ap);
        va_end(ap);
        fflush(fp);
    }
    if (lock) lock(udata, 0);
}

int kova_p2p_addr_class(const struct sockaddr *addr) {
    if (!addr) return KOVA_P2P_ADDR_OTHER;
    if (addr->sa_family == AF_INET) {
        uint32_t a = ntohl(reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr);
        if ((a & 0xFF000000u) == 0x7F000000u) return KOVA_P2P_ADDR_LOOPBACK;
        // The whole 0.x.x.x block counts as unspecified, not just 0.0.0.0.
        if ((a & 0xFF000000u) == 0) return KOVA_P2P_ADDR_UNSPECIFIED;
        if ((a & 0xFFFF0000u) == 0xA9FE0000u) return KOVA_P2P_ADDR_LINK_LOCAL;
        return KOVA_P2P_ADDR_OTHER;
    }
    // Whatever is not AF_INET is read as IPv6, so callers must pass one of these two families.
    const uint8_t *b = reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr.s6_addr;
    static const uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t kZero[16] = {0};
    if (memcmp(b, kLoop, 16) == 0) return KOVA_P2P_ADDR_LOOPBACK;
    // The prefix is 10 bits long, so the mask accepts fe80 through febf.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return KOVA_P2P_ADDR_LINK_LOCAL;
    if (memcmp(b, kZero, 16) == 0) return KOVA_P2P_ADDR_UNSPECIFIED;
    return KOVA_P2P_ADDR_OTHER;
}

// Lines at 5000, 5200, 5900 and 6100 ms: the first passes, two are held, and the last passes with
// *held = 2. The limiter has no lock of its own.
int kova_p2p_log_limit_pass(kova_p2p_log_limit *l, uint64_t now_ms, uint32_t *held) {
    if (l->last_ms != 0 && now_ms - l->last_ms < 1000) {
        l->held++;
        return 0;
    }
    // Zero in last_ms means that no line has passed yet, so a time of 0 is stored as 1.
    l->last_ms = now_ms ? now_ms : 1;
    if (held) *held = l->held;
    l->held = 0;
    return 1;
}

char *kova_p2p_log_excerpt(const void *data, size_t len, size_t most, char *out, size_t out_size) {
    if (!out || out_size == 0) return out;
    const auto *b = static_cast<const uint8_t *>(data);
    size_t o = 0, i = 0;
    // Room kept for the longest tail: "...(" + 20 digits + " bytes)" + NUL.
    const size_t tail = 32;
    for (; b && i < len && i < most; ++i) {
        char one[5];
        // The backslash is escaped too, so a \x in the output cannot be mistaken for input text.
        int n = (b[i] >= 0x20 && b[i] < 0x7F && b[i] != '\\') ? snprintf(one, sizeof one, "%c", b[i])
                                                                 : snprintf(one, sizeof one, "\\x%02X", b[i]);
        if (o + (size_t)n + tail >= out_size) break;
        memcpy(out + o, one, (size_t)n);
        o += (size_t)n;
    }
    out[o] = 0;
    // This covers both limits: "hello" with most = 2 gives "he...(5 bytes)", and the same tail
    // appears when the output buffer ran short.
    if (i < len) snprintf(out + o, out_size - o, "...(%zu bytes)", len);
    return out;
}

}  // extern "C"
