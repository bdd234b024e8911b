// The tests' fault proxy in front of an echo server of the test's own: bytes
// pass, a stall moves nothing and closes nothing until it ends, a trickle
// paces the server's bytes, a cut resets the connection, and a server that
// closes during a stall closes the client once the stall ends; while the
// proxy refuses, open and new connections are reset.
#include "fault_proxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Echoes what each connection sends; closes it on "bye".
class EchoServer {
public:
    EchoServer() {
        lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ::bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(lfd_, 4);
        ::getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoServer() {
        stop_ = true;
        ::shutdown(lfd_, SHUT_RDWR);
        thread_.join();
        ::close(lfd_);
    }
    uint16_t port() const { return port_; }

private:
    void serve() {
        std::vector<int> fds;
        while (!stop_) {
            std::vector<pollfd> p{{lfd_, POLLIN, 0}};
            for (int fd : fds) p.push_back({fd, POLLIN, 0});
            if (::poll(p.data(), p.size(), 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                const int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) fds.push_back(fd);
            }
            for (size_t i = 1; i < p.size(); ++i) {
                if (!p[i].revents) continue;
                char buf[4096];
                const ssize_t r = ::recv(p[i].fd, buf, sizeof buf, 0);
                if (r <= 0 || std::string(buf, static_cast<size_t>(r)) == "bye") {
                    ::close(p[i].fd);
                    fds.erase(std::find(fds.begin(), fds.end(), p[i].fd));
                    continue;
                }
                ::send(p[i].fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL);
            }
        }
        for (int fd : fds) ::close(fd);
    }
    int lfd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int dial(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return fd;
}

// Reads until want bytes came, the peer closed (returns what came, and
// *closed) or ms passed.
std::string read_for(int fd, size_t want, int ms, bool *closed = nullptr, int *err = nullptr) {
    std::string got;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want) {
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) != 1) break;
        char buf[4096];
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) {
            if (closed) *closed = true;
            if (err) *err = r < 0 ? errno : 0;
            break;
        }
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

void say(int fd, const std::string &s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }

TEST(FaultProxy, PassStallAndItsEnd) {
    EchoServer echo;
    kova_test::FaultProxy proxy(echo.port());
    ASSERT_NE(proxy.port(), 0);
    const int fd = dial(proxy.port());
    say(fd, "hello");
    EXPECT_EQ(read_for(fd, 5, 10000), "hello");
    proxy.stall();
    say(fd, "held");
    bool closed = false;
    EXPECT_EQ(read_for(fd, 1, 300, &closed), "") << "nothing moves during a stall";
    EXPECT_FALSE(closed);
    // A connection made during the stall waits too.
    const int late = dial(proxy.port());
    say(late, "late");
    EXPECT_EQ(read_for(late, 1, 300, &closed), "");
    proxy.pass();
    EXPECT_EQ(read_for(fd, 4, 10000), "held") << "what waited goes on";
    EXPECT_EQ(read_for(late, 4, 10000), "late");
    ::close(late);
    // The server closes while the path is silent: the client hears of it
    // only once the stall ends.
    proxy.stall();
    say(fd, "bye");
    closed = false;
    EXPECT_EQ(read_for(fd, 1, 300, &closed), "");
    EXPECT_FALSE(closed) << "no FIN passes during a stall";
    proxy.pass();
    read_for(fd, 1, 10000, &closed);
    EXPECT_TRUE(closed);
    ::close(fd);
}

TEST(FaultProxy, TricklePacesTheServerAndCutResets) {
    EchoServer echo;
    kova_test::FaultProxy proxy(echo.port());
    const int fd = dial(proxy.port());
    proxy.trickle(20);
    const std::string text(30, 'x');
    const auto start = Clock::now();
    say(fd, text);
    EXPECT_EQ(read_for(fd, text.size(), 20000), text);
    // 30 bytes at 20 a second: the first 20 may go at once, the rest not
    // before another half second.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(450));
    proxy.pass();
    proxy.cut();
    bool closed = false;
    int err = 0;
    read_for(fd, 1, 10000, &closed, &err);
    EXPECT_TRUE(closed);
    EXPECT_EQ(err, ECONNRESET);
    EXPECT_EQ(proxy.accepted(), 1u);
    ::close(fd);
}

// The link is down: the open connection is reset, a new one is reset as it
// comes; once the proxy passes again a new connection echoes.
TEST(FaultProxy, RefuseResetsOpenAndNewConnections) {
    EchoServer echo;
    kova_test::FaultProxy proxy(echo.port());
    const int fd = dial(proxy.port());
    say(fd, "hi");
    EXPECT_EQ(read_for(fd, 2, 10000), "hi");
    proxy.refuse();
    bool closed = false;
    int err = 0;
    read_for(fd, 1, 10000, &closed, &err);
    EXPECT_TRUE(closed);
    EXPECT_EQ(err, ECONNRESET);
    ::close(fd);
    const int refused = dial(proxy.port());
    closed = false;
    err = 0;
    read_for(refused, 1, 10000, &closed, &err);
    EXPECT_TRUE(closed) << "reset as it came";
    EXPECT_EQ(err, ECONNRESET);
    ::close(refused);
    proxy.pass();
    const int again = dial(proxy.port());
    say(again, "back");
    EXPECT_EQ(read_for(again, 4, 10000), "back");
    ::close(again);
}

// A hushed connection stays silent both ways for good, and the echo
// server's close never reaches it; a connection made after the hush passes.
TEST(FaultProxy, HushSilencesOpenConnectionsNewOnesPass) {
    EchoServer echo;
    kova_test::FaultProxy proxy(echo.port());
    const int fd = dial(proxy.port());
    say(fd, "hi");
    EXPECT_EQ(read_for(fd, 2, 10000), "hi");
    proxy.hush();
    const int fresh = dial(proxy.port());
    say(fresh, "fresh");
    EXPECT_EQ(read_for(fresh, 5, 10000), "fresh") << "a new connection passes";
    say(fd, "bye");
    bool closed = false;
    EXPECT_EQ(read_for(fd, 1, 500, &closed), "") << "nothing moves on the hushed one";
    EXPECT_FALSE(closed) << "no FIN either";
    ::close(fresh);
    ::close(fd);
}

}  // namespace
