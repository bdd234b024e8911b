// Start-up order and the integrity check of the installed files.
#include "app_startup.h"

#include "app_audio.h"
#include "app_device_state.h"
#include "app_gpio.h"
#include "app_log.h"
#include "app_network.h"
#include "app_record.h"
#include "app_sd_card.h"
#include "app_sdk.h"
#include "app_serial_link.h"
#include "app_settings.h"
#include "app_time_task.h"
#include "app_video.h"
#include "board/board.h"

#include <pthread.h>
#include <sys/wait.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

const char kChecksumList[] = "/customer/StationMD5";
const char kCheckCommand[] = "md5sum -c /customer/StationMD5";
// Output lines are judged by their ends (": OK", ": FAILED"); a longer line
// keeps its last characters.
constexpr size_t kLineKeep = 4096;

bool is_hex32(const char *p) {
    for (int i = 0; i < 32; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(p[i]))) return false;
    return true;
}

// A line md5sum checks: 32 hex digits, a blank, a blank or '*', a name; or
// the tagged form "MD5 (name) = digits".
bool is_checksum_line(const std::string &l) {
    if (l.size() > 34 && is_hex32(l.c_str()) && l[32] == ' ' && (l[33] == ' ' || l[33] == '*')) return true;
    return l.rfind("MD5 (", 0) == 0 && l.find(") = ") != std::string::npos;
}

// Counts the entries of the list; -1 when it cannot be opened.
int count_list_entries() {
    FILE *f = board_fopen(kChecksumList, "r");
    if (!f) return -1;
    int n = 0;
    std::string line;
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n') {
            if (is_checksum_line(line)) ++n;
            line.clear();
        } else if (line.size() < kLineKeep) {
            line += static_cast<char>(c);
        }
    }
    if (is_checksum_line(line)) ++n;
    std::fclose(f);
    return n;
}

bool ends_with(const std::string &s, const char *tail) {
    size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Reads the next output line (without its newline); false at the end.
bool read_line(FILE *fp, std::string &line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(fp)) != EOF) {
        any = true;
        if (c == '\n') return true;
        line += static_cast<char>(c);
        if (line.size() > kLineKeep) line.erase(0, line.size() - kLineKeep);
    }
    return any;
}

bool tool_could_not_run(int status) {
    return status != -1 && WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127);
}

}  // namespace

extern "C" int CheckApplicationMD5(void) {
    int entries = count_list_entries();
    if (entries < 0) {
        APP_ERR("MD5 Check Fail, StationMD5 no exist");
        return -1;
    }
    FILE *fp = board_popen(kCheckCommand, "r");
    if (!fp) {
        printf("[%s] Fail Application no exist\n", "CheckApplicationMD5");
        return -1;
    }
    int confirmed = 0;
    std::string line;
    while (read_line(fp, line)) {
        APP_ERR("%s", line.c_str());
        if (line.find("FAILED") != std::string::npos) {
            board_pclose(fp);
            APP_ERR("MD5 Check Fail");
            return -1;
        }
        if (ends_with(line, ": OK")) ++confirmed;
    }
    int status = board_pclose(fp);
    // Only "FAILED" in the output fails a check that ran; but a tool that
    // cannot run prints nothing at all, and silence must not pass for a
    // list that names files.
    if (tool_could_not_run(status)) {
        APP_ERR("MD5 Check Fail, md5sum cannot run");
        return -1;
    }
    if (confirmed < entries) {
        APP_ERR("MD5 Check Fail, %d of %d listed files confirmed", confirmed, entries);
        return -1;
    }
    APP_ERR("MD5 Check Success");
    return 0;
}

extern "C" int RunStartup(void) {
    GpioInit();
    if (CheckApplicationMD5() != 0) return -1;
    // A reset a power cut stopped ends before any setting is read.
    FactoryResetFinishPending();
    NetworkBringUp();
    DeviceStateDefaults();
    LoadStoredSettings();
    Mp4Init();
    SysInit();
    SetVideoDynamicsInfo(1);
    VideoInit();
    AudioInit();
    CardPlugEventThreadStart();
    SerialLinkStart();
    TimeTaskInit();
    pthread_t sdk;
    int r = pthread_create(&sdk, nullptr, IpcSdkThread, nullptr);
    if (r != 0) APP_ERR("IpcSdkThread not started: %s", strerror(r));
    SendServerTime();
    return 0;
}
