// The PATH trap: a folder of traps named like every dangerous tool sits on
// PATH behind the host board's stand-ins. Every tool the station runs
// through the seam must be answered by its stand-in (it logs to tools.log)
// and no trap may ever fire (each would leave a canary file).
#include "test_board.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using kova_test::TempBoardRoot;

const char *const kDangerous[] = {"ifconfig", "iwconfig", "iwlist",  "udhcpc", "udhcpd",   "hostapd",
                                  "wpa_supplicant", "killall", "insmod", "rmmod", "lsusb", "mount",
                                  "umount",   "mkfs.vfat", "flashcp", "md5sum", "busybox", "reboot",
                                  "halt",     "poweroff"};

class PathTrap {
public:
    PathTrap() {
        char tmpl[] = "/tmp/kova-trap-XXXXXX";
        const char *d = mkdtemp(tmpl);
        dir_ = d ? d : "/tmp/kova-trap-unmade";
        for (const char *tool : kDangerous) {
            std::string path = dir_ + "/" + tool;
            std::ofstream f(path);
            f << "#!/bin/sh\ntouch '" << dir_ << "/canary-" << tool << "'\nexit 0\n";
            f.close();
            chmod(path.c_str(), 0755);
        }
        const char *old = std::getenv("PATH");
        old_path_ = old ? old : "/usr/bin:/bin";
        setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
    }
    ~PathTrap() {
        setenv("PATH", old_path_.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string &dir() const { return dir_; }
    PathTrap(const PathTrap &) = delete;
    PathTrap &operator=(const PathTrap &) = delete;

    std::vector<std::string> fired() const {
        std::vector<std::string> v;
        for (const char *tool : kDangerous)
            if (access((dir_ + "/canary-" + tool).c_str(), F_OK) == 0) v.push_back(tool);
        return v;
    }

private:
    std::string dir_;
    std::string old_path_;
};

// True when a line of the tools' log starts with the tool's name.
bool logged(const std::string &log, const std::string &tool) {
    size_t i = 0;
    while (i < log.size()) {
        size_t j = log.find('\n', i);
        if (j == std::string::npos) j = log.size();
        std::string line = log.substr(i, j - i);
        if (line == tool || line.rfind(tool + " ", 0) == 0) return true;
        i = j + 1;
    }
    return false;
}

std::string run(const std::string &cmd) {
    FILE *fp = board_popen(cmd.c_str(), "r");
    if (!fp) return "";
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, fp)) out += buf;
    board_pclose(fp);
    return out;
}

TEST(BoardPathTrap, StandInsComeFirstOnPath) {
    TempBoardRoot root;
    PathTrap trap;
    std::string path = run("echo \"$PATH\"");
    EXPECT_EQ(0u, path.find(std::string(board_host_bin_dir()) + ":")) << path;
    EXPECT_NE(std::string::npos, path.find(trap.dir())) << "the trap is on PATH too";
    for (const char *tool : kDangerous) {
        std::string where = run(std::string("command -v ") + tool);
        EXPECT_EQ(std::string(board_host_bin_dir()) + "/" + tool + "\n", where) << tool;
    }
}

TEST(BoardPathTrap, NoDangerousToolIsReachedThroughTheSeam) {
    TempBoardRoot root;
    PathTrap trap;
    // The device's command lines, as the station runs them (some fail on
    // purpose: a failure must still come from the stand-in).
    const char *const lines[] = {
        "ifconfig eth0 hw ether 02:00:00:00:00:09",
        "lsusb",
        "insmod /customer/ko/rtl8188f.ko",
        "udhcpc -T 2 -t 30 -A 60&",
        "iwconfig wlan0 mode Managed",
        "iwlist wlan0 channel",
        "ifconfig wlan0 192.168.1.1",
        "udhcpd /etc/udhcpd.conf&",
        "/customer/hostapd /etc/hostapd_none.conf&",
        "/customer/wpa_supplicant -B -Dnl80211 -iwlan0 -c /etc/wpa.conf &",
        "killall hostapd",
        "killall -9 Tools",
        "killall -9 app",
        "md5sum -c /customer/StationMD5",
        "umount /dev/mmcblk0p1;mkfs.vfat /dev/mmcblk0p1;mkdir -p /mnt/sdcard;mount -t vfat /dev/mmcblk0p1 /mnt/sdcard;",
        "cp /usr/bin/flashcp /dev",
        "cp /bin/busybox /dev",
        "/dev/flashcp -v /etc/Fw.conf /dev/mtd3",
        "/dev/busybox true",
        "rmmod kdrv_sdmmc",
        "reboot",
        "halt",
        "poweroff",
    };
    for (const char *line : lines) board_system(line);
    for (const char *line : {"iwconfig wlan0", "ifconfig wlan0", "iwlist wlan0 scan", "lsusb"}) run(line);
    // Background lines finish on their own; give them a bounded moment.
    for (int i = 0; i < 200 && root.read("/run/tools.log").find("udhcpc") == std::string::npos; ++i) usleep(10000);
    for (int i = 0; i < 200 && root.read("/run/tools.log").find("wpa_supplicant") == std::string::npos; ++i)
        usleep(10000);

    EXPECT_TRUE(trap.fired().empty()) << "trap fired: " << trap.fired().front();
    std::string log = root.read("/run/tools.log");
    for (const char *tool : kDangerous)
        EXPECT_TRUE(logged(log, tool)) << tool << " was not answered by its stand-in:\n" << log;
}

TEST(BoardPathTrap, StandInsRefuseToRunWithoutABoardRoot) {
    // Run by hand outside any board root, a stand-in does nothing at all.
    std::string bin = board_host_bin_dir();
    for (const char *tool : {"ifconfig", "killall", "mkfs.vfat", "flashcp", "reboot"}) {
        std::string cmd = "env -u KOVA_BOARD_ROOT " + bin + "/" + tool + " -9 app >/dev/null 2>&1";
        int st = std::system(cmd.c_str());
        EXPECT_EQ(126, WEXITSTATUS(st)) << tool;
        cmd = "KOVA_BOARD_ROOT=/tmp " + bin + "/" + tool + " x >/dev/null 2>&1";
        st = std::system(cmd.c_str());
        EXPECT_EQ(126, WEXITSTATUS(st)) << tool << " in a folder that is no board root";
    }
}

}  // namespace
