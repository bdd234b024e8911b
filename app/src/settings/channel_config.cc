// Channel names, "Channel.conf" and the phone app's channel command.
#include "app_channel.h"

#include "app_device_state.h"
#include "app_durable_file.h"
#include "app_log.h"
#include "app_sdk_dp.h"
#include "app_talk_loop.h"
#include "app_time_task.h"
#include "board/board.h"

#include <cjson/cJSON.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Keeps the channel names in memory with a copy in a text file, one name per line, and carries out
// the phone app's JSON commands. ChannelCommand parses the text and hands the tree to
// change_channel or rename_channels, which both reply through report_answer once the command
// passed its checks. The names start as the defaults until LoadChannelNames replaces them from the
// file. Channel numbers count from 1 in the JSON but from 0 in g_calling_door and the name array.
const char kFile[] = "/DeviceInfo/Channel.conf";
const char *const kDefaults[CHANNEL_COUNT] = {"DOOR 1", "DOOR 2", "CCTV 1", "CCTV 2"};
constexpr uint8_t kDpChannel = 231;
enum : uint8_t { kCmdTalkEnded = 16, kCmdLiveStart = 18 };
enum { kChangeChannel = 1, kRenameChannels = 2 };
constexpr uint16_t kShortStartDelay = 10;

// Guards g_names, and is held across the file write so that file and memory change in the same
// order. It is not recursive: ChannelAnswer takes it, so report_answer must be called without it.
std::mutex g_mu;
std::array<std::string, CHANNEL_COUNT> g_names = {kDefaults[0], kDefaults[1], kDefaults[2], kDefaults[3]};

// At most CHANNEL_NAME_MAX bytes, not cutting a UTF-8 character in two.
std::string cut_name(std::string s) {
    if (s.size() <= CHANNEL_NAME_MAX) return s;
    // s[n] is the first byte dropped; while it is a continuation byte, the cut lies inside a
    // character and moves back. With 29 ASCII letters and a two-byte character, s[30] is a
    // continuation byte, so n becomes 29 and the whole character goes.
    size_t n = CHANNEL_NAME_MAX;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
    return s;
}

// The caller holds g_mu.
bool save_locked() {
    std::string text;
    for (auto &n : g_names) text += n + "\n";
    return DurableFileReplace(kFile, text.data(), text.size()) == 0;
}

void report_answer(int current) {
    char *text = ChannelAnswer(current);
    if (!text) return;
    // The channel answer goes out whether or not the device is online.
    AppSdkDpReport(kDpChannel, DP_TYPE_STRING, 0, text);
    printf("%s\n", text);
    std::free(text);
}

int change_channel(const cJSON *root) {
    printf("Change Channel\n");
    const cJSON *cc = cJSON_GetObjectItem(root, "cc");
    const double v = cJSON_IsNumber(cc) ? cc->valuedouble : 0;
    // The range is tested before the cast, because converting a double that int cannot hold is
    // undefined. A fraction such as 2.5 fails the last test, as 2.5 != 2.
    if (!cJSON_IsNumber(cc) || v < 1 || v > CHANNEL_COUNT || v != static_cast<int>(v)) {
        APP_ERR("channel command: \"cc\" must be a channel number 1..%d", CHANNEL_COUNT);
        return -1;
    }
    const uint8_t next = static_cast<uint8_t>(v) - 1;
    printf("cc: %d\n", next);
    // This order carries the channel being left, so it must be posted before g_calling_door takes
    // the new one.
    PostIndoorCmd(kCmdTalkEnded, g_calling_door.load(), DeviceState.live_viewer_count.load(), 0);
    PostIndoorCmd(kCmdLiveStart, next, 0, 0);
    report_answer(next + 1);
    g_calling_door.store(next);
    TimeTaskSet(TT_LIVE_START_DELAY,
                next <= 1 ? static_cast<uint16_t>(DeviceState.door_open_wait[1].load()) : kShortStartDelay);
    return 0;
}

int rename_channels(const cJSON *root) {
    printf("Rename Channel\n");
    const cJSON *chs = cJSON_GetObjectItem(root, "chs");
    std::array<std::string, CHANNEL_COUNT> names;
    // Every name is checked before any is taken: a bad command changes
    // nothing.
    for (int i = 0; i < CHANNEL_COUNT; ++i) {
        // Names go by position; "id" is not read. Past the end of a short array cJSON gives null,
        // which the next check refuses.
        const cJSON *n = cJSON_IsArray(chs) ? cJSON_GetObjectItem(cJSON_GetArrayItem(chs, i), "n") : nullptr;
        if (!cJSON_IsString(n) || !n->valuestring) {
            APP_ERR("channel command: entry %d of \"chs\" has no name text", i + 1);
            return -1;
        }
        // The limit counts bytes, as in cut_name: 11 characters of three bytes each (33) are
        // refused.
        if (std::strlen(n->valuestring) > CHANNEL_NAME_MAX) {
            APP_ERR("channel command: name %d over %d characters", i + 1, CHANNEL_NAME_MAX);
            return -1;
        }
        // A line break inside a name would shift the names after it at the next load.
        if (std::strchr(n->valuestring, '\n') || std::strchr(n->valuestring, '\r')) {
            APP_ERR("channel command: name %d holds a line break", i + 1);
            return -1;
        }
        names[static_cast<size_t>(i)] = n->valuestring;
    }
    bool saved;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_names = names;
        saved = save_locked();
    }
    report_answer(g_calling_door.load() + 1);
    return saved ? 0 : -1;
}

}  // namespace

extern "C" void LoadChannelNames(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    FILE *f = board_fopen(kFile, "r");
    if (!f) {
        for (int i = 0; i < CHANNEL_COUNT; ++i) g_names[static_cast<size_t>(i)] = kDefaults[i];
        save_locked();
        return;
    }
    std::array<std::string, CHANNEL_COUNT> names;
    int c = 0;
    // Characters past 4096 are still read, though dropped, so that the next name starts at its own
    // line.
    for (auto &n : names) {
        // A whole line each, only its line feed taken off.
        while ((c = std::fgetc(f)) != EOF && c != '\n')
            if (n.size() < 4096) n += static_cast<char>(c);
        n = cut_name(n);
        // Tested after the name is stored, so a last line without a line feed still counts; names
        // after it stay empty.
        if (c == EOF) break;
    }
    std::fclose(f);
    g_names = names;
}

// A bad index gives "". A buffer of CHANNEL_NAME_MAX + 1 bytes holds any name whole.
extern "C" void ChannelName(int index, char *out, size_t len) {
    if (!out || len == 0) return;
    out[0] = '\0';
    if (index < 0 || index >= CHANNEL_COUNT) return;
    std::lock_guard<std::mutex> lk(g_mu);
    std::snprintf(out, len, "%s", g_names[static_cast<size_t>(index)].c_str());
}

extern "C" char *ChannelAnswer(int current) {
    cJSON *root = cJSON_CreateObject();
    if (!root) return nullptr;
    cJSON_AddNumberToObject(root, "res", 1);
    cJSON_AddNumberToObject(root, "err", 0);
    cJSON_AddNumberToObject(root, "cc", current);
    cJSON *chs = cJSON_AddArrayToObject(root, "chs");
    {
        std::lock_guard<std::mutex> lk(g_mu);
        for (int i = 0; chs && i < CHANNEL_COUNT; ++i) {
            cJSON *o = cJSON_CreateObject();
            cJSON_AddNumberToObject(o, "id", i + 1);
            cJSON_AddStringToObject(o, "n", g_names[static_cast<size_t>(i)].c_str());
            cJSON_AddItemToArray(chs, o);
        }
    }
    // The text is an allocation of its own, so it outlives the tree deleted next.
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return text;
}

extern "C" void ReportChannelNames(int current) { report_answer(current); }

extern "C" int ChannelCommand(const char *json) {
    if (!json) return -1;
    cJSON *root = cJSON_Parse(json);
    if (!root) {
        const char *at = cJSON_GetErrorPtr();
        printf("error:%s\n", at ? at : "");
        return -1;
    }
    int r = -1;
    const cJSON *cmd = cJSON_GetObjectItem(root, "cmd");
    if (!cJSON_IsNumber(cmd)) {
        APP_ERR("channel command: no \"cmd\" number");
    } else if (cmd->valuedouble == kChangeChannel) {
        r = change_channel(root);
    } else if (cmd->valuedouble == kRenameChannels) {
        r = rename_channels(root);
    } else {
        r = 0;  // other commands: nothing
    }
    // rename_channels has copied the names out of the tree by now.
    cJSON_Delete(root);
    return r;
}
