// KCP's trace text (ikcp_log, by class) and the trace files of the
// debugging conversation.
#include "ikcp_trace.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "board/board.h"

namespace {

/* Only this conversation id traces; no channel uses it. */
constexpr uint32_t kTraceConv = 0xFFFFFFFFu;

struct TraceFile {
    const char *event;
    const char *header;
    FILE *fp;
    bool tried;
};

pthread_mutex_t g_trace_mutex = PTHREAD_MUTEX_INITIALIZER;
TraceFile g_trace[IKCP_TRACE_KINDS] = {
    {"ikcp_invxmit", "no,late,advance", nullptr, false},
    {"ikcp_pkt_recv", "time,no,times", nullptr, false},
    {"ikcp_pkt_send", "time,no,num,fast", nullptr, false},
    {"ikcp_ack_recv", "time,no", nullptr, false},
    {"ikcp_ack_send", "time,no", nullptr, false},
};

}  // namespace

void ikcp_trace_line(const ikcpcb *k, ikcp_trace_kind kind, bool timed, const char *fmt, ...) {
    if (k->conv != kTraceConv) return;
    pthread_mutex_lock(&g_trace_mutex);
    TraceFile &f = g_trace[kind];
    if (!f.tried) {
        // One attempt per event kind: a file that cannot be opened leaves
        // its event untraced for the life of the process.
        f.tried = true;
        f.fp = ikcp_trace_open(f.event, f.header);
    }
    if (f.fp) {
        if (timed) {
            uint64_t ns = board_wall_ns();
            fprintf(f.fp, "%lu.%09lu, ", (unsigned long)(ns / 1000000000ull), (unsigned long)(ns % 1000000000ull));
        }
        va_list ap;
        va_start(ap, fmt);
        vfprintf(f.fp, fmt, ap);
        va_end(ap);
        fflush(f.fp);
    }
    pthread_mutex_unlock(&g_trace_mutex);
}

FILE *ikcp_trace_open(const char *event, const char *header) {
    uint64_t ns = board_wall_ns();
    time_t secs = (time_t)(ns / 1000000000ull);
    struct tm tmv;
    char stamp[16] = "00-00-00";
    if (localtime_r(&secs, &tmv)) strftime(stamp, sizeof stamp, "%H-%M-%S", &tmv);
    char path[256];
    snprintf(path, sizeof path, "/mnt/sdcard/%s.%s.txt", event, stamp);
    FILE *fp = board_fopen(path, "a+");
    if (!fp) return nullptr;
    fprintf(fp, "%s\n", header);
    fflush(fp);
    return fp;
}

void ikcp_log(ikcpcb *kcp, uint32_t mask, const char *fmt, ...) {
    if (!kcp || !(mask & kcp->logmask) || !kcp->writelog) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    kcp->writelog(buf, kcp, kcp->user);
}
