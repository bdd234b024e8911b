// Datagram sends through the seam: broadcasts and multicasts stay on the
// machine (127.0.0.1 at their port) and are logged; other destinations go
// as addressed and are not logged.
#include "test_board.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

using kova_test::TempBoardRoot;

// A UDP socket on 127.0.0.1 at an ephemeral port.
struct Receiver {
    int fd = -1;
    uint16_t port = 0;
    Receiver() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~Receiver() { ::close(fd); }
    std::string take(int timeout_ms = 5000) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return "";
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
};

ssize_t send_to(int fd, const std::string &data, const char *ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return board_sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

TEST(BoardSendto, BroadcastAndMulticastStayOnTheMachine) {
    TempBoardRoot root;
    ::unsetenv("KOVA_BOARD_NETNS");
    Receiver rx;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    struct Case {
        const char *ip;
        std::string data;
        bool logged;
    } cases[] = {{"255.255.255.255", "bcast", true}, {"239.1.2.3", "mcast", true}, {"224.0.0.251", "mdns", true},
                 {"127.0.0.1", "unicast", false}};
    std::string want_log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ip);
        ASSERT_EQ(send_to(fd, c.data, c.ip, rx.port), static_cast<ssize_t>(c.data.size()));
        EXPECT_EQ(rx.take(), c.data);
        if (c.logged) want_log += std::string(c.ip) + ":" + std::to_string(rx.port) + " " + std::to_string(c.data.size()) + "\n";
    }
    EXPECT_EQ(root.read("/run/datagrams.log"), want_log);
    // A namespace name the process does not run in changes nothing.
    ::setenv("KOVA_BOARD_NETNS", "not-this-one", 1);
    ASSERT_EQ(send_to(fd, "again", "255.255.255.255", rx.port), 5);
    EXPECT_EQ(rx.take(), "again");
    ::unsetenv("KOVA_BOARD_NETNS");
    ::close(fd);
}

}  // namespace

namespace {

std::string bound_address(const char *ip) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    std::string got = "bind failed";
    if (board_bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        socklen_t l = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        char t[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &a.sin_addr, t, sizeof t);
        got = t;
    }
    ::close(fd);
    return got;
}

}  // namespace

TEST(BoardBind, StationAddressStaysOnTheMachine) {
    ::unsetenv("KOVA_BOARD_NETNS");
    // An address no interface holds (the station's, as the Wi-Fi stand-ins
    // give it) binds to 127.0.0.1; loopback and "any" are bound as given.
    EXPECT_EQ(bound_address("192.168.176.5"), "127.0.0.1");
    EXPECT_EQ(bound_address("10.255.1.2"), "127.0.0.1");
    EXPECT_EQ(bound_address("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(bound_address("0.0.0.0"), "0.0.0.0");
}
