/*
 * Turns a numeric result code of the transport into readable text. The lookup is a plain scan over
 * a constant table, so it needs no set-up, holds no changing state and may run in several threads
 * at once. Success is answered before the scan because it has no row, and a code without a row
 * still yields a text that carries its number.
 */
#include "kova_p2p_errno.h"

#include <cstdio>

namespace {

// The text is a string literal, so a row owns nothing and copying it is cheap.
struct ErrRow {
    int code;
    const char *text;
};

// The rows cover the codes from 10001 up. The generic ones near 1000 have no row, so 1004 comes
// out as "Unknown kova p2p error 1004". The order is free, since the scan compares codes and does
// not index by them.
const ErrRow kova_p2p_err_table[] = {
    {KOVA_P2P_EINSTUNMSG, "Invalid STUN message (KOVA_P2P_EINSTUNMSG)"},
    {KOVA_P2P_EINSTUNMSGLEN, "Invalid STUN message length (KOVA_P2P_EINSTUNMSGLEN)"},
    {KOVA_P2P_EINSTUNMSGTYPE, "Invalid or unexpected STUN message type (KOVA_P2P_EINSTUNMSGTYPE)"},
    {KOVA_P2P_ESTUNTIMEDOUT, "STUN transaction has timed out (KOVA_P2P_ESTUNTIMEDOUT)"},
    {KOVA_P2P_ESTUNTOOMANYATTR, "Too many STUN attributes (KOVA_P2P_ESTUNTOOMANYATTR)"},
    {KOVA_P2P_ESTUNINATTRLEN, "Invalid STUN attribute length (KOVA_P2P_ESTUNINATTRLEN)"},
    {KOVA_P2P_ESTUNDUPATTR, "Found duplicate STUN attribute (KOVA_P2P_ESTUNDUPATTR)"},
    {KOVA_P2P_ESTUNFINGERPRINT, "STUN FINGERPRINT verification failed (KOVA_P2P_ESTUNFINGERPRINT)"},
    {KOVA_P2P_ESTUNMSGINTPOS, "Invalid STUN attribute after MESSAGE-INTEGRITY (KOVA_P2P_ESTUNMSGINTPOS)"},
    {KOVA_P2P_ESTUNFINGERPOS, "Invalid STUN attribute after FINGERPRINT (KOVA_P2P_ESTUNFINGERPOS)"},
    {KOVA_P2P_ESTUNNOMAPPEDADDR, "STUN (XOR-)MAPPED-ADDRESS attribute not found (KOVA_P2P_ESTUNNOMAPPEDADDR)"},
    {KOVA_P2P_ESTUNIPV6NOTSUPP, "STUN IPv6 attribute not supported (KOVA_P2P_ESTUNIPV6NOTSUPP)"},
    {KOVA_P2P_EINVAF, "Invalid address family value in STUN message (KOVA_P2P_EINVAF)"},
    {KOVA_P2P_ESTUNINSERVER, "Invalid STUN server or server not configured (KOVA_P2P_ESTUNINSERVER)"},
    // The spelling below is the text peers' support staff already search for.
    {KOVA_P2P_ESTUNDESTROYED, "STUN object has been destoyed (KOVA_P2P_ESTUNDESTROYED)"},
    {KOVA_P2P_ENOICE, "ICE session not available (KOVA_P2P_ENOICE)"},
    {KOVA_P2P_EICEINPROGRESS, "ICE check is in progress (KOVA_P2P_EICEINPROGRESS)"},
    {KOVA_P2P_EICEFAILED, "ICE connectivity check has failed (KOVA_P2P_EICEFAILED)"},
    {KOVA_P2P_EICEMISMATCH, "Default destination does not match any ICE candidates (KOVA_P2P_EICEMISMATCH)"},
    {KOVA_P2P_EICEINCOMPID, "Invalid ICE component ID (KOVA_P2P_EICEINCOMPID)"},
    {KOVA_P2P_EICEINCANDID, "Invalid ICE candidate ID (KOVA_P2P_EICEINCANDID)"},
    {KOVA_P2P_EICEINSRCADDR, "Source address mismatch (KOVA_P2P_EICEINSRCADDR)"},
    {KOVA_P2P_EICEMISSINGSDP, "Missing ICE SDP attribute (KOVA_P2P_EICEMISSINGSDP)"},
    {KOVA_P2P_EICEINCANDSDP, "Invalid SDP candidate attribute (KOVA_P2P_EICEINCANDSDP)"},
    {KOVA_P2P_EICENOHOSTCAND, "No host candidate associated with srflx (KOVA_P2P_EICENOHOSTCAND)"},
    {KOVA_P2P_EICENOMTIMEOUT,
     "Controlled timed-out waiting for  Controlling  to send nominated check (KOVA_P2P_EICENOMTIMEOUT)"},
    {KOVA_P2P_ETURNINTP, "Invalid or unsupported TURN transport (KOVA_P2P_ETURNINTP)"},
};

// A row added or removed stops the build until this number follows. It checks the count only, not
// that the codes differ; of two equal codes the first row would win.
static_assert(sizeof kova_p2p_err_table / sizeof kova_p2p_err_table[0] == 27, "27 numbered errors");

}  // namespace

extern "C" void kova_p2p_strerror(int code, char *buf, size_t size) {
    // With size 0 there is no room even for the terminating zero.
    if (!buf || size == 0) return;
    if (code == 0) {
        snprintf(buf, size, "Success");
        return;
    }
    for (const ErrRow &r : kova_p2p_err_table) {
        if (r.code == code) {
            // The text goes through "%s", so it is not read as a format. A buffer of 8 bytes gets
            // "Invalid" and the zero for code 10001.
            snprintf(buf, size, "%s", r.text);
            return;
        }
    }
    snprintf(buf, size, "Unknown kova p2p error %d", code);
}
