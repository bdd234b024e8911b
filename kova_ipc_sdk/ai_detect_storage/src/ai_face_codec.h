// Pure parts of the face pictures: id checks, the storage configuration
// reply, report texts, the new-id reply and the acquaintance entries.
#pragma once

#include <cstdint>
#include <string>

#include "cloud_storage.h"
#include "kova/op_ret.h"

struct cJSON;

namespace kova_ai_face {

constexpr op_ret kJsonBad = -803;  // member missing, of the wrong type or too long
constexpr size_t kAddressMax = 1024;
constexpr size_t kHostMax = 256;
constexpr size_t kKeyLen = 16;
constexpr size_t kIdMax = 15;

// A database face id: 1..15 characters, no "/", not "." or "..".
bool id_ok(const char *id);

// Fills cfg from the "FaceDetect" configuration reply ("result").
op_ret cfg_parse(cloud_storage_cfg *cfg, const cJSON *result);

// The report texts (members in the cloud's order, values escaped).
std::string signed_text(const std::string &face_path, const std::string &face_name, const std::string &scene_name,
                        int32_t face_id);
std::string new_text(const std::string &face_path, const std::string &face_name, const std::string &scene_name,
                     int32_t score);

// The new face id of a stranger report's reply: a whole decimal number (a
// JSON number, or a text of digits). 0 or -1.
op_ret parse_new_id(const cJSON *result, int32_t *id);

// One acquaintance whose picture may be fetched.
struct Download {
    int32_t id = 0;
    std::string address;  // without scheme
    std::string key;      // 16 characters when encrypted
    bool encrypted = false;
};
// 0, or -1 with the reason in *why (an entry to skip).
op_ret parse_entry(const cJSON *item, Download *out, const char **why);

// Host (up to the first "/") and the HTTPS address of a picture address
// given with or without scheme. False when the host is empty or too long.
bool split_address(const std::string &address, std::string *host, std::string *url);

}  // namespace kova_ai_face

// Forgets the database state (tests).
void ai_face_db_test_reset();
