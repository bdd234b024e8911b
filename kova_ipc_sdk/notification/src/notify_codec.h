// The notification texts, apart from I/O: URL encoding, the presigned
// download addresses of the three storage providers, the DP texts of upload
// messages and the padding fragment.
#ifndef KOVA_NOTIFY_CODEC_H
#define KOVA_NOTIFY_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "kova_ipc_notify.h"
#include "notification.h"
#include "uni_time.h"

extern "C" {
// Copies A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper-case
// hex; a space as %20), then terminates. 0; -1 for a null argument, a
// maximum below 1 (output empty) or an input longer than max_in characters
// (output terminated after the first max_in). out needs 3 bytes per
// consumed input character plus the terminator.
int __url_encode(char *out, const char *in, int max_in);
}

namespace kova_notify {

std::string url_encode(std::string_view in);
// A path with its '/' kept and each segment encoded as above.
std::string url_encode_path(std::string_view path);

// What an address is built from: the detection storage and the object
// uploaded last ("<path>/<name>", beginning with '/').
struct StorageRef {
    std::string provider, ak, sk, token, bucket, endpoint, region, object_key;
};

// AWS Signature Version 4 of the presigned query (60 s, host signed,
// unsigned payload, security token, bucket and v in the query): 64
// lower-case hex characters.
std::string s3_presign_signature(const uni_posix_tm &utc, const StorageRef &s, std::string_view verb,
                                 std::string_view v);
std::string s3_presigned_url(const uni_posix_tm &utc, const StorageRef &s);
// Base64 of the HMAC-SHA1 over the OSS string to sign (28 characters).
std::string oss_signature(uint32_t expires, const StorageRef &s);
// now: posix seconds; the address expires 60 s later.
std::string oss_presigned_url(uint32_t now, const StorageRef &s);
// The token is the SAS query (it begins with '?').
std::string azure_url(const StorageRef &s);
// By provider: "s3", "azure", anything else OSS.
std::string snapshot_url(uint32_t now, const StorageRef &s);

// A JSON string literal (quoted, escaped).
std::string json_quote(std::string_view text);

// {"v":"3.0","bucket":B,"files":[[path,key],...]}; empty when the message
// has no files.
std::string upload_msg_text(const NotificationUploadMsg &msg);
// {"v":"3.0","bucket":B,<extra>,"cmd":..,"type":..,"with":..,"files":[..]};
// empty when the message has no files or the result is not a JSON object.
std::string upload_msg_generic_text(const NotificationUploadMsg &msg, std::string_view cmd,
                                    std::string_view type, std::string_view with, const char *extra);
// The extra fragment with "padding":{"power":"..","temperature":".."}
// appended (after a ',' when an extra fragment is given).
std::string padding_fragment(const char *extra, const NotificationPadding &padding);

// Lists an uploaded object in the message: -1 for no message, a full one,
// or a bucket, key or path longer than its field.
int message_pack(NotificationUploadMsg *msg, std::string_view bucket, const char *key, std::string_view path);

}  // namespace kova_notify

#endif
