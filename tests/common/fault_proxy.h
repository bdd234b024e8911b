// A TCP fault proxy of the tests' own: it listens on a loopback port the
// kernel chose and forwards every connection it accepts to one upstream
// loopback port, with the faults a network path shows, switched at run time
// from the test's thread:
//   pass()        bytes go both ways as they come; a side that closes closes
//                 the other once what it sent has been passed on;
//   stall()       nothing moves either way and no close is passed on (no FIN,
//                 no RST): a silent path. Bytes wait where they are, as TCP
//                 would keep retransmitting them; new connections are taken
//                 and wait too. When the stall ends they move on, and a side
//                 that closed meanwhile (a broker that dropped its client)
//                 closes the other;
//   trickle(n)    the server's bytes reach the client at n bytes a second;
//                 the client's bytes go as they come;
//   refuse()      the link is down: every open connection is reset now, and
//                 each new one is reset as soon as it comes;
//   cut()         every open connection is reset now (the mode stays);
//   hush()        every open connection goes silent for good, both ways, and
//                 no close is passed on (as after a router restart or a NAT
//                 that forgot the mapping); new connections pass as the mode
//                 says (the mode stays).
// Each of these returns once the proxy acts on it: after stall() no byte
// moves, after cut() the connections are gone. One thread serves all
// connections with poll(); the destructor ends it and closes everything.
#ifndef KOVA_TEST_FAULT_PROXY_H
#define KOVA_TEST_FAULT_PROXY_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kova_test {

class FaultProxy {
public:
    enum class Mode { kPass, kStall, kTrickle, kRefuse };

    explicit FaultProxy(uint16_t upstream_port) : upstream_(upstream_port) {
        lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a = loopback(0);
        socklen_t n = sizeof a;
        if (lfd_ < 0 || ::bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(lfd_, 16) != 0 ||
            ::getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &n) != 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~FaultProxy() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stop_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
        for (Conn &c : conns_) close_conn(c, false);
        for (int fd : {lfd_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
    }
    FaultProxy(const FaultProxy &) = delete;
    FaultProxy &operator=(const FaultProxy &) = delete;

    // The port to connect to; 0 when the proxy could not start.
    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    void pass() { set(Mode::kPass, 0); }
    void stall() { set(Mode::kStall, 0); }
    void refuse() { set(Mode::kRefuse, 0); }
    void trickle(uint32_t bytes_per_s) { set(Mode::kTrickle, std::max<uint32_t>(bytes_per_s, 1)); }
    void cut() {
        std::unique_lock<std::mutex> lk(mu_);
        ++cuts_;
        applied(lk);
    }
    void hush() {
        std::unique_lock<std::mutex> lk(mu_);
        ++hushes_;
        applied(lk);
    }
    // Connections accepted so far, and those open now.
    size_t accepted() const {
        std::lock_guard<std::mutex> lk(mu_);
        return accepted_;
    }
    size_t open() const {
        std::lock_guard<std::mutex> lk(mu_);
        return open_;
    }

private:
    struct Conn {
        int c = -1, s = -1;       // client side, server side (-1 until connected)
        std::vector<uint8_t> up;  // read from the client, not yet written to the server
        std::vector<uint8_t> down;
        bool c_eof = false, s_eof = false;
        bool silent = false;  // hushed: nothing moves and nothing closes any more
    };
    static constexpr size_t kBufMax = 64 * 1024;

    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }
    void set(Mode m, uint32_t rate) {
        std::unique_lock<std::mutex> lk(mu_);
        mode_ = m;
        rate_ = rate;
        applied(lk);
    }
    // Waits (bounded) until the loop has taken the change just made.
    void applied(std::unique_lock<std::mutex> &lk) {
        const uint64_t want = ++requests_;
        wake();
        applied_cv_.wait_for(lk, std::chrono::seconds(10), [&] { return stop_ || taken_ >= want; });
    }
    void wake() {
        const char b = 1;
        if (wake_[1] >= 0) (void)!::write(wake_[1], &b, 1);
    }
    // Reset: a zero linger makes close() send RST.
    static void close_conn(Conn &c, bool reset) {
        for (int *fd : {&c.c, &c.s}) {
            if (*fd < 0) continue;
            if (reset) {
                linger l{1, 0};
                ::setsockopt(*fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            ::close(*fd);
            *fd = -1;
        }
    }
    bool connect_upstream(Conn &c) {
        c.s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(upstream_);
        if (c.s < 0 || ::connect(c.s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
        ::fcntl(c.s, F_SETFL, ::fcntl(c.s, F_GETFL) | O_NONBLOCK);
        return true;
    }
    // Reads what fd has into buf: false on end of stream or error.
    static bool read_into(int fd, std::vector<uint8_t> &buf) {
        uint8_t tmp[16384];
        const ssize_t n = ::recv(fd, tmp, std::min(sizeof tmp, kBufMax - buf.size()), 0);
        if (n > 0) buf.insert(buf.end(), tmp, tmp + n);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
    }
    // Writes at most limit bytes of buf: false on error.
    static bool write_from(int fd, std::vector<uint8_t> &buf, size_t limit) {
        const ssize_t n = ::send(fd, buf.data(), std::min(buf.size(), limit), MSG_NOSIGNAL);
        if (n > 0) buf.erase(buf.begin(), buf.begin() + n);
        return n >= 0 || errno == EAGAIN || errno == EINTR;
    }

    void loop() {
        using Clock = std::chrono::steady_clock;
        double tokens = 0;
        Clock::time_point refilled = Clock::now();
        uint64_t cuts_seen = 0, hushes_seen = 0;
        for (;;) {
            Mode mode;
            uint32_t rate;
            uint64_t cuts, hushes;
            uint64_t requests;
            {
                std::lock_guard<std::mutex> lk(mu_);
                if (stop_) return;
                mode = mode_;
                rate = rate_;
                cuts = cuts_;
                hushes = hushes_;
                requests = requests_;
            }
            if (hushes != hushes_seen) {
                hushes_seen = hushes;
                for (Conn &c : conns_) c.silent = true;
            }
            if (cuts != cuts_seen || (mode == Mode::kRefuse && !conns_.empty())) {
                cuts_seen = cuts;
                for (Conn &c : conns_) close_conn(c, true);
                conns_.clear();
            }
            {
                std::lock_guard<std::mutex> lk(mu_);
                taken_ = requests;
                open_ = conns_.size();
            }
            applied_cv_.notify_all();
            const Clock::time_point now = Clock::now();
            if (mode == Mode::kTrickle) {
                tokens = std::min<double>(rate, tokens + rate * std::chrono::duration<double>(now - refilled).count());
            } else {
                tokens = 0;
            }
            refilled = now;
            const bool moving = mode != Mode::kStall;
            // Connections taken during a stall reach the server once it ends.
            for (auto it = conns_.begin(); moving && it != conns_.end();) {
                if (!it->silent && it->s < 0 && !connect_upstream(*it)) {
                    close_conn(*it, true);
                    it = conns_.erase(it);
                } else {
                    ++it;
                }
            }
            std::vector<pollfd> pfd{{wake_[0], POLLIN, 0}, {lfd_, POLLIN, 0}};
            std::vector<std::pair<Conn *, bool>> who;  // (connection, client side)
            int timeout_ms = -1;
            if (moving) {
                for (Conn &c : conns_) {
                    if (c.silent) continue;
                    const bool trickle_wait = mode == Mode::kTrickle && !c.down.empty() && tokens < 1;
                    short cev = 0, sev = 0;
                    if (!c.c_eof && c.up.size() < kBufMax) cev |= POLLIN;
                    if (!c.down.empty() && !trickle_wait) cev |= POLLOUT;
                    if (!c.s_eof && c.down.size() < kBufMax) sev |= POLLIN;
                    if (!c.up.empty()) sev |= POLLOUT;
                    if (trickle_wait) {
                        const int ms = static_cast<int>(1000.0 * (1 - tokens) / rate) + 1;
                        timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
                    }
                    pfd.push_back({c.c, cev, 0});
                    who.emplace_back(&c, true);
                    pfd.push_back({c.s, sev, 0});
                    who.emplace_back(&c, false);
                }
            }
            if (::poll(pfd.data(), pfd.size(), timeout_ms) < 0 && errno != EINTR) return;
            if (pfd[0].revents) {
                char b[64];
                while (::read(wake_[0], b, sizeof b) > 0) {
                }
            }
            if (pfd[1].revents & POLLIN) accept_all(moving, mode == Mode::kRefuse);
            std::vector<Conn *> dead;
            for (size_t i = 0; i < who.size(); ++i) {
                Conn &c = *who[i].first;
                const bool client = who[i].second;
                const short re = pfd[i + 2].revents;
                if (!re) continue;
                bool ok = true;
                if (re & (POLLIN | POLLHUP | POLLERR)) {
                    if (client && !c.c_eof && !read_into(c.c, c.up)) c.c_eof = true;
                    if (!client && !c.s_eof && !read_into(c.s, c.down)) c.s_eof = true;
                }
                if (re & POLLOUT) {
                    if (client) {
                        size_t limit = c.down.size();
                        if (mode == Mode::kTrickle) limit = std::min(limit, static_cast<size_t>(tokens));
                        const size_t before = c.down.size();
                        ok = write_from(c.c, c.down, limit);
                        tokens -= static_cast<double>(before - c.down.size());
                    } else {
                        ok = write_from(c.s, c.up, c.up.size());
                    }
                }
                // A side that ended closes the other once its bytes went on.
                if (!ok || (c.c_eof && c.up.empty()) || (c.s_eof && c.down.empty())) dead.push_back(&c);
            }
            for (auto it = conns_.begin(); it != conns_.end();) {
                if (std::find(dead.begin(), dead.end(), &*it) != dead.end()) {
                    close_conn(*it, false);
                    it = conns_.erase(it);
                } else {
                    ++it;
                }
            }
            std::lock_guard<std::mutex> lk(mu_);
            open_ = conns_.size();
        }
    }
    void accept_all(bool moving, bool refusing) {
        for (;;) {
            const int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            Conn c;
            c.c = fd;
            if (refusing || (moving && !connect_upstream(c))) {
                close_conn(c, true);
                continue;
            }
            conns_.push_back(std::move(c));
            std::lock_guard<std::mutex> lk(mu_);
            ++accepted_;
        }
    }

    uint16_t upstream_;
    uint16_t port_ = 0;
    int lfd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::list<Conn> conns_;  // the loop's own
    mutable std::mutex mu_;
    Mode mode_ = Mode::kPass;
    uint32_t rate_ = 0;
    uint64_t cuts_ = 0, hushes_ = 0;
    uint64_t requests_ = 0, taken_ = 0;  // changes asked for, and taken by the loop
    std::condition_variable applied_cv_;
    size_t accepted_ = 0, open_ = 0;
    bool stop_ = false;
};

}  // namespace kova_test

#endif
