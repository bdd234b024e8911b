// The host board's stand-in tools, read the way the station reads them:
// each output is parsed by a small parser that looks for the same marks
// ("inet addr:", "HWaddr ", "Mode:", "ESSID:", "Quality=", " (Channel ",
// " - Address: ", "8065", "FAILED"), and each tool's state, log and fault
// file are checked through the seam.
#include "test_board.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kova_test::TempBoardRoot;

// Runs a device-form command through board_popen; its whole output.
std::string run(const std::string &cmd, int *status = nullptr) {
    FILE *fp = board_popen(cmd.c_str(), "r");
    if (!fp) {
        if (status) *status = -1;
        return "";
    }
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, fp)) out += buf;
    int st = board_pclose(fp);
    if (status) *status = st;
    return out;
}

// Background commands ("... &") end on their own; waits (bounded) for the
// state file they leave.
bool wait_for(const TempBoardRoot &root, const std::string &dev_path) {
    for (int i = 0; i < 500; ++i) {
        if (access(root.host(dev_path).c_str(), F_OK) == 0) return true;
        usleep(10000);
    }
    return false;
}

int exit_status(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> v;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string::npos) j = text.size();
        v.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return v;
}

// ---- Parsers as the station reads the tools --------------------------------

// Start-up check: any line with "FAILED" fails.
bool md5_list_ok(const std::string &out) { return out.find("FAILED") == std::string::npos; }

struct IpInfo {
    std::string ip, mask, bcast;
};

// ifconfig: the first line holding "inet addr:" gives the address; the mask
// and broadcast are read from the same line in either of ifconfig's forms.
bool parse_ifconfig_ip(const std::string &out, IpInfo &info) {
    for (const std::string &l : lines_of(out)) {
        size_t k = l.find("inet addr:");
        if (k == std::string::npos) continue;
        char ip[16] = {0};
        if (std::sscanf(l.c_str() + k + 10, "%15s", ip) != 1) return false;
        info.ip = ip;
        for (const char *mark : {"Mask:", "netmask "}) {
            size_t m = l.find(mark);
            char v[16] = {0};
            if (m != std::string::npos && std::sscanf(l.c_str() + m + std::strlen(mark), "%15s", v) == 1) info.mask = v;
        }
        for (const char *mark : {"Bcast:", "broadcast "}) {
            size_t m = l.find(mark);
            char v[16] = {0};
            if (m != std::string::npos && std::sscanf(l.c_str() + m + std::strlen(mark), "%15s", v) == 1) info.bcast = v;
        }
        return true;
    }
    return false;
}

// ifconfig: the six bytes after "HWaddr ".
bool parse_hwaddr(const std::string &out, unsigned char mac[6]) {
    size_t k = out.find("HWaddr ");
    if (k == std::string::npos) return false;
    unsigned b[6];
    if (std::sscanf(out.c_str() + k + 7, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        return false;
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<unsigned char>(b[i]);
    return true;
}

// iwconfig: the word after "Mode:" (3 Master, 1 Monitor, else 2).
int parse_mode(const std::string &out) {
    size_t k = out.find("Mode:");
    if (k == std::string::npos) return 2;
    char word[32] = {0};
    std::sscanf(out.c_str() + k + 5, "%31s", word);
    if (strcasecmp(word, "Master") == 0) return 3;
    if (strcasecmp(word, "Monitor") == 0) return 1;
    return 2;
}

// iwconfig: a/b after "Quality=" gives a * 100 / (b + 1); 0 when absent.
int parse_rssi(const std::string &out) {
    size_t k = out.find("Quality=");
    int a = 0, b = 0;
    if (k == std::string::npos || std::sscanf(out.c_str() + k + 8, "%d/%d", &a, &b) != 2) return 0;
    return a * 100 / (b + 1);
}

// iwlist channel: the number after " (Channel ".
int parse_channel(const std::string &out) {
    size_t k = out.find(" (Channel ");
    int ch = -1;
    if (k == std::string::npos || std::sscanf(out.c_str() + k + 10, "%d)", &ch) != 1) return -1;
    return ch;
}

struct Ap {
    unsigned char bssid[6];
    int channel = 0;
    int signal = 0;
    std::string ssid;
};

// iwlist scan: " - Address: " opens a record (at most 20), then "Quality=",
// "(Channel " and "ESSID:\"" fill it.
std::vector<Ap> parse_scan(const std::string &out, bool *reached_max) {
    std::vector<Ap> aps;
    *reached_max = false;
    for (const std::string &l : lines_of(out)) {
        size_t k = l.find(" - Address: ");
        if (k != std::string::npos) {
            if (aps.size() == 20) {
                *reached_max = true;
                break;
            }
            Ap ap;
            unsigned b[6] = {0};
            std::sscanf(l.c_str() + k + 12, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
            for (int i = 0; i < 6; ++i) ap.bssid[i] = static_cast<unsigned char>(b[i]);
            aps.push_back(ap);
            continue;
        }
        if (aps.empty()) continue;
        Ap &ap = aps.back();
        if ((k = l.find("Quality=")) != std::string::npos) {
            int a = 0, b = 0;
            if (std::sscanf(l.c_str() + k + 8, "%d/%d ", &a, &b) == 2) ap.signal = a * 100 / (b + 1);
        } else if ((k = l.find("(Channel ")) != std::string::npos) {
            std::sscanf(l.c_str() + k + 9, "%d)", &ap.channel);
        } else if ((k = l.find("ESSID:\"")) != std::string::npos) {
            size_t e = l.rfind('"');
            if (e > k + 7) ap.ssid = l.substr(k + 7, std::min<size_t>(e - (k + 7), 32));
        }
    }
    return aps;
}

// ---- Tests -------------------------------------------------------------------

TEST(BoardTools, Md5sumChecksTheLaidListWithDevicePaths) {
    TempBoardRoot root;
    int st = 0;
    std::string out = run("md5sum -c /customer/StationMD5", &st);
    EXPECT_TRUE(md5_list_ok(out)) << out;
    EXPECT_EQ(0, exit_status(st));
    EXPECT_NE(std::string::npos, out.find("/customer/ko/kdrv_sdmmc.ko: OK\n")) << out;
    EXPECT_EQ(std::string::npos, out.find(root.dir())) << "root leaked into the output";

    struct Row {
        const char *what;
        void (*spoil)(const TempBoardRoot &);
        const char *line;  // expected line in the output
    } rows[] = {
        {"changed file", [](const TempBoardRoot &r) { r.write("/customer/ko/rtl8188f.ko", "changed\n"); },
         "/customer/ko/rtl8188f.ko: FAILED\n"},
        {"missing file", [](const TempBoardRoot &r) { std::remove(r.host("/customer/hostapd").c_str()); },
         "/customer/hostapd: FAILED open or read\n"},
        {"path leaving the root",
         [](const TempBoardRoot &r) {
             r.write("/customer/StationMD5", r.read("/customer/StationMD5") +
                                                 "d41d8cd98f00b204e9800998ecf8427e  /customer/../../etc/passwd\n");
         },
         "/customer/../../etc/passwd: FAILED open or read\n"},
        {"relative name of a host file",
         [](const TempBoardRoot &r) {
             // The file lies in the test's own working folder, outside the
             // root; its sum is right, but it must not be read from there.
             std::ofstream("kova-md5-outside.txt") << "outside\n";
             r.write("/customer/StationMD5", r.read("/customer/StationMD5") +
                                                 "c20e4cadb22a9940811171c21f086ae2  kova-md5-outside.txt\n");
         },
         "kova-md5-outside.txt: FAILED open or read\n"},
    };
    for (const Row &r : rows) {
        TempBoardRoot fresh;
        r.spoil(fresh);
        out = run("md5sum -c /customer/StationMD5", &st);
        EXPECT_FALSE(md5_list_ok(out)) << r.what;
        EXPECT_NE(std::string::npos, out.find(r.line)) << r.what << ": " << out;
        EXPECT_EQ(1, exit_status(st)) << r.what;
    }
    std::remove("kova-md5-outside.txt");
    {
        TempBoardRoot empty;
        empty.write("/customer/StationMD5", "");
        out = run("md5sum -c /customer/StationMD5", &st);
        EXPECT_EQ("", out);  // nothing printed: the start goes on
        EXPECT_TRUE(md5_list_ok(out));
    }
}

TEST(BoardTools, LsusbListsTheWifiModule) {
    TempBoardRoot root;
    EXPECT_EQ(std::string::npos, run("lsusb").find("8065"));
    root.write("/.board/usb/devices", "8065:6011 USB Wi-Fi adapter\n");
    std::string out = run("lsusb");
    EXPECT_NE(std::string::npos, out.find("8065")) << out;
    EXPECT_NE(std::string::npos, out.find("Bus 001 Device 002: ID 8065:6011")) << out;
}

TEST(BoardTools, InsmodAndRmmodFollowTheModules) {
    TempBoardRoot root;
    // The Wi-Fi driver brings wlan0; loading twice fails as the kernel does.
    EXPECT_NE(0, exit_status(board_system("ifconfig wlan0")));
    EXPECT_EQ(0, board_system("insmod /customer/ko/ssv6x5x.ko stacfgpath=/customer/ssv6255-cfg/ssv6x5x-wifi.cfg"));
    EXPECT_NE(std::string::npos,
              root.read("/.board/modules").find("ssv6x5x stacfgpath=/customer/ssv6255-cfg/ssv6x5x-wifi.cfg"));
    EXPECT_NE(0, board_system("insmod /customer/ko/ssv6x5x.ko"));
    EXPECT_EQ(0, board_system("ifconfig wlan0"));
    EXPECT_NE(0, board_system("insmod /customer/ko/missing.ko"));
    EXPECT_EQ(0, board_system("rmmod ssv6x5x"));
    EXPECT_NE(0, board_system("ifconfig wlan0"));
    EXPECT_NE(0, board_system("rmmod ssv6x5x"));

    // The card driver's nodes follow it.
    EXPECT_EQ(1, board_sd_present());
    EXPECT_EQ(0, board_system("rmmod kdrv_sdmmc"));
    EXPECT_EQ(0, board_sd_present());
    EXPECT_EQ("", run("ls /dev/mmc* 2>/dev/null"));
    EXPECT_EQ(0, board_system("insmod /customer/ko/kdrv_sdmmc.ko"));
    EXPECT_EQ(1, board_sd_present());
    EXPECT_EQ("/dev/mmcblk0\n/dev/mmcblk0p1\n", run("ls /dev/mmc*"));
}

TEST(BoardTools, IfconfigPrintsAddressAndHardwareAddress) {
    TempBoardRoot root;
    unsigned char mac[6];
    ASSERT_TRUE(parse_hwaddr(run("ifconfig eth0"), mac));
    EXPECT_EQ(0, board_system("ifconfig eth0 hw ether 02:1a:2B:3c:4D:5e"));
    std::string out = run("ifconfig eth0");
    ASSERT_TRUE(parse_hwaddr(out, mac)) << out;
    const unsigned char want[6] = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    EXPECT_EQ(0, std::memcmp(want, mac, 6));
    IpInfo ip;
    EXPECT_FALSE(parse_ifconfig_ip(out, ip)) << "no address before a lease";
    EXPECT_NE(0, board_system("ifconfig eth0 hw ether 02:1a:2B"));
    EXPECT_NE(0, board_system("ifconfig eth0 hw ether '02:1a:2b:3c:4d:5e;reboot'"));

    // The wired lease: udhcpc returns once it holds it.
    EXPECT_EQ(0, board_system("udhcpc -T 2 -t 30 -A 60"));
    out = run("ifconfig eth0");
    ASSERT_TRUE(parse_ifconfig_ip(out, ip)) << out;
    EXPECT_EQ("192.168.0.100", ip.ip);
    EXPECT_EQ("255.255.255.0", ip.mask);
    EXPECT_EQ("192.168.0.255", ip.bcast);
    EXPECT_NE(std::string::npos, root.read("/.board/net/eth0/lease").find("ip=192.168.0.100\n"));
    // The default route of the lease, read from the kernel's table form.
    std::string gateway;
    for (const std::string &l : lines_of(root.read("/proc/net/route"))) {
        char ifn[16];
        unsigned dest = 1, gw = 0, flags = 0;
        if (std::sscanf(l.c_str(), "%15s %x %x %x", ifn, &dest, &gw, &flags) == 4 && dest == 0 && (flags & 2)) {
            char text[16];
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", gw & 255, (gw >> 8) & 255, (gw >> 16) & 255, gw >> 24);
            gateway = text;
        }
    }
    EXPECT_EQ("192.168.0.1", gateway);

    // A static address with a classful mask; "down" clears the UP flag.
    ASSERT_EQ(0, board_system("insmod /customer/ko/rtl8188f.ko"));
    EXPECT_EQ(0, board_system("ifconfig wlan0 192.168.1.1"));
    out = run("ifconfig wlan0");
    ASSERT_TRUE(parse_ifconfig_ip(out, ip));
    EXPECT_EQ("192.168.1.1", ip.ip);
    EXPECT_EQ("255.255.255.0", ip.mask);
    EXPECT_NE(std::string::npos, out.find(" UP "));
    EXPECT_EQ(0, board_system("ifconfig wlan0 down"));
    EXPECT_EQ(std::string::npos, run("ifconfig wlan0").find(" UP "));
    for (const char *bad : {"300.1.1.1", "1.2.3", "1.2.3.4.5", "1..2.3", "08.1.1.1", "a.b.c.d"})
        EXPECT_NE(0, board_system((std::string("ifconfig wlan0 ") + bad).c_str())) << bad;
    ASSERT_TRUE(parse_ifconfig_ip(run("ifconfig wlan0"), ip));
    EXPECT_EQ("192.168.1.1", ip.ip) << "a refused address changes nothing";
}

TEST(BoardTools, WifiStationJoinsAndReportsItsLink) {
    TempBoardRoot root;
    ASSERT_EQ(0, board_system("insmod /customer/ko/rtl8188f.ko"));
    // Not associated: "ESSID:" is there, no quality, mode managed.
    std::string out = run("iwconfig wlan0");
    EXPECT_NE(std::string::npos, out.find("ESSID:"));
    EXPECT_EQ(0, parse_rssi(out));
    EXPECT_EQ(2, parse_mode(out));
    // No lease without an access point (the client's tries take no time
    // here).
    root.write("/.board/dhcp/try-ms", "0\n");
    EXPECT_NE(0, exit_status(board_system("udhcpc -iwlan0 -T 2 -t 60 -A 60")));

    // The station start: the device's wpa_supplicant with /etc/wpa.conf,
    // then a lease on wlan0.
    EXPECT_EQ(0, board_system("ifconfig wlan0 up"));
    EXPECT_EQ(0, board_system("/customer/wpa_supplicant -B -Dnl80211 -iwlan0 -c /etc/wpa.conf &"));
    ASSERT_TRUE(wait_for(root, "/.board/daemons/wpa_supplicant"));
    EXPECT_EQ(0, board_system("udhcpc -iwlan0 -T 2 -t 60 -A 60"));
    out = run("iwconfig wlan0");
    EXPECT_NE(std::string::npos, out.find("ESSID:\"KovaTestNet\"")) << out;
    EXPECT_EQ(70 * 100 / 101, parse_rssi(out));
    EXPECT_EQ(2, parse_mode(out));
    IpInfo ip;
    ASSERT_TRUE(parse_ifconfig_ip(run("ifconfig wlan0"), ip));
    EXPECT_EQ("192.168.10.100", ip.ip);
    EXPECT_EQ(6, parse_channel(run("iwlist wlan0 channel")));
    EXPECT_EQ(std::string::npos, root.read("/run/tools.log").find("host-board-test")) << "pass phrase logged";

    // The daemon stops once; a second killall finds nothing.
    EXPECT_EQ(0, board_system("killall wpa_supplicant"));
    EXPECT_NE(0, board_system("killall wpa_supplicant"));
    EXPECT_EQ(0, parse_rssi(run("iwconfig wlan0")));

    // A configuration without a network block, or no DHCP server, fail.
    root.write("/etc/broken.conf", "ctrl_interface=/tmp/wpa_supplicant\nssid=\"KovaTestNet\"\n");
    EXPECT_NE(0, board_system("/customer/wpa_supplicant -B -Dnl80211 -iwlan0 -c /etc/broken.conf"));
    EXPECT_EQ(0, parse_rssi(run("iwconfig wlan0")));
    EXPECT_NE(0, board_system("/customer/wpa_supplicant -B -Dnl80211 -iwlan0 -c /etc/none.conf"));
    EXPECT_NE(0, board_system("wpa_supplicant -B -iwlan9 -c /etc/wpa.conf"));
    root.write("/.board/dhcp/none", "");
    EXPECT_NE(0, board_system("udhcpc -T 2 -t 3 -A 60"));
    std::remove(root.host("/.board/dhcp/none").c_str());

    // The DHCP client keeps asking through its tries: a server back from
    // away, or an association that comes while it asks (the station
    // daemon started in the background just before), gives the lease at
    // its next try, however late the host runs the other side.
    struct Late {
        const char *what;
        const char *cmd;
        std::function<void()> away, back;
    } late[] = {
        {"the router's DHCP server back", "udhcpc -T 2 -t 100 -A 60",
         [&] { root.write("/.board/dhcp/none", ""); },
         [&] { std::remove(root.host("/.board/dhcp/none").c_str()); }},
        {"the association done", "udhcpc -iwlan0 -T 2 -t 100 -A 60 -n",
         [&] { board_system("killall wpa_supplicant"); },
         [&] { EXPECT_EQ(0, board_system("/customer/wpa_supplicant -B -Dnl80211 -iwlan0 -c /etc/wpa.conf")); }},
    };
    root.write("/.board/dhcp/try-ms", "50\n");
    for (const Late &c : late) {
        SCOPED_TRACE(c.what);
        c.away();
        const size_t tools_before = root.read("/run/tools.log").size();
        int status = -1;
        std::thread client([&] { status = board_system(c.cmd); });
        // Back once the client has asked at least twice.
        for (int i = 0; i < 500 && root.read("/run/tools.log").find(c.cmd, tools_before) == std::string::npos; ++i)
            usleep(10000);
        usleep(120000);
        c.back();
        client.join();
        EXPECT_EQ(0, exit_status(status));
    }
    std::remove(root.host("/.board/dhcp/try-ms").c_str());

    // A custom offer.
    root.write("/.board/dhcp/offer-eth0", "10.1.2.3 255.255.0.0 10.1.0.1\n");
    EXPECT_EQ(0, board_system("udhcpc -T 2 -t 30 -A 60"));
    ASSERT_TRUE(parse_ifconfig_ip(run("ifconfig eth0"), ip));
    EXPECT_EQ("10.1.2.3", ip.ip);
    EXPECT_EQ("255.255.0.0", ip.mask);
}

TEST(BoardTools, WifiModesAndChannels) {
    TempBoardRoot root;
    ASSERT_EQ(0, board_system("insmod /customer/ko/ssv6x5x.ko"));
    EXPECT_EQ(0, board_system("ifconfig wlan0 up"));
    struct Row {
        const char *cmd;
        int mode;
    } rows[] = {{"iwconfig wlan0 mode Monitor", 1}, {"iwconfig wlan0 mode Managed", 2},
                {"iwconfig wlan0 mode Master", 3}, {"iwconfig wlan0 mode monitor", 1}};
    for (const Row &r : rows) {
        EXPECT_EQ(0, board_system(r.cmd)) << r.cmd;
        EXPECT_EQ(r.mode, parse_mode(run("iwconfig wlan0"))) << r.cmd;
    }
    EXPECT_NE(0, board_system("iwconfig wlan0 mode Sideways"));
    EXPECT_EQ(-1, parse_channel(run("iwlist wlan0 channel")));
    EXPECT_EQ(0, board_system("iwconfig wlan0 channel 11"));
    EXPECT_EQ(11, parse_channel(run("iwlist wlan0 channel")));
    EXPECT_NE(0, board_system("iwconfig wlan0 channel 200"));
    EXPECT_EQ(11, parse_channel(run("iwlist wlan0 channel")));

    // The access point: udhcpd and hostapd with the device's files.
    EXPECT_EQ(0, board_system("ifconfig wlan0 192.168.1.1"));
    EXPECT_EQ(0, board_system("udhcpd /etc/udhcpd.conf&"));
    EXPECT_EQ(0, board_system("/customer/hostapd /etc/hostapd_none.conf&"));
    ASSERT_TRUE(wait_for(root, "/.board/daemons/udhcpd"));
    ASSERT_TRUE(wait_for(root, "/.board/daemons/hostapd"));
    std::string out = run("iwconfig wlan0");
    EXPECT_EQ(3, parse_mode(out));
    EXPECT_NE(std::string::npos, out.find("ESSID:\"KOVA-0000\"")) << out;
    EXPECT_EQ(1, parse_channel(run("iwlist wlan0 channel")));
    EXPECT_EQ("wlan0 192.168.1.20 192.168.1.254\n", root.read("/.board/daemons/udhcpd"));
    EXPECT_EQ(0, board_system("killall hostapd"));
    EXPECT_EQ(0, board_system("killall udhcpd"));
    EXPECT_NE(0, board_system("killall udhcpd"));
    EXPECT_NE(0, board_system("udhcpd /etc/missing.conf"));
    EXPECT_NE(0, board_system("hostapd /etc/missing.conf"));
}

TEST(BoardTools, IwlistScanGivesAtMostTwentyRecords) {
    TempBoardRoot root;
    ASSERT_EQ(0, board_system("insmod /customer/ko/rtl8188f.ko"));
    EXPECT_NE(0, board_system("iwlist wlan0 scan")) << "a down interface cannot scan";
    ASSERT_EQ(0, board_system("ifconfig wlan0 up"));
    bool max = false;
    std::vector<Ap> aps = parse_scan(run("iwlist wlan0 scan"), &max);
    ASSERT_EQ(3u, aps.size());
    EXPECT_FALSE(max);
    EXPECT_EQ("KovaTestNet", aps[0].ssid);
    EXPECT_EQ(6, aps[0].channel);
    EXPECT_EQ(70 * 100 / 101, aps[0].signal);
    EXPECT_EQ(0x22, aps[0].bssid[0]);
    EXPECT_EQ(0x01, aps[0].bssid[5]);
    EXPECT_EQ("Neighbour Guest", aps[1].ssid) << "an SSID with a space is whole";
    EXPECT_EQ(52 * 100 / 71, aps[2].signal);

    std::string list;
    for (int i = 0; i < 25; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "22:4B:00:00:20:%02X %d %d/100 Net %02d\n", i, 1 + i % 13, 30 + i, i);
        list += line;
    }
    root.write("/.board/wifi/aps", list);
    aps = parse_scan(run("iwlist wlan0 scan"), &max);
    EXPECT_EQ(20u, aps.size());
    EXPECT_TRUE(max);
    EXPECT_EQ("Net 19", aps[19].ssid);
    EXPECT_EQ(0x13, aps[19].bssid[5]);

    root.write("/.board/wifi/aps", "# nothing in reach\n");
    aps = parse_scan(run("iwlist wlan0 scan"), &max);
    EXPECT_TRUE(aps.empty());
}

TEST(BoardTools, AFaultFileTurnsSuccessIntoFailure) {
    TempBoardRoot root;
    root.write("/mnt/sdcard/DSTN517_Kernel.bin", "kernel image\n");
    const char *burn = "/dev/flashcp -v /mnt/sdcard/DSTN517_Kernel.bin /dev/mtd1";
    EXPECT_EQ(0, board_system("cp /usr/bin/flashcp /dev"));
    EXPECT_EQ(0, board_system(burn));
    EXPECT_EQ("kernel image\n", root.read("/.board/flash/mtd1.img"));

    struct Row {
        const char *tool;
        std::string cmd;
    } rows[] = {{"flashcp", burn},
                {"ifconfig", "ifconfig eth0"},
                {"lsusb", "lsusb"},
                {"udhcpc", "udhcpc -T 2 -t 30 -A 60"},
                {"mount", "mount"},
                {"md5sum", "md5sum -c /customer/StationMD5"},
                {"insmod", "insmod /customer/ko/rtl8188f.ko"}};
    for (const Row &r : rows) {
        ASSERT_EQ(0, board_host_set_tool_fault(r.tool, 7)) << r.tool;
        EXPECT_EQ(7, exit_status(board_system(r.cmd.c_str()))) << r.tool;
        int st = 0;
        run(r.cmd, &st);
        EXPECT_EQ(7, exit_status(st)) << r.tool;
        ASSERT_EQ(0, board_host_set_tool_fault(r.tool, 0)) << r.tool;
    }
    EXPECT_EQ(0, board_system(burn));
    EXPECT_EQ(-1, board_host_set_tool_fault("../x", 1));

    // A failing popen tool prints nothing the reader could take for data.
    ASSERT_EQ(0, board_host_set_tool_fault("lsusb", 1));
    EXPECT_EQ("", run("lsusb 2>/dev/null"));
    // A missing image or a bad partition fail as well.
    EXPECT_NE(0, board_system("/dev/flashcp -v /mnt/sdcard/none.bin /dev/mtd1"));
    EXPECT_NE(0, board_system("/dev/flashcp -v /mnt/sdcard/DSTN517_Kernel.bin /dev/mmcblk0"));
}

// The flash partitions are listed in /proc/mtd; an image larger than its
// partition is refused before anything is written, one that fills it is not.
TEST(BoardTools, FlashcpRefusesAnImageOverItsPartition) {
    TempBoardRoot root;
    EXPECT_NE(std::string::npos, root.read("/proc/mtd").find("mtd1: 00280000 00010000 \"KERNEL\""));
    EXPECT_EQ(0, board_system("cp /usr/bin/flashcp /dev"));
    root.write("/mnt/sdcard/full.bin", std::string(0x280000, 'k'));
    root.write("/mnt/sdcard/over.bin", std::string(0x280001, 'k'));
    EXPECT_EQ(0, board_system("/dev/flashcp -v /mnt/sdcard/full.bin /dev/mtd1"));
    EXPECT_EQ(0x280000u, root.read("/.board/flash/mtd1.img").size());
    EXPECT_EQ(1, exit_status(board_system("/dev/flashcp -v /mnt/sdcard/over.bin /dev/mtd1 2>/dev/null")));
    EXPECT_EQ(0x280000u, root.read("/.board/flash/mtd1.img").size());
    // A partition node the table does not list is refused too.
    root.write("/dev/mtd7", "");
    EXPECT_EQ(1, exit_status(board_system("/dev/flashcp -v /mnt/sdcard/full.bin /dev/mtd7 2>/dev/null")));
    EXPECT_FALSE(std::filesystem::exists(root.host("/.board/flash/mtd7.img")));
}

// A slowed flashcp writes the whole image when the station stays up; a
// reboot of the station during the write stops it part written, as on a
// device.
TEST(BoardTools, SlowFlashcpIsStoppedPartWrittenByAReboot) {
    TempBoardRoot root;
    EXPECT_EQ(0, board_system("cp /usr/bin/flashcp /dev"));
    std::string image;
    for (int i = 0; i < 80000; ++i) image += static_cast<char>('a' + i % 23);
    root.write("/mnt/sdcard/k.bin", image);
    root.write("/.board/flash/mtd1.img", "old");
    root.write("/.board/slow/flashcp", "400\n");
    EXPECT_EQ(0, board_system("/dev/flashcp -v /mnt/sdcard/k.bin /dev/mtd1"));
    EXPECT_TRUE(root.read("/.board/flash/mtd1.img") == image);

    root.write("/.board/flash/mtd1.img", "old");
    root.write("/.board/slow/flashcp", "3000\n");
    std::thread reboot([&] {
        // The reboot comes once the partition was erased (its old content gone).
        for (int i = 0; i < 1000 && root.read("/.board/flash/mtd1.img") == "old"; ++i) usleep(5000);
        root.write("/run/reboot.log", "2026-01-01 00:00:00.000 (device clock) reboot test\n");
    });
    EXPECT_EQ(1, exit_status(board_system("/dev/flashcp -v /mnt/sdcard/k.bin /dev/mtd1 2>/dev/null")));
    reboot.join();
    const std::string left = root.read("/.board/flash/mtd1.img");
    EXPECT_LT(left.size(), image.size());
    EXPECT_EQ(image.substr(0, left.size()), left);
}

TEST(BoardTools, ToolsLogTheirArgumentsInDeviceForm) {
    TempBoardRoot root;
    board_system("insmod /customer/ko/kdrv_sdmmc.ko");
    board_system("killall -9 Tools");
    std::string log = root.tools_log();
    EXPECT_NE(std::string::npos, log.find("insmod /customer/ko/kdrv_sdmmc.ko\n")) << log;
    EXPECT_NE(std::string::npos, log.find("killall -9 Tools\n")) << log;
    EXPECT_EQ(std::string::npos, log.find(root.dir()));
    std::string cmds = root.read("/run/commands.log");
    EXPECT_NE(std::string::npos, cmds.find("insmod /customer/ko/kdrv_sdmmc.ko\n"));
}

TEST(BoardTools, SdCardFormatAndRemountLines) {
    TempBoardRoot root;
    ASSERT_EQ(0, board_mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", 0, nullptr));
    root.write("/mnt/sdcard/DVR/20261212/a.mp4", "old recording");
    // The format line: unmount, make the file system, mount it again.
    EXPECT_EQ(0, board_system("umount /dev/mmcblk0p1;mkfs.vfat /dev/mmcblk0p1;mkdir -p /mnt/sdcard;"
                              "mount -t vfat /dev/mmcblk0p1 /mnt/sdcard;"));
    EXPECT_NE(0, board_access("/mnt/sdcard/DVR", F_OK)) << "the card is empty after a format";
    EXPECT_NE(std::string::npos, root.read("/proc/mounts").find("/dev/mmcblk0p1 /mnt/sdcard vfat rw,relatime 0 0\n"));
    // Formatting a mounted card is refused.
    EXPECT_NE(0, board_system("mkfs.vfat /dev/mmcblk0p1"));
    // The remount line, through popen.
    int st = 0;
    run("umount /dev/mmcblk0p1;sleep 1;mount -t auto /dev/mmcblk0p1 /mnt/sdcard;", &st);
    EXPECT_EQ(0, exit_status(st));
    EXPECT_EQ(0, board_umount("/mnt/sdcard")) << "the seam sees the stand-in's line";
    EXPECT_NE(0, board_system("umount /mnt/sdcard"));
    // A card of another file system is not mounted as vfat.
    root.write("/.board/sd/fstype", "ext4\n");
    EXPECT_NE(0, board_system("mount -t vfat /dev/mmcblk0p1 /mnt/sdcard"));
    EXPECT_EQ(0, board_system("mount -t auto /dev/mmcblk0p1 /mnt/sdcard"));
    EXPECT_NE(std::string::npos, root.read("/proc/mounts").find("/dev/mmcblk0p1 /mnt/sdcard ext4 rw,relatime"));
}

TEST(BoardTools, BusyboxHandsOverToStandIns) {
    TempBoardRoot root;
    EXPECT_EQ(0, board_system("cp /bin/busybox /dev"));
    EXPECT_NE(std::string::npos, run("/dev/busybox lsusb").find("ID 0bda:f179"));
    EXPECT_EQ("hello\n", run("/dev/busybox echo hello"));
    EXPECT_EQ(127, exit_status(board_system("/dev/busybox sh -c true")));
    EXPECT_NE(0, exit_status(board_system("/dev/busybox reboot")));
    std::string log = root.read("/run/tools.log");
    EXPECT_NE(std::string::npos, log.find("busybox lsusb\nlsusb\n")) << log;
}

}  // namespace
