// The SDK glue's outside calls recorded: every entry of its table replaced
// by a recorder that notes the call as text and answers as the test set.
#ifndef APP_SDK_TEST_RECORDER_H
#define APP_SDK_TEST_RECORDER_H

#include "app_sdk_test_hooks.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rec {

// Every call, in order ("post_indoor_cmd 18 0 0 0").
std::vector<std::string> calls();
void clear();
size_t count(const std::string &prefix);
// The calls that begin with one of the prefixes, in order.
std::vector<std::string> only(const std::vector<std::string> &prefixes);
// Waits (real time, bounded) until a call with the prefix was recorded.
bool wait_for(const std::string &prefix, int timeout_ms = 10000);

// What the recorders answer.
struct Answers {
    int service_time = 0;
    uint32_t utc = 1800000000;
    int32_t zone = 3600;
    int upgrade_start = 0;
    int start_playback = 0;
    // The playback started ends in its start, before the start returns (its
    // thread finds a file that does not read and tells its end at once).
    bool playback_ends_at_once = false;
    int download_pre = 0;
    int seek_day = -1;
    uint32_t month_days = 0;
    uint32_t profile_type = 0;
    int recording = 0;
    // Bit c set while the phone's session of client c is open.
    uint32_t connected_clients = 0;
    uint8_t ring_tone = 0;
    int notify = 0;
    // An automatic picture asked for is written at once (the test put the
    // file in place); else the test writes it with write_picture().
    bool picture_at_once = true;
};
Answers &answers();

// The automatic pictures asked for so far are written whole.
void write_picture();

// Installs the recorders (and fresh answers); the real table comes back
// with restore().
void install();
void restore();

// The firmware download's callbacks as the last upgrade start gave them.
struct Download {
    ug_data_cb data = nullptr;
    ug_notify_cb notify = nullptr;
    void *arg = nullptr;
};
Download last_download();

// The media-end callbacks as the glue installed them at start-up.
struct MediaEnds {
    void (*playback)(uint8_t client) = nullptr;
    void (*download)(uint32_t slot) = nullptr;
};
MediaEnds media_ends();

}  // namespace rec

#endif
