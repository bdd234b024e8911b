// The second endpoint of the two-endpoint test, in its own process (the
// transport has one context per process). It connects with the token it is
// given and serves commands on channel 2:
//   "send3 N"  sends N pattern bytes on channel 3
//   "read0"    starts echoing channel 0 (until then channel 0 is not read)
//   "quit"     closes the session and ends
//   "vanish"   ends at once, telling the other side nothing (as a peer
//              that loses power)
// Channels 1 and 3 are echoed back as they arrive.
#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kova_p2p_rtc.h"
#include "p2p_udp_path.h"

namespace {

std::atomic<bool> g_quit{false}, g_read0{false};

void echo(int h, uint32_t ch, bool gated) {
    std::string buf(65536, '\0');
    while (!g_quit) {
        if (gated && !g_read0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        int len = (int)buf.size();
        int r = kova_p2p_rtc_recv(h, ch, &buf[0], &len, 100);
        if (r == -EACCES) return;
        if (r != 0) continue;
        int off = 0;
        while (off < len && !g_quit) {
            int w = kova_p2p_rtc_send(h, ch, buf.data() + off, len - off, 1000);
            if (w == -EACCES) return;
            if (w > 0) off += w;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: p2p_peer LOCAL_PORT PEER_PORT TOKEN\n");
        return 2;
    }
    UdpPathConfig cfg;
    cfg.local.sin_family = AF_INET;
    cfg.local.sin_port = htons((uint16_t)atoi(argv[1]));
    cfg.local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    cfg.peer = cfg.local;
    cfg.peer.sin_port = htons((uint16_t)atoi(argv[2]));
    udp_path_install(cfg);
    kova_p2p_rtc_options_t o{};
    snprintf(o.local_id, sizeof o.local_id, "peer");
    o.max_channel_number = 4;
    o.max_session_number = 2;
    o.video_bitrate_kbps = 1000;
    if (kova_p2p_rtc_init(&o) != 0) return 3;
    const char *token = argv[3];
    int h = kova_p2p_rtc_connect("tester", token, (int)strlen(token), "trace", 0, 10000);
    printf("handle %d\n", h);
    fflush(stdout);
    if (h <= 0) return 4;
    std::thread e1(echo, h, 1u, false), e3(echo, h, 3u, false), e0(echo, h, 0u, true);
    std::string cmd(256, '\0');
    for (int i = 0; i < 6000 && !g_quit; ++i) {  // at most 60 s
        int len = (int)cmd.size() - 1;
        if (kova_p2p_rtc_recv(h, 2, &cmd[0], &len, 10) != 0) continue;
        std::string c(cmd.data(), (size_t)len);
        if (c == "quit") g_quit = true;
        else if (c == "vanish") std::_Exit(0);
        else if (c == "read0") g_read0 = true;
        else if (c.rfind("send3 ", 0) == 0) {
            int n = atoi(c.c_str() + 6);
            std::string data((size_t)n, '\0');
            for (int k = 0; k < n; ++k) data[(size_t)k] = (char)(k * 31 + 7);
            int off = 0;
            while (off < n) {
                int w = kova_p2p_rtc_send(h, 3, data.data() + off, n - off, 1000);
                if (w < 0 && w != -ESRCH) break;
                if (w > 0) off += w;
            }
        }
    }
    g_quit = true;
    e1.join();
    e3.join();
    e0.join();
    kova_p2p_rtc_close(h, 4);
    kova_p2p_rtc_deinit();
    return 0;
}
