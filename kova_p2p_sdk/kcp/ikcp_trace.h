/* KCP's trace files of the debugging conversation and its trace text.
 * Internal header of the KCP sources. */
#ifndef KOVA_IKCP_TRACE_H
#define KOVA_IKCP_TRACE_H

#include "ikcp.h"

/* The trace files, one per event kind. */
enum ikcp_trace_kind {
    IKCP_TRACE_INVXMIT,
    IKCP_TRACE_PKT_RECV,
    IKCP_TRACE_PKT_SEND,
    IKCP_TRACE_ACK_RECV,
    IKCP_TRACE_ACK_SEND,
    IKCP_TRACE_KINDS
};

/* Appends one line to the event's file when k is the debugging conversation
 * (0xFFFFFFFF; no channel uses it); a timed line starts with the real-time
 * clock as seconds.nanoseconds. */
void ikcp_trace_line(const ikcpcb *k, ikcp_trace_kind kind, bool timed, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#endif
