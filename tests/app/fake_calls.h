// Recording stand-ins for the calls the code under test makes into other
// parts of the program (the SDK glue, overlay, audio, recording and card).
// The test executables define these symbols themselves, so the library's
// files that define them are not linked in. Each fake file covers every
// function of each library file it stands in for (a partial cover would
// pull that file in beside the fake).
#ifndef APP_TEST_FAKE_CALLS_H
#define APP_TEST_FAKE_CALLS_H

#include <cstdint>
#include <string>
#include <vector>

namespace fake {

// Every call, in order, as text ("PostIndoorCmd 16 1 0 0").
std::vector<std::string> calls();
void clear_calls();
size_t count(const std::string &prefix);
void record_call(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Calls whose text begins with prefix wait inside record_call until
// release(); held() counts those waiting.
void hold(const std::string &prefix);
// A place in a fake that is not recorded as a call but can be held.
void checkpoint(const char *name);
void release();
int held();

// Whether AppSdkDpReport runs "iwconfig wlan0" (the host board's stand-in)
// before it records the report, as the SDK reads the network state.
void set_report_reads_network(bool on);
bool report_reads_network();

// What AppSdkGetServiceTime and AppSdkCheckInDls answer.
struct CloudTime {
    int result = 0;
    uint32_t utc = 0;
    int32_t zone = 0;
    int dls_result = 0;
    uint32_t in_dls = 0;
};
void set_cloud_time(const CloudTime &t);
CloudTime cloud_time();

// What OsdItemShown answers.
void set_icon_shown(int item, bool shown);
bool icon_shown(int item);

// What IsWiredMode, IsMp4Recording and WifiRememberedMode answer.
void set_wired(bool wired);
bool wired();
void set_recording(bool recording);
bool recording();
// What PhoneBrowsing answers (a phone browses the card).
void set_phone_browsing(bool browsing);
bool phone_browsing();
void set_wifi_mode(uint32_t mode);
// What FormatSDCard answers (0 at start).
void set_format_result(int result);
int format_result();
uint32_t wifi_mode();

}  // namespace fake

#endif
