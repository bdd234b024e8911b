// Every descriptor the station opens is close-on-exec: a shell started
// through the board seam while sockets and files are open holds none of
// them, only its standard streams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>

#include <cstdio>
#include <set>
#include <string>

#include "board/board.h"
#include "test_board.h"
#include "uni_network.h"

namespace {

// The descriptors this process was started with (by ctest, a shell): they
// are the starter's to mark, not the station's.
std::set<std::string> inherited() {
    std::set<std::string> out;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d)) out.insert(e->d_name);
    if (d) closedir(d);
    return out;
}

// The descriptors a command started through the seam holds, other than its
// handle on the directory it lists: "0", "1", "2" and "fd -> target".
std::set<std::string> child_descriptors(const std::set<std::string> &ignore) {
    std::set<std::string> out;
    FILE *fp = board_popen("ls -l /proc/self/fd", "r");
    if (!fp) return {"(no shell)"};
    char line[512];
    while (fgets(line, sizeof line, fp)) {
        std::string l(line);
        size_t arrow = l.find(" -> ");
        if (arrow == std::string::npos) continue;
        size_t sp = l.rfind(' ', arrow - 1);
        std::string fd = l.substr(sp + 1, arrow - sp - 1), target = l.substr(arrow + 4);
        while (!target.empty() && target.back() == '\n') target.pop_back();
        if (fd == "0" || fd == "1" || fd == "2") {
            out.insert(fd);
            continue;
        }
        if (ignore.count(fd)) continue;
        if (target.rfind("/proc/", 0) == 0 && target.size() > 3 && target.compare(target.size() - 3, 3, "/fd") == 0)
            continue;
        out.insert(fd + " -> " + target);
    }
    board_pclose(fp);
    return out;
}

TEST(CloseOnExec, AShellHoldsNoneOfTheStationsDescriptors) {
    const std::set<std::string> before = inherited();
    kova_test::TempBoardRoot root;
    // Sockets: a TCP listener, a connection both ways, a UDP socket.
    int lst = unw_socket_create(UNW_TRANS_TCP);
    ASSERT_GE(lst, 0);
    ASSERT_EQ(unw_bind(lst, 0x7F000001, 0), 0);
    ASSERT_EQ(unw_listen(lst, 4), 0);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(lst, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    int cli = unw_socket_create(UNW_TRANS_TCP);
    ASSERT_EQ(unw_connect(cli, 0x7F000001, ntohs(sa.sin_port)), 0);
    int acc = unw_accept(lst, nullptr, nullptr);
    ASSERT_GE(acc, 0);
    int udp = unw_socket_create(UNW_TRANS_UDP);
    ASSERT_GE(udp, 0);
    // Files through the seam, in both forms.
    FILE *f = board_fopen("/run/held.txt", "w");
    ASSERT_NE(f, nullptr);
    int fd = board_open("/run/held.bin", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The shell holds only its standard streams (the read seam's status
    // pipe is closed for the command).
    std::set<std::string> held = child_descriptors(before);
    for (const char *std_fd : {"0", "1", "2"}) EXPECT_EQ(held.erase(std_fd), 1u) << "the listing shows " << std_fd;
    for (const std::string &d : held) ADD_FAILURE() << "a shell holds " << d;
    for (int s : {lst, cli, acc, udp, fd}) close(s);
    fclose(f);
}

}  // namespace
