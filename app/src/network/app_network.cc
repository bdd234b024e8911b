// Network bring-up, the wired/Wi-Fi watcher and the Wi-Fi hardware hooks.
#include "app_network.h"
#include "app_sdk.h"

#include "app_device_state.h"
#include "app_flash_guard.h"
#include "app_durable_file.h"
#include "app_log.h"
#include "log_mask.h"
#include "app_net_text.h"
#include "app_record.h"
#include "app_network_test_hooks.h"
#include "app_serial_link.h"
#include "board/board.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

const char kMacFile[] = "/DeviceInfo/mac.conf";
const char kZeroMac[] = "00:00:00:00:00:00";
const char kWpaConf[] = "/etc/wpa.conf";
const char kHostapdConf[] = "/etc/hostapd_none.conf";
const char kUdhcpdConf[] = "/etc/udhcpd.conf";
const char kRouteTable[] = "/proc/net/route";
const char kWifiIf[] = "wlan0";

// Passes in a row with the other link kind before the station restarts.
constexpr int kSwitchPasses = 5;
// Output kept of one tool run; the rest is read and dropped.
constexpr size_t kOutputKeep = 256 * 1024;
// Captured frames: the largest 802.11 frame with its radiotap header fits;
// a longer one is skipped whole rather than handed on cut.
constexpr size_t kSnifferFrameMax = 2048;
// A quiet radio must not hold the switch-off.
constexpr int kSnifferPollMs = 100;
constexpr size_t kStationTextMax = 127;
// A station without a lease keeps asking: the first retry this long after
// the join gave up, each later one twice as long after the last, at most
// kLeaseRetryMaxMs apart (a router that boots slower than the station).
constexpr uint32_t kLeaseRetryFirstMs = 5000;
constexpr uint32_t kLeaseRetryMaxMs = 60000;
// The radio's association before the DHCP client is asked, as in the join.
constexpr uint32_t kAssociateMs = 8000;
// One retry's DHCP client: a short run (five tries of 2 s), so a join,
// a router change or the access point waits at most that long for it.
const char kRetryDhcp[] = "udhcpc -iwlan0 -T 2 -t 5 -A 60 -n";
// The station status while the station holds no address.
constexpr int kStationNoAddress = 1;

struct NetState {
    std::atomic<uint8_t> wired{0};
    std::atomic<uint32_t> remembered_mode{0};
    std::atomic<uint32_t> last_channel{0};
    std::atomic<uint32_t> config_pending{0};
    std::mutex text_mu;  // the names and pass phrase below
    std::string ap_name;
    std::string station_ssid;
    std::string station_password;
    // Sniffer: switching is serialised; the thread reads the flag and the
    // callback.
    std::mutex sniffer_mu;
    std::atomic<uint32_t> sniffer_on{0};
    std::atomic<wf_sniffer_cb> sniffer_cb{nullptr};
    std::thread sniffer;
    std::atomic<int> sniffer_threads{0};
    // The scan table handed out by hwl_wf_all_ap_scan.
    std::mutex scan_mu;
    ApScanRecord scan_table[WF_SCAN_MAX_AP];
    // The Wi-Fi station holds a lease from its network's DHCP server.
    std::atomic<uint8_t> leased{0};
    // One station join or lease retry runs at a time.
    std::mutex join_mu;
    // Lease retries: each join, access point or sniffer start moves the
    // generation on (a retry of an older one stops) and wakes the word.
    std::mutex retry_mu;  // the thread object
    std::thread retry;
    std::atomic<uint32_t> retry_gen{0};
    uint32_t retry_word = 0;

    // A sniffer still on at exit is stopped: its thread sees the flag
    // within one receive time-out; a lease retry stops at its next step.
    ~NetState() {
        sniffer_on.store(0);
        if (sniffer.joinable()) sniffer.join();
        retry_gen.fetch_add(1);
        __atomic_fetch_add(&retry_word, 1, __ATOMIC_SEQ_CST);
        board_wake(&retry_word);
        if (retry.joinable()) retry.join();
    }
};

NetState &net() {
    static NetState s;
    return s;
}

// Runs a command and reads its whole output (a full pipe would otherwise
// hold the tool, and closing early makes pclose wait for it). False when
// the command cannot be started.
bool run_output(const char *cmd, std::string &out) {
    out.clear();
    FILE *fp = board_popen(cmd, "r");
    if (!fp) return false;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
        if (out.size() < kOutputKeep) out.append(buf, std::min(n, kOutputKeep - out.size()));
    board_pclose(fp);
    return true;
}

bool read_device_file(const char *path, std::string &out, size_t max) {
    FILE *f = board_fopen(path, "r");
    if (!f) return false;
    out.assign(max, '\0');
    size_t n = std::fread(&out[0], 1, max, f);
    out.resize(n);
    std::fclose(f);
    return true;
}

// Replaced whole: a power cut leaves the old text or the new one, never an
// empty file (an empty mac.conf would give the station a new MAC).
bool write_device_file(const char *path, const std::string &text) {
    return DurableFileReplace(path, text.data(), text.size()) == 0;
}

int exec_fmt(const char *fmt, const char *arg) {
    char cmd[256];
    std::snprintf(cmd, sizeof cmd, fmt, arg);
    return HwlExec(cmd);
}

// ---- MAC file ------------------------------------------------------------------

std::string random_mac_text() {
    uint8_t rnd[6];
    FILE *f = board_fopen("/dev/urandom", "r");
    if (!f) return kZeroMac;
    bool ok = std::fread(rnd, 1, sizeof rnd, f) == sizeof rnd;
    std::fclose(f);
    return ok ? NetMacTextFromRandom(rnd) : std::string(kZeroMac);
}

// The wired MAC: the stored one when it is a real address, else a new
// random one stored in its place. Only a checked text reaches the shell.
std::string mac_file_setup() {
    std::string content;
    if (!read_device_file(kMacFile, content, 48)) {
        write_device_file(kMacFile, kZeroMac);
        content = kZeroMac;
    }
    std::string text = NetMacTextFromFile(content);
    if (text.empty()) {
        if (content != kZeroMac) APP_ERR("%s holds no MAC address; a new one is made", kMacFile);
        text = random_mac_text();
        if (!write_device_file(kMacFile, text)) APP_ERR("cannot write %s", kMacFile);
    }
    exec_fmt("ifconfig eth0 hw ether %s", text.c_str());
    return text;
}

// ---- Watcher --------------------------------------------------------------------

bool wifi_shows_essid() {
    std::string out;
    return run_output("iwconfig wlan0", out) && out.find("ESSID:") != std::string::npos;
}

// The running recording is closed and named before the process goes.
[[noreturn]] void restart(const char *why) {
    DoorReportsSettleForRestart();  // a press just before rings once
    FlashHoldForRestart();  // a flash write under way ends first
    MP4RecordStopForExit(MP4_EXIT_CLOSE_MS);
    board_reboot(why);
}

// One check of the watcher; the caller holds the network mutex.
void watch_pass(int &counter) {
    NetState &s = net();
    const int link = hwl_bnw_station_conn();
    if (link < 0) {
        // A failed query tells nothing about the cable: no switch-over.
        counter = 0;
        return;
    }
    const bool wired = s.wired.load() != 0;
    const uint32_t mode = s.remembered_mode.load();
    if (link == 1) {
        if (wired) {
            counter = 0;
        } else if (mode == WWM_STATION) {
            if (++counter >= kSwitchPasses) {
                printf("Change to Wired\n");
                DoorReportsSettleForRestart();  // the presses just made go while the link is up
                HwlExec("killall wpa_supplicant");
                HwlExec("killall udhcpc");
                HwlExec("ifconfig wlan0 down");
                restart("Change to Wired");
            }
        } else if (mode == WWM_SOFTAP && wifi_shows_essid()) {
            if (++counter >= kSwitchPasses) {
                printf("Change to Wired\n");
                DoorReportsSettleForRestart();  // the presses just made go while the link is up
                HwlExec("killall hostapd");
                HwlExec("ifconfig wlan0 down");
                HwlExec("killall udhcpd");
                restart("Change to Wired");
            }
        }
    } else if (wired) {
        if (++counter >= kSwitchPasses) {
            if (mode != WWM_STATION) {
                s.wired.store(0);
                DeviceState.indicator_state.store(INDICATOR_WIFI_OFF);
                counter = 0;
            } else {
                std::string ssid;
                {
                    std::lock_guard<std::mutex> lk(s.text_mu);
                    ssid = s.station_ssid;
                }
                printf("Change to Wifi %s\n", log_text(ssid.c_str()).c_str());
                DoorReportsSettleForRestart();  // the presses just made go while the link is up
                HwlExec("killall udhcpc");
                HwlExec("killall wpa_supplicant");
                board_sleep_ms(2000);
                restart("Change to Wifi");
            }
        }
    } else {
        counter = 0;
    }
}

void run_watcher(int passes, void (*on_pass)(int)) {
    board_sleep_ms(10000);
    int counter = 0;
    for (int n = 1; passes < 0 || n <= passes; ++n) {
        board_sleep_ms(2000);
        if (on_pass) on_pass(n);
        std::lock_guard<std::mutex> lk(DeviceState.network_mutex);
        watch_pass(counter);
    }
}

void *net_status_det_thread(void *) {
    AppThreadStart("NetStatusDetThread");
    run_watcher(-1, nullptr);
    return nullptr;
}

// ---- Sniffer ------------------------------------------------------------------------

void sniffer_thread() {
    NetState &s = net();
    printf("Sniffer Thread Create\r\n");
    int fd = board_packet_socket(kWifiIf);
    if (fd < 0) {
        printf("Sniffer Socket Alloc Fails %d \r\n", errno);
        APP_ERR("%s", std::strerror(errno));
    } else {
        static thread_local uint8_t frame[kSnifferFrameMax];
        while (s.sniffer_on.load() && s.sniffer_cb.load()) {
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, kSnifferPollMs);
            if (r <= 0) continue;
            ssize_t n = ::recv(fd, frame, sizeof frame, MSG_TRUNC | MSG_DONTWAIT);
            if (n < 4) continue;
            if (static_cast<size_t>(n) > sizeof frame) {
                APP_ERR("captured frame of %zd bytes skipped (buffer %zu)", n, sizeof frame);
                continue;
            }
            const size_t rt_len = frame[2] | (static_cast<size_t>(frame[3]) << 8);
            wf_sniffer_cb cb = s.sniffer_cb.load();
            if (cb && rt_len < static_cast<size_t>(n))
                cb(frame + rt_len, static_cast<uint16_t>(static_cast<size_t>(n) - rt_len));
        }
        ::close(fd);
    }
    s.sniffer_cb.store(nullptr);
    printf("Sniffer Proc Finish\r\n");
}

// ---- Lease retries -----------------------------------------------------------------

// Waits ms on the board clock; false as soon as the retry of generation gen
// is stopped.
bool retry_wait(uint32_t gen, uint32_t ms) {
    NetState &s = net();
    const uint64_t end = board_monotonic_ms() + ms;
    for (;;) {
        const uint32_t seen = __atomic_load_n(&s.retry_word, __ATOMIC_SEQ_CST);
        if (s.retry_gen.load() != gen) return false;
        const uint64_t now = board_monotonic_ms();
        if (now >= end) return true;
        board_wait_ms(&s.retry_word, seen, static_cast<uint32_t>(end - now));
    }
}

// Until the station holds a lease or the retry is stopped: the station
// daemon is started again (the network may have come back since) and the
// DHCP client asked again, with back-off.
std::atomic<int> g_retrying{0};

void lease_retry(uint32_t gen) {
    NetState &s = net();
    struct Mark {
        Mark() { g_retrying.fetch_add(1); }
        ~Mark() { g_retrying.fetch_sub(1); }
    } mark;
    uint32_t wait_ms = kLeaseRetryFirstMs;
    for (;;) {
        if (!retry_wait(gen, wait_ms)) return;
        std::lock_guard<std::mutex> join(s.join_mu);
        if (s.retry_gen.load() != gen) return;
        printf("no lease yet: asking the network again\n");
        {
            std::lock_guard<std::mutex> lk(DeviceState.network_mutex);
            HwlExec("killall wpa_supplicant");
            exec_fmt("%s -B -Dnl80211 -iwlan0 -c /etc/wpa.conf &", "/customer/wpa_supplicant");
        }
        if (!retry_wait(gen, kAssociateMs)) return;
        if (HwlExec(kRetryDhcp) == 0) {
            s.leased.store(1);
            printf("lease obtained on retry\n");
            return;
        }
        wait_ms = wait_ms >= kLeaseRetryMaxMs / 2 ? kLeaseRetryMaxMs : wait_ms * 2;
    }
}

// Stops a lease retry and waits for it to end (at most its DHCP client's
// short run).
void stop_lease_retry() {
    NetState &s = net();
    std::thread old;
    {
        std::lock_guard<std::mutex> lk(s.retry_mu);
        s.retry_gen.fetch_add(1);
        __atomic_fetch_add(&s.retry_word, 1, __ATOMIC_SEQ_CST);
        board_wake(&s.retry_word);
        old = std::move(s.retry);
    }
    if (old.joinable()) old.join();
}

void start_lease_retry() {
    NetState &s = net();
    stop_lease_retry();
    std::lock_guard<std::mutex> lk(s.retry_mu);
    s.retry = std::thread(lease_retry, s.retry_gen.load());
}

// ---- Hook table -------------------------------------------------------------------

const HwlWfOps kHooks = {
    hwl_wf_all_ap_scan,  hwl_wf_release_ap_list,  hwl_wf_set_channel,     hwl_wf_get_curr_channel,
    hwl_wf_set_sniffer,  hwl_wf_get_ip,           hwl_wf_get_mac,         hwl_wf_wk_mode_set,
    hwl_wf_wk_mode_get,  hwl_wf_set_station_connect, hwl_wf_sta_disconnect_ap, hwl_wf_get_conn_ap_rssi,
    hwl_wf_get_station_status, hwl_wf_start_ap,   hwl_wf_stop_ap,         hwl_wf_set_country_code,
};

}  // namespace

// ---- Start-up -------------------------------------------------------------------------

extern "C" int HwlExec(const char *cmd) {
    printf("Exec Cmd:%s \r\n", cmd);
    return board_system(cmd);
}

extern "C" int hwl_bnw_station_conn(void) { return board_eth_link("eth0"); }

extern "C" int IsWiredMode(void) { return net().wired.load(); }

extern "C" int NetworkBringUp(void) {
    NetState &s = net();
    wf_set_hwl_ops(&kHooks);
    mac_file_setup();
    board_sleep_ms(2000);
    const int link = hwl_bnw_station_conn();
    printf("hwl_bnw_station_conn()\t%d\n", link);
    if (link != 1) {
        std::string out;
        if (run_output("lsusb", out) && NetLsusbHasSsv(out))
            HwlExec("insmod /customer/ko/ssv6x5x.ko stacfgpath=/customer/ssv6255-cfg/ssv6x5x-wifi.cfg");
        else
            HwlExec("insmod /customer/ko/rtl8188f.ko");
        s.wired.store(0);
    } else {
        board_sleep_ms(2000);
        s.wired.store(1);
        HwlExec("udhcpc -T 2 -t 30 -A 60&");
    }
    pthread_t t;
    int r = pthread_create(&t, nullptr, net_status_det_thread, nullptr);
    if (r != 0) {
        APP_ERR("NetStatusDetThread not started: %s", std::strerror(r));
        return -1;
    }
    pthread_detach(t);
    return 0;
}

extern "C" void StartWifiStation(void) {
    NetState &s = net();
    std::string ssid;
    {
        std::lock_guard<std::mutex> lk(s.text_mu);
        ssid = s.station_ssid;
    }
    if (!ssid.empty()) restart("Start Wi-Fi station");
}

extern "C" uint32_t WifiRememberedMode(void) { return net().remembered_mode.load(); }

extern "C" int StartAccessPoint(void) {
    NetState &s = net();
    std::string name;
    {
        std::lock_guard<std::mutex> lk(s.text_mu);
        name = s.ap_name;
    }
    if (!write_device_file(kHostapdConf, NetBuildHostapdConf(name)) ||
        !write_device_file(kUdhcpdConf, NetBuildUdhcpdConf())) {
        APP_ERR("cannot write the access point's files");
        return -1;
    }
    HwlExec("ifconfig wlan0 192.168.1.1");
    HwlExec("udhcpd /etc/udhcpd.conf&");
    exec_fmt("%s /etc/hostapd_none.conf&", "/customer/hostapd");
    s.remembered_mode.store(WWM_SOFTAP);
    return 0;
}

// ---- Hooks ------------------------------------------------------------------------------

extern "C" int hwl_wf_all_ap_scan(ApScanRecord **list, uint32_t *count) {
    if (!list || !count) return -2;
    NetState &s = net();
    std::lock_guard<std::mutex> lk(s.scan_mu);
    std::memset(s.scan_table, 0, sizeof s.scan_table);
    *list = s.scan_table;
    *count = 0;
    std::string out;
    if (!run_output("iwlist wlan0 scan", out)) {
        printf("popen fails\r\n");
        return -1;
    }
    ScanParser parser(s.scan_table);
    std::string_view rest(out);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        if (parser.Line(rest.substr(0, nl))) printf(" Reach Max Record \r\n");
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    *count = parser.count;
    printf("WIFI Scan AP Begin\r\n");
    for (uint32_t i = 0; i < parser.count; ++i) {
        const ApScanRecord &r = s.scan_table[i];
        printf("index:%u bssid:%02X-%02X-%02X-%02X-%02X-%02X RSSI:%d SSID:%s\r\n", i, r.bssid[0], r.bssid[1],
               r.bssid[2], r.bssid[3], r.bssid[4], r.bssid[5], r.rssi, log_text(r.ssid).c_str());
    }
    printf("WIFI Scan AP End\r\n");
    return 0;
}

extern "C" int hwl_wf_release_ap_list(ApScanRecord *) { return 0; }

extern "C" int hwl_wf_set_channel(uint8_t channel) {
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "iwconfig %s channel %d", kWifiIf, channel);
    HwlExec(cmd);
    net().last_channel.store(channel);
    printf("WIFI Set Channel:%d \r\n", channel);
    return 0;
}

extern "C" int hwl_wf_get_curr_channel(uint8_t *channel) {
    if (!channel) return -2;
    std::string out;
    int ch = run_output("iwlist wlan0 channel", out) ? NetParseChannel(out) : -1;
    *channel = static_cast<uint8_t>(ch >= 0 ? ch : static_cast<int>(net().last_channel.load()));
    printf("WIFI Get Curr Channel:%d \r\n", *channel);
    return 0;
}

extern "C" int hwl_wf_set_sniffer(int on, wf_sniffer_cb cb) {
    NetState &s = net();
    std::lock_guard<std::mutex> lk(s.sniffer_mu);
    const uint32_t want = on ? 1 : 0;
    if (want == s.sniffer_on.load()) {
        printf("Already in status %u\r\n", want);
        return 0;
    }
    s.sniffer_on.store(want);
    if (want) {
        stop_lease_retry();
        SetIndicatorEvent(1);
        printf("Enable Sniffer\r\n");
        hwl_wf_wk_mode_set(WWM_SNIFFER);
        s.sniffer_cb.store(cb);
        if (s.sniffer.joinable()) s.sniffer.join();
        s.sniffer = std::thread(sniffer_thread);
        s.sniffer_threads.fetch_add(1);
        printf("Enable Qrcode \r\n");
    } else {
        printf("Disable Sniffer\r\n");
        if (s.sniffer.joinable()) s.sniffer.join();
        hwl_wf_wk_mode_set(WWM_STATION);
        printf("Disable Qrcode\r\n");
        s.config_pending.store(1);
    }
    return 0;
}

extern "C" int hwl_wf_get_ip(int mode, WifiIpInfo *ip) {
    if (!ip) return -2;
    if (mode == 1) {
        // The access point's view: the only caller asks for the station.
        std::memset(ip, 0, sizeof *ip);
        std::strcpy(ip->ip, "192.168.0.1");
        std::strcpy(ip->mask, "255.255.255.0");
        std::strcpy(ip->gw, "192.168.0.1");
    } else {
        const bool wired = IsWiredMode() != 0;
        const char *ifname = wired ? "eth0" : kWifiIf;
        std::string out;
        if (!run_output(wired ? "ifconfig eth0" : "ifconfig wlan0", out)) return -1;
        WifiIpInfo found;
        std::memset(&found, 0, sizeof found);
        if (NetParseIfconfig(out, &found)) {
            std::string routes;
            if (read_device_file(kRouteTable, routes, 64 * 1024)) {
                std::string gw = NetRouteGateway(routes, ifname);
                if (!gw.empty() && gw.size() < sizeof found.gw) std::memcpy(found.gw, gw.data(), gw.size());
            }
            *ip = found;
        } else if (wired) {
            std::memset(ip, 0, sizeof *ip);
        }
    }
    printf("WIFI[%d] Get IP:%s\r\n", mode, ip->ip);
    return 0;
}

extern "C" int hwl_wf_get_mac(int, uint8_t *mac) {
    if (!mac) return -2;
    const bool wired = IsWiredMode() != 0;
    std::string out;
    if (!run_output(wired ? "ifconfig eth0" : "ifconfig wlan0", out)) return -1;
    uint8_t m[6];
    if (!NetParseHwaddr(out, m)) {
        APP_ERR("no hardware address in the output of ifconfig %s", wired ? "eth0" : kWifiIf);
        return -1;
    }
    std::memcpy(mac, m, 6);
    if (wired) {
        DeviceState.mac_byte[0].store(0);
        DeviceState.mac_byte[1].store(0);
    } else {
        DeviceState.mac_byte[0].store(m[4]);
        DeviceState.mac_byte[1].store(m[5]);
        SendSsidFrame(m[4], m[5]);
    }
    printf("WIFI Get MAC %02X-%02X-%02X-%02X-%02X-%02X\r\n", m[0], m[1], m[2], m[3], m[4], m[5]);
    return 0;
}

extern "C" int hwl_wf_wk_mode_set(int mode) {
    exec_fmt("ifconfig %s up", kWifiIf);
    const char *word = mode == WWM_SNIFFER ? "Monitor" : mode == WWM_STATION ? "Managed" : mode == WWM_SOFTAP ? "Master" : nullptr;
    if (word) {
        char cmd[64];
        exec_fmt("ifconfig %s down", kWifiIf);
        std::snprintf(cmd, sizeof cmd, "iwconfig %s mode %s", kWifiIf, word);
        HwlExec(cmd);
        exec_fmt("ifconfig %s up", kWifiIf);
    }
    printf("WIFI Set Mode %d\r\n", mode);
    return 0;
}

extern "C" int hwl_wf_wk_mode_get(int *mode) {
    if (!mode) return -2;
    std::string out;
    if (!run_output("iwconfig wlan0", out)) {
        printf("WIFI Get Mode Fail. Force Set Station \r\n");
        *mode = WWM_STATION;
        return 0;
    }
    int m = NetParseWorkMode(out);
    *mode = m ? m : WWM_STATION;
    return 0;
}

extern "C" int hwl_wf_set_station_connect(const char *ssid, const char *passwd) {
    if (!ssid || !passwd) return -2;
    NetState &s = net();
    if (s.config_pending.exchange(0)) {
        SetIndicatorEvent(2);
        board_sleep_ms(1000);
    }
    SetIndicatorEvent(3);
    const size_t ssid_len = std::strlen(ssid);
    printf("ssid %zu\n", ssid_len);
    if (ssid_len == 0) {
        HwlExec("killall hostapd");
        printf("get bind info ...\n");
        board_sleep_ms(2000);
        return 0;
    }
    // Checked before anything is stored or changed: the texts come from the
    // phone and end up in a file wpa_supplicant parses.
    std::string conf;
    WpaConfResult built = NetBuildWpaConf(ssid, passwd, conf);
    if (built != WPA_CONF_OK) {
        APP_ERR("%s refused: %s", built == WPA_CONF_BAD_SSID ? "SSID" : "pass phrase",
                built == WPA_CONF_BAD_SSID ? "1 to 32 bytes" : "8 to 63 printable characters or 64 hex digits");
        return -2;
    }
    {
        std::lock_guard<std::mutex> lk(s.text_mu);
        s.station_ssid.assign(ssid, std::min(ssid_len, kStationTextMax));
        s.station_password.assign(passwd, std::min(std::strlen(passwd), kStationTextMax));
    }
    if (IsWiredMode()) {
        board_sleep_ms(2000);
        return 0;
    }
    // The pass phrase stays out of the log.
    printf("get wifi info ...%s %s\n", log_text(ssid).c_str(), *passwd ? "********" : "(open)");
    // A lease retry for the network before ends first: this join decides.
    stop_lease_retry();
    std::unique_lock<std::mutex> join(s.join_mu);
    s.leased.store(0);
    {
        std::lock_guard<std::mutex> lk(DeviceState.network_mutex);
        if (!write_device_file(kWpaConf, conf)) {
            APP_ERR("cannot write %s", kWpaConf);
            return -1;
        }
        DeviceState.wifi_enabled.store(1);
        HwlExec("killall hostapd");
        // The network the station was on is left first: the lease below
        // must come from the one just written.
        HwlExec("killall wpa_supplicant");
        HwlExec("ifconfig eth0 down");
        exec_fmt("%s -B -Dnl80211 -iwlan0 -c /etc/wpa.conf &", "/customer/wpa_supplicant");
    }
    board_sleep_ms(8000);
    // -n: give up when no lease comes (a wrong pass phrase) instead of
    // holding the provisioning thread for ever.
    const bool leased = HwlExec("udhcpc -iwlan0 -T 2 -t 60 -A 60 -n") == 0;
    s.leased.store(leased ? 1 : 0);
    HwlExec("ifconfig eth0 up");
    board_sleep_ms(4000);
    board_sleep_ms(2000);
    join.unlock();
    // No lease within the client's tries: the network was not joined. The
    // station keeps asking in the background (the router may come later)
    // until the next join, the access point or the sniffer stops it: a
    // router change that gives up its new network goes back at once.
    if (!leased) start_lease_retry();
    return leased ? 0 : WF_STA_NOT_JOINED;
}

extern "C" int hwl_wf_sta_disconnect_ap(void) {
    printf("STA Disconn AP\r\n");
    return 0;
}

extern "C" int hwl_wf_get_conn_ap_rssi(int8_t *rssi) {
    if (!rssi) return -2;
    if (IsWiredMode()) {
        *rssi = 100;
    } else {
        std::string out;
        if (!run_output("iwconfig wlan0", out)) return -1;
        *rssi = static_cast<int8_t>(NetParseLinkQuality(out));
    }
    printf("Get Conn AP RSSI:%d\r\n", *rssi);
    return 0;
}

extern "C" int hwl_wf_get_station_status(int *status) {
    if (!status) return -2;
    // Wired: the DHCP client runs in the background for as long as needed.
    *status = IsWiredMode() || net().leased.load() ? WSS_GOT_IP : kStationNoAddress;
    return 0;
}

extern "C" int hwl_wf_start_ap(const WfApCfg *cfg) {
    if (!cfg || IsWiredMode()) return -2;
    NetState &s = net();
    printf("Start AP ssid:%s\r\n", log_text(cfg->ssid).c_str());
    {
        std::lock_guard<std::mutex> lk(s.text_mu);
        s.ap_name.assign(cfg->ssid, strnlen(cfg->ssid, WF_SSID_MAX_LEN));
    }
    stop_lease_retry();
    FILE *f = board_fopen(kHostapdConf, "w");
    if (!f) {
        APP_ERR("cannot create %s", kHostapdConf);
        return -1;
    }
    std::fclose(f);
    if (StartAccessPoint() != 0) return -1;
    DeviceState.wifi_enabled.store(1);
    return 0;
}

extern "C" int hwl_wf_stop_ap(void) {
    printf("Stop AP \r\n");
    if (IsWiredMode()) return -2;
    HwlExec("killall hostapd");
    HwlExec("killall udhcpd");
    HwlExec("ifconfig eth0 down");
    net().remembered_mode.store(WWM_STATION);
    return 0;
}

extern "C" int hwl_wf_set_country_code(const char *code) {
    if (!code) return -2;
    printf("Set Country Code:%s \r\n", code);
    return 0;
}

// ---- Test hooks ------------------------------------------------------------------------

bool NetTestLeaseRetrying() { return g_retrying.load() != 0; }

void NetTestStopLeaseRetry() { stop_lease_retry(); }

void NetTestSetState(int wired, uint32_t remembered_mode) {
    net().wired.store(wired ? 1 : 0);
    net().remembered_mode.store(remembered_mode);
}

uint32_t NetTestRememberedMode() { return net().remembered_mode.load(); }

std::string NetTestMacFileSetup() { return mac_file_setup(); }

void NetTestRunWatcher(int passes, void (*on_pass)(int)) { run_watcher(passes, on_pass); }

int NetTestSnifferThreadsStarted() { return net().sniffer_threads.load(); }

std::string NetTestStationSsid() {
    std::lock_guard<std::mutex> lk(net().text_mu);
    return net().station_ssid;
}

uint32_t NetTestConfigPending() { return net().config_pending.load(); }
