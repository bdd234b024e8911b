/* Result codes of the transport's NAT-traversal code (STUN, TURN, ICE, NAT
 * detection) and their texts. They stay inside the transport and its logs;
 * the public calls return negative errno-style values instead. */
#ifndef KOVA_P2P_ERRNO_H
#define KOVA_P2P_ERRNO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KOVA_P2P_OK = 0,
    KOVA_P2P_EFAIL = 1000,    /* generic failure, or not possible now */
    KOVA_P2P_ENOMEM = 1001,   /* no memory, set-up failure, not yet available */
    KOVA_P2P_EINVAL = 1004,   /* invalid argument or wrong state */
    KOVA_P2P_ETOOMANY = 1010, /* a fixed capacity is full */
    KOVA_P2P_ENOKEY = 1013,   /* MESSAGE-INTEGRITY requested without a key */
    KOVA_P2P_ETOOSMALL = 1019 /* an encoding buffer is too small */
};

enum {
    KOVA_P2P_EINSTUNMSG = 10001,
    KOVA_P2P_EINSTUNMSGLEN = 10002,
    KOVA_P2P_EINSTUNMSGTYPE = 10003,
    KOVA_P2P_ESTUNTIMEDOUT = 10004,
    KOVA_P2P_ESTUNTOOMANYATTR = 10021,
    KOVA_P2P_ESTUNINATTRLEN = 10022,
    KOVA_P2P_ESTUNDUPATTR = 10023,
    KOVA_P2P_ESTUNFINGERPRINT = 10030,
    KOVA_P2P_ESTUNMSGINTPOS = 10031,
    KOVA_P2P_ESTUNFINGERPOS = 10033,
    KOVA_P2P_ESTUNNOMAPPEDADDR = 10040,
    KOVA_P2P_ESTUNIPV6NOTSUPP = 10041,
    KOVA_P2P_EINVAF = 10042,
    KOVA_P2P_ESTUNINSERVER = 10050,
    KOVA_P2P_ESTUNDESTROYED = 10060,
    KOVA_P2P_ENOICE = 10080,
    KOVA_P2P_EICEINPROGRESS = 10081,
    KOVA_P2P_EICEFAILED = 10082,
    KOVA_P2P_EICEMISMATCH = 10083,
    KOVA_P2P_EICEINCOMPID = 10086,
    KOVA_P2P_EICEINCANDID = 10087,
    KOVA_P2P_EICEINSRCADDR = 10088,
    KOVA_P2P_EICEMISSINGSDP = 10090,
    KOVA_P2P_EICEINCANDSDP = 10091,
    KOVA_P2P_EICENOHOSTCAND = 10092,
    KOVA_P2P_EICENOMTIMEOUT = 10093,
    KOVA_P2P_ETURNINTP = 10120
};

/* Writes the text of a code into buf (at most size bytes with the
 * terminating zero, cut if longer); nothing for a null buffer or size 0. */
void kova_p2p_strerror(int code, char *buf, size_t size);

#ifdef __cplusplus
}
#endif
#endif
