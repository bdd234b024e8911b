// Recording stand-ins for the calls into parts that are not built yet.
#include "fake_pending.h"

#include "app_pending.h"

#include <cstdarg>
#include <cstdio>

namespace {

std::mutex g_mu;
std::vector<std::string> g_calls;
fake::CloudTime g_time;
bool g_shown[8];

void record(const char *fmt, ...) {
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lk(g_mu);
    g_calls.push_back(buf);
}

}  // namespace

namespace fake {

std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_calls;
}

void clear_calls() {
    std::lock_guard<std::mutex> lk(g_mu);
    g_calls.clear();
}

size_t count(const std::string &prefix) {
    std::lock_guard<std::mutex> lk(g_mu);
    size_t n = 0;
    for (auto &c : g_calls)
        if (c.rfind(prefix, 0) == 0) ++n;
    return n;
}

void set_cloud_time(const CloudTime &t) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_time = t;
}

void set_icon_shown(int item, bool shown) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_shown[item] = shown;
}

}  // namespace fake

extern "C" {

int NetworkBringUp(void) {
    record("NetworkBringUp");
    return -1;
}
int IsWiredMode(void) { return 0; }

int Mp4Init(void) {
    record("Mp4Init");
    return -1;
}
void MP4RecordStop(void) { record("MP4RecordStop"); }

int SysInit(void) {
    record("SysInit");
    return -1;
}
int SetVideoDynamicsInfo(int r) {
    record("SetVideoDynamicsInfo %d", r);
    return -1;
}
int VideoInit(void) {
    record("VideoInit");
    return -1;
}
void RequestKeyFrames(void) { record("RequestKeyFrames"); }
void CaptureSlotSetPending(int slot) { record("CaptureSlotSetPending %d", slot); }

int AppSdkGetServiceTime(uint32_t *utc, int32_t *zone) {
    record("AppSdkGetServiceTime");
    std::lock_guard<std::mutex> lk(g_mu);
    *utc = g_time.utc;
    *zone = g_time.zone;
    return g_time.result;
}
int AppSdkCheckInDls(uint32_t utc, uint32_t *in_dls) {
    record("AppSdkCheckInDls %u", utc);
    std::lock_guard<std::mutex> lk(g_mu);
    *in_dls = g_time.in_dls;
    return g_time.dls_result;
}

int PostIndoorCmd(uint8_t cmd, uint8_t a1, uint8_t a2, uint8_t a3) {
    record("PostIndoorCmd %u %u %u %u", cmd, a1, a2, a3);
    return 0;
}
void FlushIndoorCmdQueue(void) {}
void HandleIndoorCommand(const IndoorFrame *f) { record("HandleIndoorCommand %u", f->b[1]); }

void ReportUnlockState(int door, int state) { record("ReportUnlockState %d %d", door, state); }

int ShowBitmapItem(int item, uint16_t refresh, uint16_t display) {
    record("ShowBitmapItem %d %u %u", item, refresh, display);
    return 0;
}
int HideBitmapItem(int item) {
    record("HideBitmapItem %d", item);
    return 0;
}
int OsdItemShown(int item) {
    std::lock_guard<std::mutex> lk(g_mu);
    return item >= 0 && item < 8 && g_shown[item];
}

}  // extern "C"
