// One endpoint of the KCP-against-TCP benchmark: sends or receives a
// 2 Mbit/s, 25 frame/s stream (a 60 KB key frame every 50 frames, P frames
// filling the rest) through a session data channel or one TCP connection.
// Both endpoints run on one machine, so the monotonic clock is shared and a
// frame's latency is its receive time minus its scheduled send time.
//
//   kcp_vs_tcp send|recv kcp|tcp LOCAL_IP PEER_IP PORT LOSS SECONDS
//   kcp_vs_tcp tunnel LOCAL_IP PEER_IP LOSS DELAY_MS SECONDS
//
// The tunnel mode stands in for netem where the kernel lacks it: it opens
// the tun device "kvt0" in its namespace and carries every IP packet over
// UDP port 6000 on the veth link to the tunnel of the other namespace,
// dropping a share of them and holding the rest for a fixed delay, so that
// TCP and KCP see the same loss and delay.
//
// The receiver prints one line: proto frames bytes goodput_kbps mean_ms p99_ms.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kova_p2p_rtc.h"
#include "p2p_udp_path.h"

namespace {

// Measures frame latency and goodput of a paced stream over one of two transports behind a common
// interface. main opens the transport, wraps it in a Conn and runs the sender or the receiver on
// it, so pacing, framing and statistics are the same code for both. The receiver sees only a byte
// stream and cuts frames back out by their headers until the end marker arrives. The tunnel mode
// is a separate packet loop that uses no Conn.
constexpr uint32_t kMagic = 0x4B465231;  // frame header mark
constexpr uint32_t kEnd = 0xFFFFFFFF;
constexpr int kFps = 25;
constexpr size_t kKeyFrame = 60000;
constexpr size_t kBitrate = 2000000;

#pragma pack(push, 1)
// Packed to 20 bytes (4 + 4 + 8 + 4) and sent in host byte order, which works because both ends
// run on the same machine.
struct FrameHdr {
    uint32_t magic;
    uint32_t seq;
    uint64_t sched_ns;
    uint32_t len;
};
#pragma pack(pop)

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

size_t frame_size(uint32_t seq) {
    // 2 s of stream = 50 frames = kBitrate / 8 * 2 bytes.
    size_t per_gop = kBitrate / 8 * 2;
    // Rounded down: per_gop is 500000, so a P frame gets 440000 / 49 = 8979 bytes, and 50 frames
    // add up to 60000 + 49 * 8979 = 499971, 29 bytes under the nominal rate.
    return seq % 50 == 0 ? kKeyFrame : (per_gop - kKeyFrame) / 49;
}

// An ordered byte stream. write_all must take all n bytes or fail, and read_some must return 0 now
// and then while idle, because run_receiver looks at its deadline only between reads.
struct Conn {
    virtual ~Conn() = default;
    virtual bool write_all(const char *d, size_t n) = 0;
    virtual int read_some(char *d, size_t n) = 0;  // >0 bytes, 0 nothing yet, <0 closed
};

struct TcpConn : Conn {
    int fd;
    explicit TcpConn(int f) : fd(f) {}
    ~TcpConn() override { close(fd); }
    bool write_all(const char *d, size_t n) override {
        while (n) {
            // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end
            // the process.
            ssize_t w = send(fd, d, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            d += w;
            n -= (size_t)w;
        }
        return true;
    }
    int read_some(char *d, size_t n) override {
        ssize_t r = recv(fd, d, n, 0);
        if (r == 0) return -1;
        // EAGAIN means that the 200 ms receive timeout set in tcp_open ran out, not that the
        // connection is lost.
        if (r < 0) return errno == EAGAIN ? 0 : -1;
        return (int)r;
    }
};

// Does not own the handle, unlike TcpConn with its descriptor: main closes it after the wait that
// follows the transfer.
struct KcpConn : Conn {
    int h;
    explicit KcpConn(int handle) : h(handle) {}
    bool write_all(const char *d, size_t n) override {
        while (n) {
            int w = kova_p2p_rtc_send(h, 1, d, (int)n, -1);
            if (w < 0) return false;
            d += w;
            n -= (size_t)w;
        }
        return true;
    }
    int read_some(char *d, size_t n) override {
        int len = (int)n;
        int r = kova_p2p_rtc_recv(h, 1, d, &len, 200);
        if (r == 0) return len;
        return r == -ESRCH ? 0 : -1;
    }
};

sockaddr_in addr_of(const char *ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

int kcp_open(const char *local, const char *peer, int port, double loss) {
    UdpPathConfig cfg;
    cfg.local = addr_of(local, port);
    cfg.peer = addr_of(peer, port);
    cfg.loss = loss;
    udp_path_install(cfg);
    kova_p2p_rtc_options_t o{};
    snprintf(o.local_id, sizeof o.local_id, "bench-%s", local);
    o.max_channel_number = 4;
    o.max_session_number = 2;
    o.video_bitrate_kbps = 2000;
    // The media session server's buffer sizes (the floors raise them).
    uint32_t snd[4] = {4096, 132422, 132422, 132422}, rcv[4] = {4096, 1024, 32768, 1024};
    memcpy(o.max_send_buffer_size, snd, sizeof snd);
    memcpy(o.max_recv_buffer_size, rcv, sizeof rcv);
    if (kova_p2p_rtc_init(&o) != 0) return -1;
    const char *token =
        "{\"session\":{\"uid\":\"u\",\"devId\":\"d\",\"sessionId\":\"bench0000000000000000000000000001\","
        "\"iceUfrag\":\"abcd\",\"icePassword\":\"abcdefghijklmnopqrstuvwx\","
        "\"aesKey\":\"00112233445566778899aabbccddeeff\"},\"ices\":[]}";
    return kova_p2p_rtc_connect("bench-peer", token, (int)strlen(token), "bench", 0, 30000);
}

// The receiver is the server. A sender started first keeps trying for about 10 s (100 tries, 100
// ms apart) before it returns -1.
int tcp_open(bool sender, const char *local, const char *peer, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Without TCP_NODELAY, Nagle's algorithm could hold back the short tail of a frame until
    // earlier data is acknowledged, which would show up as latency.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (sender) {
        sockaddr_in a = addr_of(peer, port);
        for (int i = 0; i < 100; ++i) {
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            fd = socket(AF_INET, SOCK_STREAM, 0);
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        return -1;
    }
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = addr_of(local, port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1) != 0) return -1;
    int c = accept(fd, nullptr, nullptr);
    close(fd);
    timeval tv{0, 200000};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return c;
}

// Frames are due every 40 ms counted from t0, not from the previous write. If write_all blocks
// past the next slot, that frame keeps its planned time, so the backlog counts as latency at the
// receiver.
int run_sender(Conn &c, int seconds) {
    uint64_t t0 = now_ns() + 200000000ull;
    uint32_t frames = (uint32_t)(seconds * kFps);
    std::string buf;
    // The extra pass sends the end marker: for 10 seconds, seq 0 to 249 are frames and 250 becomes
    // kEnd with length 0.
    for (uint32_t seq = 0; seq <= frames; ++seq) {
        uint64_t sched = t0 + (uint64_t)seq * (1000000000ull / kFps);
        while (now_ns() < sched) std::this_thread::sleep_for(std::chrono::microseconds(500));
        FrameHdr h{kMagic, seq == frames ? kEnd : seq, sched, seq == frames ? 0u : (uint32_t)frame_size(seq)};
        buf.assign(reinterpret_cast<const char *>(&h), sizeof h);
        buf.append(h.len, (char)seq);
        if (!c.write_all(buf.data(), buf.size())) return 1;
    }
    return 0;
}

// Returns 0 after the end marker, 1 when the framing is lost, and 2 when the connection closed or
// time ran out first, still printing what arrived.
int run_receiver(Conn &c, const char *proto, int seconds) {
    std::vector<double> lat;
    std::string stream;
    std::vector<char> buf(65536);
    uint64_t bytes = 0, first_sched = 0, last_recv = 0;
    uint64_t deadline = now_ns() + (uint64_t)(seconds + 40) * 1000000000ull;
    bool done = false;
    while (!done && now_ns() < deadline) {
        int n = c.read_some(buf.data(), buf.size());
        if (n < 0) break;
        if (n == 0) continue;
        stream.append(buf.data(), (size_t)n);
        size_t off = 0;
        while (stream.size() - off >= sizeof(FrameHdr)) {
            FrameHdr h;
            memcpy(&h, stream.data() + off, sizeof h);
            if (h.magic != kMagic) {
                fprintf(stderr, "%s: stream out of step\n", proto);
                return 1;
            }
            // The rest of this frame has not arrived: off stays at its header, which is parsed
            // again after the next read.
            if (stream.size() - off < sizeof h + h.len) break;
            off += sizeof h + h.len;
            if (h.seq == kEnd) {
                done = true;
                break;
            }
            // Taken only once the whole frame is here, so latency runs up to its last byte.
            uint64_t t = now_ns();
            if (!first_sched) first_sched = h.sched_ns;
            last_recv = t;
            bytes += h.len;
            lat.push_back((double)(t - h.sched_ns) / 1e6);
        }
        stream.erase(0, off);
    }
    double mean = 0, p99 = 0;
    if (!lat.empty()) {
        for (double v : lat) mean += v;
        mean /= (double)lat.size();
        std::vector<double> s = lat;
        std::sort(s.begin(), s.end());
        // With 250 frames, 250 * 0.99 = 247.5 is cut to index 247, the 248th smallest latency.
        p99 = s[std::min(s.size() - 1, (size_t)((double)s.size() * 0.99))];
    }
    // Runs from the first scheduled send to the last complete frame. 250 frames hold 5 * 499971 =
    // 2499855 payload bytes, which over 10 s print as 2000 kbit/s. With no frame, 1 avoids a
    // division by zero.
    double secs = last_recv > first_sched ? (double)(last_recv - first_sched) / 1e9 : 1;
    printf("%s %zu %llu %.0f %.1f %.1f\n", proto, lat.size(), (unsigned long long)bytes, (double)bytes * 8 / secs / 1000,
           mean, p99);
    fflush(stdout);
    return done ? 0 : 2;
}

// Loss and delay act only on packets leaving through this end; those from the peer go straight to
// kvt0. With 20 ms set at both ends, a round trip takes at least 40 ms.
int run_tunnel(const char *local, const char *peer, double loss, int delay_ms, int seconds) {
    int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun < 0) return 1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "kvt0");
    if (ioctl(tun, TUNSETIFF, &ifr) != 0) return 1;
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in me = addr_of(local, 6000), them = addr_of(peer, 6000);
    if (bind(udp, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0) return 1;
    std::mt19937_64 rng(now_ns());
    std::uniform_real_distribution<double> u(0, 1);
    struct Held {
        uint64_t due;
        std::string pkt;
    };
    // Every packet is held equally long, so the queue is in order of due time and looking at its
    // front is enough.
    std::deque<Held> held;
    std::vector<char> buf(65536);
    uint64_t end = now_ns() + (uint64_t)seconds * 1000000000ull;
    while (now_ns() < end) {
        int wait = 50;
        if (!held.empty()) {
            int64_t d = ((int64_t)held.front().due - (int64_t)now_ns()) / 1000000;
            // With 7.9 ms left this waits 7, then polls with 0 until the packet is due. A negative
            // timeout would make poll wait forever, and the cap of 50 keeps the end time checked.
            wait = d < 0 ? 0 : (int)std::min<int64_t>(d, 50);
        }
        pollfd p[2] = {{tun, POLLIN, 0}, {udp, POLLIN, 0}};
        poll(p, 2, wait);
        if (p[0].revents & POLLIN) {
            ssize_t n = read(tun, buf.data(), buf.size());
            if (n > 0 && u(rng) >= loss) held.push_back({now_ns() + (uint64_t)delay_ms * 1000000ull, std::string(buf.data(), (size_t)n)});
        }
        if (p[1].revents & POLLIN) {
            ssize_t n = recv(udp, buf.data(), buf.size(), 0);
            if (n > 0 && write(tun, buf.data(), (size_t)n) < 0) {
            }
        }
        uint64_t now = now_ns();
        while (!held.empty() && held.front().due <= now) {
            sendto(udp, held.front().pkt.data(), held.front().pkt.size(), 0, reinterpret_cast<sockaddr *>(&them), sizeof them);
            held.pop_front();
        }
    }
    close(udp);
    close(tun);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 7 && strcmp(argv[1], "tunnel") == 0)
        return run_tunnel(argv[2], argv[3], atof(argv[4]), atoi(argv[5]), atoi(argv[6]));
    if (argc < 8) {
        fprintf(stderr, "usage: kcp_vs_tcp send|recv kcp|tcp LOCAL_IP PEER_IP PORT LOSS SECONDS\n");
        return 2;
    }
    bool sender = strcmp(argv[1], "send") == 0;
    bool kcp = strcmp(argv[2], "kcp") == 0;
    const char *local = argv[3], *peer = argv[4];
    int port = atoi(argv[5]);
    double loss = atof(argv[6]);
    int seconds = atoi(argv[7]);
    if (kcp) {
        int h = kcp_open(local, peer, port, loss);
        if (h <= 0) {
            fprintf(stderr, "kcp connect failed: %d\n", h);
            return 1;
        }
        KcpConn c(h);
        int rc = sender ? run_sender(c, seconds) : run_receiver(c, "kcp", seconds);
        // A sender whose peer no longer acknowledges gives up after about 5 s (500 polls 10 ms
        // apart).
        if (sender) {
            // Let KCP deliver what is still in flight before closing.
            for (int i = 0; i < 500 && kova_p2p_rtc_check_send_pending(h, 1) > 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            // Keep acknowledging for a while so that the sender sees its last segments arrive.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
        kova_p2p_rtc_close(h, 4);
        kova_p2p_rtc_deinit();
        return rc;
    }
    int fd = tcp_open(sender, local, peer, port);
    if (fd < 0) {
        fprintf(stderr, "tcp connect failed\n");
        return 1;
    }
    TcpConn c(fd);
    return sender ? run_sender(c, seconds) : run_receiver(c, "tcp", seconds);
}
