// Devices of the host board through the seam: GPIO sysfs files driven by
// shell lines, serial pseudo-terminals, the SD card (presence, mount table,
// free-space figures), the Ethernet link, and the one process killall may
// end.
#include "test_board.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <string>

extern char **environ;

namespace {

using kova_test::TempBoardRoot;

std::string run(const std::string &cmd, int *status = nullptr) {
    FILE *fp = board_popen(cmd.c_str(), "r");
    if (!fp) return "";
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, fp)) out += buf;
    int st = board_pclose(fp);
    if (status) *status = st;
    return out;
}

// The value of a GPIO read as the station does: "cat" through popen, the
// digit when exactly two characters come back, else 255.
int gpio_get(int gpio) {
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "cat /sys/class/gpio/gpio%d/value", gpio);
    std::string out = run(cmd);
    if (out.size() != 2) return 255;
    return out[0] - '0';
}

TEST(BoardGpio, ValuesThroughTheSysfsFiles) {
    TempBoardRoot root;
    // The start-up set-up: export 17 and 54..59, 54..59 inputs, 17 an
    // output at 1.
    char cmd[64];
    for (int g : {17, 54, 55, 56, 57, 58, 59}) {
        std::snprintf(cmd, sizeof cmd, "echo %d > /sys/class/gpio/export", g);
        ASSERT_EQ(0, board_system(cmd));
    }
    for (int g = 54; g <= 59; ++g) {
        std::snprintf(cmd, sizeof cmd, "echo in > /sys/class/gpio/gpio%d/direction", g);
        ASSERT_EQ(0, board_system(cmd));
    }
    ASSERT_EQ(0, board_system("echo out > /sys/class/gpio/gpio17/direction"));
    ASSERT_EQ(0, board_system("echo 1 > /sys/class/gpio/gpio17/value"));
    EXPECT_EQ("out\n", root.read("/sys/class/gpio/gpio17/direction"));
    EXPECT_EQ("in\n", root.read("/sys/class/gpio/gpio59/direction"));
    EXPECT_EQ(1, gpio_get(17));
    EXPECT_EQ(0, gpio_get(54));
    ASSERT_EQ(0, board_system("echo 0 > /sys/class/gpio/gpio17/value"));
    EXPECT_EQ(0, gpio_get(17));
    EXPECT_EQ(255, gpio_get(18)) << "a line that is not there";
    root.write("/sys/class/gpio/gpio55/value", "10\n");
    EXPECT_EQ(255, gpio_get(55));
}

TEST(BoardSerial, PseudoTerminalCarriesBytesBothWays) {
    TempBoardRoot root;
    int peer = board_host_serial_create("/dev/ttyS2");
    ASSERT_GE(peer, 0);
    EXPECT_EQ(-1, board_serial_open("/dev/ttyS2", 12345));
    EXPECT_EQ(EINVAL, errno);
    int fd = board_serial_open("/dev/ttyS2", 115200);
    ASSERT_GE(fd, 0);
    struct termios t;
    ASSERT_EQ(0, tcgetattr(fd, &t));
    EXPECT_EQ(B115200, cfgetospeed(&t));
    EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO));
    EXPECT_EQ(static_cast<tcflag_t>(CS8), t.c_cflag & CSIZE);

    auto read_n = [](int from, unsigned char *buf, size_t n) {
        size_t got = 0;
        for (int tries = 0; got < n && tries < 100; ++tries) {
            struct pollfd p = {from, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t r = read(from, buf + got, n - got);
            if (r > 0) got += static_cast<size_t>(r);
        }
        return got;
    };
    // A frame with the bytes a cooked line would change (CR, ^C, ^D, 0x03).
    const unsigned char frame[12] = {0x02, 0x2B, 0x48, 0x0D, 0x1A, 0x03, 0x04, 0x2E, 0x0A, 0x10, 0xA4, 0x03};
    ASSERT_EQ(12, write(fd, frame, sizeof frame));
    unsigned char got[12] = {0};
    ASSERT_EQ(12u, read_n(peer, got, 12));
    EXPECT_EQ(0, std::memcmp(frame, got, 12));
    ASSERT_EQ(12, write(peer, frame, sizeof frame));
    std::memset(got, 0, sizeof got);
    ASSERT_EQ(12u, read_n(fd, got, 12));
    EXPECT_EQ(0, std::memcmp(frame, got, 12));
    close(fd);
    close(peer);
    EXPECT_EQ(-1, board_serial_open("/dev/ttyS1", 115200)) << "no peer on that port";
}

TEST(BoardSdCard, PresenceMountTableAndFreeSpace) {
    TempBoardRoot root;
    EXPECT_EQ(1, board_sd_present());
    ASSERT_EQ(0, board_mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", 0, nullptr));
    EXPECT_NE(std::string::npos, root.read("/proc/mounts").find("/dev/mmcblk0p1 /mnt/sdcard vfat rw,relatime 0 0\n"));
    EXPECT_EQ(-1, board_mount("/dev/mmcblk0p1", "/mnt/sdcard/", "vfat", 0, nullptr));
    EXPECT_EQ(EBUSY, errno);
    ASSERT_EQ(0, board_umount("/mnt/sdcard"));
    EXPECT_EQ(std::string::npos, root.read("/proc/mounts").find("mmcblk"));
    EXPECT_EQ(-1, board_umount("/mnt/sdcard"));
    EXPECT_EQ(EINVAL, errno);
    ASSERT_EQ(0, board_mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", MS_RDONLY, nullptr));
    EXPECT_NE(std::string::npos, root.read("/proc/mounts").find("/mnt/sdcard vfat ro,relatime"));
    ASSERT_EQ(0, board_umount("/mnt/sdcard"));
    EXPECT_EQ(-1, board_mount("/dev/mmcblk0p1", "/mnt/none", "vfat", 0, nullptr));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(-1, board_mount("/dev/mmcblk0p1", "/mnt/../../x", "vfat", 0, nullptr));

    // Taking the card out removes its nodes; a mount then finds no device.
    ASSERT_EQ(0, board_host_set_sd_card(0));
    EXPECT_EQ(0, board_sd_present());
    EXPECT_EQ(-1, board_mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", 0, nullptr));
    EXPECT_EQ(ENODEV, errno);
    EXPECT_NE(0, board_system("mount -t vfat /dev/mmcblk0p1 /mnt/sdcard"));
    ASSERT_EQ(0, board_host_set_sd_card(1));
    EXPECT_EQ(1, board_sd_present());
    // With the driver unloaded, a card put in stays invisible until insmod.
    ASSERT_EQ(0, board_system("rmmod kdrv_sdmmc"));
    ASSERT_EQ(0, board_host_set_sd_card(1));
    EXPECT_EQ(0, board_sd_present());
    ASSERT_EQ(0, board_system("insmod /customer/ko/kdrv_sdmmc.ko"));
    EXPECT_EQ(1, board_sd_present());

    // Free-space figures set by the test, for the mount point and below it.
    ASSERT_EQ(0, board_mkdirs("/mnt/sdcard/DVR", 0755));
    ASSERT_EQ(0, board_host_set_statfs("/mnt/sdcard", 15558144, 1024));
    struct statfs st;
    for (const char *p : {"/mnt/sdcard", "/mnt/sdcard/DVR"}) {
        ASSERT_EQ(0, board_statfs(p, &st)) << p;
        EXPECT_EQ(15558144u, static_cast<uint64_t>(st.f_blocks) * st.f_bsize / 1024) << p;
        EXPECT_EQ(1024u, static_cast<uint64_t>(st.f_bavail) * st.f_bsize / 1024) << p;
        EXPECT_EQ(1024u, static_cast<uint64_t>(st.f_bfree) * st.f_frsize / 1024) << p;
    }
    ASSERT_EQ(0, board_host_set_statfs("/mnt/sdcard", 0, 0));
    ASSERT_EQ(0, board_statfs("/mnt/sdcard", &st));
    EXPECT_NE(15558144u, static_cast<uint64_t>(st.f_blocks) * st.f_bsize / 1024);
}

TEST(BoardNetwork, EthernetLinkState) {
    TempBoardRoot root;
    EXPECT_EQ(1, board_eth_link("eth0"));
    ASSERT_EQ(0, board_host_set_eth_link("eth0", 0));
    EXPECT_EQ(0, board_eth_link("eth0"));
    // Without a link no lease is had (the client's tries take no time
    // here).
    root.write("/.board/dhcp/try-ms", "0\n");
    EXPECT_NE(0, board_system("udhcpc -T 2 -t 3 -A 60"));
    ASSERT_EQ(0, board_host_set_eth_link("eth0", 1));
    EXPECT_EQ(1, board_eth_link("eth0"));
    EXPECT_EQ(0, board_system("udhcpc -T 2 -t 3 -A 60"));
    // An interface taken down has no link until it is up again.
    ASSERT_EQ(0, board_system("ifconfig eth0 down"));
    EXPECT_EQ(0, board_eth_link("eth0"));
    ASSERT_EQ(0, board_system("ifconfig eth0 up"));
    EXPECT_EQ(1, board_eth_link("eth0"));
    EXPECT_EQ(-1, board_eth_link("eth9"));
    EXPECT_EQ(ENODEV, errno);
    EXPECT_EQ(-1, board_eth_link("../x"));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, board_host_set_eth_link("a/b", 1));
}

TEST(BoardCommands, PopenGivesTheCommandsExitStatus) {
    TempBoardRoot root;
    int st = -1;
    EXPECT_EQ("x\n", run("echo x; exit 3", &st));
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(3, WEXITSTATUS(st));
    EXPECT_EQ("/DeviceInfo/device.conf\n", run("ls /DeviceInfo/device.conf", &st));
    EXPECT_EQ(0, st);
    run("ls /DeviceInfo/none 2>/dev/null", &st);
    EXPECT_NE(0, st);
    EXPECT_EQ("y\n", run("echo y # a comment", &st));
    EXPECT_EQ(0, st);
    // A background command does not hold the reader.
    EXPECT_EQ("", run("sleep 0 &", &st));
    EXPECT_EQ(0, st);
}

// Starts a copy of sleep named "app" with the given board root (or none);
// its pid.
pid_t start_decoy(const std::string &dir, const char *board_root_env) {
    std::string exe = dir + "/app";
    std::string env_root = board_root_env ? std::string("KOVA_BOARD_ROOT=") + board_root_env : "KOVA_BOARD_X=1";
    char *argv[] = {const_cast<char *>(exe.c_str()), const_cast<char *>("30"), nullptr};
    char *envp[] = {const_cast<char *>(env_root.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp) != 0) return -1;
    return pid;
}

bool ended_by_kill(pid_t pid) {
    for (int i = 0; i < 300; ++i) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
        usleep(10000);
    }
    return false;
}

bool alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0 && kill(pid, 0) == 0; }

TEST(BoardKillall, EndsOnlyTheStationOfThisRoot) {
    TempBoardRoot root;
    ASSERT_EQ(0, std::system(("cp /bin/sleep " + root.dir() + "/tmp/app").c_str()));
    // No station recorded: nothing is killed.
    EXPECT_NE(0, board_system("killall -9 app"));
    // The pid file naming a process that is not "app", or an "app" of no or
    // another board root, is refused.
    root.write("/run/app.pid", std::to_string(getpid()) + "\n");
    EXPECT_NE(0, board_system("killall -9 app"));
    pid_t stranger = start_decoy(root.dir() + "/tmp", nullptr);
    pid_t other_root = start_decoy(root.dir() + "/tmp", "/tmp/another-board");
    ASSERT_GT(stranger, 0);
    ASSERT_GT(other_root, 0);
    for (pid_t p : {stranger, other_root}) {
        root.write("/run/app.pid", std::to_string(p) + "\n");
        EXPECT_NE(0, board_system("killall -9 app"));
        EXPECT_TRUE(alive(p));
    }
    // The station of this root ends, and only with "-9".
    pid_t station = start_decoy(root.dir() + "/tmp", root.dir().c_str());
    ASSERT_GT(station, 0);
    root.write("/run/app.pid", std::to_string(station) + "\n");
    EXPECT_NE(0, board_system("killall app"));
    EXPECT_TRUE(alive(station));
    EXPECT_NE(0, board_system("killall -9 Tools"));
    EXPECT_EQ(0, board_system("killall -9 app"));
    EXPECT_TRUE(ended_by_kill(station));
    EXPECT_TRUE(alive(stranger));
    EXPECT_TRUE(alive(other_root));
    for (pid_t p : {stranger, other_root}) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
}

}  // namespace

namespace {

TEST(BoardNetwork, PacketSocketReceivesTheFramesAPeerFeeds) {
    kova_test::TempBoardRoot root;
    EXPECT_EQ(-1, board_packet_socket("wlan0")) << "no Wi-Fi driver loaded";
    EXPECT_EQ(ENODEV, errno);
    EXPECT_EQ(-1, board_packet_socket("../eth0"));
    EXPECT_EQ(EINVAL, errno);
    ASSERT_EQ(0, board_system("insmod /customer/ko/rtl8188f.ko"));
    int fd = board_packet_socket("wlan0");
    ASSERT_GE(fd, 0);
    int feed = board_host_packet_peer("wlan0");
    ASSERT_GE(feed, 0);
    // A radiotap header (length 8 at byte 2) and a beacon's first bytes;
    // each datagram arrives whole, as one frame.
    const unsigned char frame[] = {0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0xff, 0xff};
    const unsigned char small[] = {0x00, 0x00, 0x08, 0x00};
    ASSERT_EQ(static_cast<ssize_t>(sizeof frame), write(feed, frame, sizeof frame));
    ASSERT_EQ(static_cast<ssize_t>(sizeof small), write(feed, small, sizeof small));
    unsigned char buf[512];
    struct pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 2000));
    ASSERT_EQ(static_cast<ssize_t>(sizeof frame), recv(fd, buf, sizeof buf, 0));
    EXPECT_EQ(0, std::memcmp(frame, buf, sizeof frame));
    ASSERT_EQ(static_cast<ssize_t>(sizeof small), recv(fd, buf, sizeof buf, 0));
    // Closing and opening again keeps the same feed.
    close(fd);
    fd = board_packet_socket("wlan0");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(sizeof frame), write(feed, frame, sizeof frame));
    p.fd = fd;
    ASSERT_EQ(1, poll(&p, 1, 2000));
    EXPECT_EQ(static_cast<ssize_t>(sizeof frame), recv(fd, buf, sizeof buf, 0));
    close(fd);
    close(feed);
}

}  // namespace
