/* Texts that may carry secrets, made fit for a log line: the logger itself
 * never sees a token, key, password or signature. */
#ifndef KOVA_LOG_MASK_H
#define KOVA_LOG_MASK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The URL with every query value replaced by "***", except the values of a
 * few names that are never secret (a, v, t, et, devId, gwId, uuid, lang);
 * names, scheme, host and path are kept, user information is masked. The
 * result is cut to fit size (at least 1). Returns out. */
const char *log_mask_url(const char *url, char *out, size_t size);
/* The value of an HTTP header as it may be logged: "***" for a header that
 * carries a credential (authorization, cookies, security or session tokens,
 * signatures, content keys), else the value itself. */
const char *log_mask_header(const char *name, const char *value);
/* A request's header block ("METHOD URL VERSION" and "Name: value" lines)
 * with the URL and every header masked as above; cut to fit size. */
const char *log_mask_headers(const char *block, char *out, size_t size);

#ifdef __cplusplus
}

#include <string>

/* log_mask_url and log_mask_headers into strings of any length. */
std::string log_masked_url(const char *url);
std::string log_masked_headers(const char *block);
/* A text from outside (an SSID from the phone or the air, a name) as it may
 * stand in a log line: each control character, DEL and '\' as \xNN,
 * everything else as it is, so that the text never starts a line of its
 * own or passes for another. "(null)" for none. */
std::string log_text(const char *text);
#endif

#endif
