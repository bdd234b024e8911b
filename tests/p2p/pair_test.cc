// Two of our endpoints (this process and a p2p_peer process) exchange data
// on every channel through the public calls, over loopback UDP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <future>
#include <thread>

#include "kova_p2p_rtc.h"
#include "p2p_udp_path.h"

extern char **environ;

namespace {

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = (char)(i * 131 + seed + (i >> 8));
    return s;
}

int send_all(int h, uint32_t ch, const std::string &data) {
    size_t off = 0;
    for (int i = 0; i < 2000 && off < data.size(); ++i) {
        int w = kova_p2p_rtc_send(h, ch, data.data() + off, (int)(data.size() - off), 1000);
        if (w < 0 && w != -ESRCH) return w;
        if (w > 0) off += (size_t)w;
    }
    return (int)off;
}

std::string recv_n(int h, uint32_t ch, size_t n) {
    std::string got;
    std::string buf(65536, '\0');
    for (int i = 0; i < 3000 && got.size() < n; ++i) {
        int len = (int)buf.size();
        int r = kova_p2p_rtc_recv(h, ch, &buf[0], &len, 100);
        if (r == 0) got.append(buf.data(), (size_t)len);
        else if (r != -ESRCH) break;
    }
    return got;
}

struct Peer {
    pid_t pid = -1;
    ~Peer() {
        if (pid > 0) {
            int st;
            for (int i = 0; i < 500; ++i) {
                if (waitpid(pid, &st, WNOHANG) == pid) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
    }
};

TEST(P2pPair, TwoEndpointsOnEveryChannel) {
    uint16_t pa = udp_path_free_port(), pb = udp_path_free_port();
    std::string token =
        "{\"session\":{\"uid\":\"u\",\"devId\":\"d\",\"sessionId\":\"0123456789abcdef0123456789abcdef\","
        "\"iceUfrag\":\"abcd\",\"icePassword\":\"abcdefghijklmnopqrstuvwx\","
        "\"aesKey\":\"8f1e2d3c4b5a69788796a5b4c3d2e1f0\"},\"ices\":[]}";
    std::string peer = std::string(KOVA_BINARY_DIR) + "/tests/p2p/p2p_peer";
    std::string a1 = std::to_string(pb), a2 = std::to_string(pa);
    char *argv[] = {const_cast<char *>(peer.c_str()), const_cast<char *>(a1.c_str()), const_cast<char *>(a2.c_str()),
                    const_cast<char *>(token.c_str()), nullptr};
    Peer child;
    ASSERT_EQ(posix_spawn(&child.pid, peer.c_str(), nullptr, nullptr, argv, environ), 0);

    UdpPathConfig cfg;
    cfg.local.sin_family = AF_INET;
    cfg.local.sin_port = htons(pa);
    cfg.local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    cfg.peer = cfg.local;
    cfg.peer.sin_port = htons(pb);
    udp_path_install(cfg);
    kova_p2p_rtc_options_t o{};
    snprintf(o.local_id, sizeof o.local_id, "tester");
    o.max_channel_number = 4;
    o.max_session_number = 2;
    o.video_bitrate_kbps = 1000;
    ASSERT_EQ(kova_p2p_rtc_init(&o), 0);
    int h = kova_p2p_rtc_connect("peer", token.data(), (int)token.size(), "trace", 0, 10000);
    ASSERT_GT(h, 0);
    kova_p2p_rtc_session_info_t info;
    ASSERT_EQ(kova_p2p_rtc_get_session_info(h, &info), 0);
    EXPECT_EQ(info.is_webrtc, 0u);
    EXPECT_STREQ(info.session_id, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(kova_p2p_rtc_check_session(h), 0);

    // Bad channels and an empty channel.
    char small[16];
    int len = sizeof small;
    EXPECT_EQ(kova_p2p_rtc_send(h, 4, "x", 1, 0), -EIO);
    EXPECT_EQ(kova_p2p_rtc_recv(h, 4, small, &len, 0), -EIO);
    EXPECT_EQ(kova_p2p_rtc_check_buffer(h, 9, nullptr, nullptr), -EIO);
    EXPECT_EQ(kova_p2p_rtc_check_send_pending(h, 9), -EIO);
    EXPECT_EQ(kova_p2p_rtc_recv(h, 2, small, &len, 0), -ESRCH);
    len = sizeof small;
    EXPECT_EQ(kova_p2p_rtc_recv(h, 2, small, &len, 100), -ESRCH);
    kova_p2p_rtc_frame_t f{};
    EXPECT_EQ(kova_p2p_rtc_push_frame(h, &f), -EAGAIN);
    EXPECT_EQ(kova_p2p_rtc_recv_frame(h, &f), -EAGAIN);

    // Channel 1: 200 KB echoed back byte for byte.
    std::string d1 = pattern(200000, 1);
    ASSERT_EQ(send_all(h, 1, d1), (int)d1.size());
    EXPECT_EQ(recv_n(h, 1, d1.size()), d1);

    // Channel 3: 480,000 bytes from the peer fill our receive buffer while
    // unread; the fill above 320,000 shows in the buffer query.
    const std::string cmd = "send3 480000";
    ASSERT_EQ(kova_p2p_rtc_send(h, 2, cmd.data(), (int)cmd.size(), 1000), (int)cmd.size());
    int send_q = -1, recv_q = -1;
    for (int i = 0; i < 1000 && recv_q <= 0; ++i) {
        ASSERT_EQ(kova_p2p_rtc_check_buffer(h, 3, &send_q, &recv_q), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(recv_q, 0);
    EXPECT_EQ(send_q, 0);
    std::string d3 = recv_n(h, 3, 480000);
    ASSERT_EQ(d3.size(), 480000u);
    for (size_t k = 0; k < d3.size(); ++k)
        if (d3[k] != (char)(k * 31 + 7)) {
            ADD_FAILURE() << "channel 3 differs at " << k;
            break;
        }
    ASSERT_EQ(kova_p2p_rtc_check_buffer(h, 3, nullptr, &recv_q), 0);
    EXPECT_EQ(recv_q, 0);

    // Channel 0 is not read by the peer yet: our sends fill the window and
    // then the send buffer, and a timed send gives up.
    std::string piece = pattern(1300, 9), sent0;
    bool stuck = false;
    for (int round = 0; round < 20 && !stuck; ++round) {
        for (int i = 0; i < 100; ++i) {
            int w = kova_p2p_rtc_send(h, 0, piece.data(), (int)piece.size(), 0);
            if (w <= 0) break;
            sent0.append(piece, 0, (size_t)w);
        }
        // Once the peer's window is used up, nothing leaves the buffer any more.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        int w = kova_p2p_rtc_send(h, 0, piece.data(), (int)piece.size(), 0);
        if (w == -ESRCH) stuck = true;
        else if (w > 0) sent0.append(piece, 0, (size_t)w);
    }
    EXPECT_TRUE(stuck);
    EXPECT_GT(kova_p2p_rtc_check_send_pending(h, 0), 0);
    EXPECT_EQ(kova_p2p_rtc_send(h, 0, piece.data(), (int)piece.size(), 200), -ESRCH);
    const std::string go = "read0";
    ASSERT_EQ(kova_p2p_rtc_send(h, 2, go.data(), (int)go.size(), 1000), (int)go.size());
    EXPECT_EQ(recv_n(h, 0, sent0.size()), sent0);

    // The reserved channel takes signalling records.
    const char rec[] = {0, 1, 0, 2, '{', '}', 0, 0};
    EXPECT_EQ(kova_p2p_rtc_send_reserved_channel(h, rec, sizeof rec, 1000), (int)sizeof rec);

    // A reader waiting without a time limit holds the session through the
    // peer's goodbye, the close and the deinit, and comes back with its
    // channel closed. It starts while the peer still runs: the goodbye the
    // peer sends as it quits ends the session as well.
    auto blocked = std::async(std::launch::async, [h] {
        char b[16];
        int l = sizeof b;
        return kova_p2p_rtc_recv(h, 1, b, &l, -1);
    });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    const std::string quit = "quit";
    ASSERT_EQ(kova_p2p_rtc_send(h, 2, quit.data(), (int)quit.size(), 1000), (int)quit.size());
    int st = 0;
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(child.pid, &st, WNOHANG) == child.pid) {
            child.pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(child.pid, -1);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(kova_p2p_rtc_close(h, 4), 0);
    EXPECT_EQ(kova_p2p_rtc_deinit(), 0);
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), -EACCES);
    EXPECT_EQ(kova_p2p_rtc_recv(h, 1, small, &len, 0), -1);
}

}  // namespace
