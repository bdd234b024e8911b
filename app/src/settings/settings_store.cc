// The settings files and the DP reports.
#include "app_device_state.h"
#include "app_durable_file.h"
#include "app_log.h"
#include "app_sdk_dp.h"
#include "app_settings.h"
#include "board/board.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Keeps each setting as a small text file named after its key, and sends data-point reports while
// the device is online. Writes pass through write_file, which checks the key, creates the folder
// and replaces the file; reads take the first line and convert it. Nothing is cached apart from
// the alarm switch in DeviceState, so a read sees the last completed write. The typed report
// functions lead to one helper that drops reports while offline.
const char kDir[] = "/DeviceInfo/kova.cfgs";
const char kAlarmKey[] = "kova_alarm_on_off";
const char kSdRecordKey[] = "kova_sd_record_on_off";
constexpr size_t kLineMax = 63;

// The key becomes a file name, so a slash, "." and ".." are refused to keep the path inside the
// settings folder. At most 63 characters are accepted.
bool valid_key(const char *key) {
    return key && *key && std::strlen(key) < 64 && !std::strchr(key, '/') && std::strcmp(key, ".") != 0 &&
           std::strcmp(key, "..") != 0;
}

std::string path_of(const char *key) { return std::string(kDir) + "/" + key; }

// The whole file, replaced so that a cut in power leaves the old value or
// the new one, never an empty or partial one.
int write_file(const char *key, const std::string &bytes) {
    if (!valid_key(key)) return -1;
    // Done before every write, since the replacement opens its temporary file in this folder and
    // would fail without it.
    if (board_mkdirs(kDir, 0755) != 0) {
        APP_ERR("%s: %s", kDir, strerror(errno));
        return -1;
    }
    return DurableFileReplace(path_of(key).c_str(), bytes.data(), bytes.size());
}

// The first line, without its line feed, cut to `max` characters.
bool read_first_line(const char *key, std::string &line, size_t max) {
    // Cleared before any check, so a failed read cannot leave the caller with old content.
    line.clear();
    if (!valid_key(key)) return false;
    FILE *f = board_fopen(path_of(key).c_str(), "r");
    if (!f) return false;
    // An int rather than a char, so that EOF stays distinct from every byte value.
    int c;
    // Characters beyond the limit are still read but dropped: with a limit of 3, "12345" gives
    // "123".
    while ((c = std::fgetc(f)) != EOF && c != '\n')
        if (line.size() < max) line += static_cast<char>(c);
    std::fclose(f);
    return true;
}

int report(uint8_t dpid, uint32_t type, uint32_t value, const char *text) {
    // Being offline counts as success, so 0 does not prove that a report was sent.
    if (!IsDeviceOnline()) return 0;
    return AppSdkDpReport(dpid, type, value, text);
}

}  // namespace

extern "C" int SettingWriteNumber(const char *key, int value) { return write_file(key, std::to_string(value) + "\n"); }

// A missing file, a refused key and text that is not a number all give 0, so callers cannot tell
// them from a stored 0.
extern "C" int SettingReadNumber(const char *key) {
    std::string line;
    if (!read_first_line(key, line, kLineMax)) return 0;
    return std::atoi(line.c_str());
}

extern "C" int SettingWriteText(const char *key, const char *text) {
    if (!text) return -1;
    return write_file(key, std::string(text) + "\n");
}

extern "C" int SettingReadText(const char *key, char *buf, size_t len) {
    if (!buf || len == 0) return -1;
    // Set early so that the buffer holds an empty string if the read fails.
    buf[0] = '\0';
    std::string line;
    // One byte is reserved for the terminator, which makes the copy of size() + 1 bytes below fit.
    if (!read_first_line(key, line, len - 1)) return -1;
    std::memcpy(buf, line.c_str(), line.size() + 1);
    return 0;
}

// Leaves the caller's value untouched when it returns -1, so a default set beforehand survives.
extern "C" int SettingReadEnum(const char *key, uint32_t *value) {
    char text[16];
    if (SettingReadText(key, text, sizeof text) != 0 || !text[0]) return -1;
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    // The whole text must be a number: "12" passes and "12x" does not. The minus sign is tested
    // separately because strtoul accepts it and wraps the result.
    if (end != text && *end == '\0' && errno == 0 && text[0] != '-') {
        *value = static_cast<uint32_t>(v);
        return 0;
    }
    // Earlier firmware stored value + '0' as one character: ';' is 11.
    if (text[1] == '\0' && text[0] > '9') {
        *value = static_cast<uint32_t>(text[0] - '0');
        return 0;
    }
    return -1;
}

// Fills the alarm state in memory from its file; until this runs, IndoorStatusByte works with
// whatever DeviceState started with.
extern "C" void LoadStoredSettings(void) { DeviceState.alarm_on.store(SettingReadNumber(kAlarmKey) ? 1 : 0); }

extern "C" int SdRecordSwitch(void) { return SettingReadNumber(kSdRecordKey); }

extern "C" int ReportDpValue(uint8_t dpid, uint32_t value) { return report(dpid, DP_TYPE_VALUE, value, nullptr); }
extern "C" int ReportDpBool(uint8_t dpid, uint32_t value) { return report(dpid, DP_TYPE_BOOL, value, nullptr); }
// Enums travel as text, so the number passed along is a plain 0.
extern "C" int ReportDpEnum(uint8_t dpid, const char *text) { return report(dpid, DP_TYPE_ENUM, 0, text); }
extern "C" int ReportDpString(uint8_t dpid, const char *text) { return report(dpid, DP_TYPE_STRING, 0, text); }

// Returns 0 or 1, or -1 for a record that is null, of another type or above 1. Callers must test
// for a negative result before using it as a switch.
extern "C" int DpParseBool(const AppDpRec *entry) {
    if (!entry) {
        printf("error! input is null \r\n");
        return -1;
    }
    if (entry->type != DP_TYPE_BOOL) {
        printf("error! input is not bool %d \r\n", entry->type);
        return -1;
    }
    if (entry->value > 1) {
        printf("Error!! type invalid %d \r\n", static_cast<int>(entry->value));
        return -1;
    }
    return static_cast<int>(entry->value);
}

extern "C" void ReportUnlockState(int door, int state) {
    if (!IsDeviceOnline()) return;
    // Door 0 has id 241 and door 1 has id 242; another door number reports nothing.
    if (door == 0) ReportDpBool(241, static_cast<uint32_t>(state));
    if (door == 1) ReportDpBool(242, static_cast<uint32_t>(state));
}

extern "C" void ResponedDoorbell(int door, int state) {
    if (!IsDeviceOnline()) return;
    if (state == 1)
        printf("[%s] Door%d To Normal\n", "ResponedDoorbell", door);
    else
        printf("[%s] Door%d To Ring\n", "ResponedDoorbell", door);
    // State 1 is sent as "1" for normal, and any other state as "0" for ringing.
    const char *text = state == 1 ? "1" : "0";
    if (door == 0) ReportDpEnum(239, text);
    if (door == 1) ReportDpEnum(240, text);
}

extern "C" void IPC_APP_report_sd_status_changed(int status) {
    printf("\n\n\nstatus is %d\n\n\n", status);
    ReportDpValue(110, static_cast<uint32_t>(status));
}
