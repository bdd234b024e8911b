// A datagram network on the fake clock for ICE agents: each host has a
// local address, optionally a NAT address its STUN sockets are mapped to,
// and a relay address its TURN sockets get. Datagrams arrive 1 ms after
// they are sent; a test can drop or rewrite them, or inject its own.
#ifndef KOVA_P2P_ICE_FAKE_NET_H
#define KOVA_P2P_ICE_FAKE_NET_H

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_timers.h"
#include "kova_ice.h"
#include "kova_p2p_sockaddr.h"
#include "kova_stun_message.h"

namespace kova_test {

inline kova_p2p_sockaddr ice_addr(const std::string &ip, uint16_t port) {
    kova_p2p_sockaddr a{};
    kova_p2p_sockaddr_parse(&a, ip.c_str(), port);
    return a;
}

inline std::string ice_text(const kova_p2p_sockaddr &a) {
    char b[80];
    return kova_p2p_sockaddr_print(&a, b, sizeof b, KOVA_P2P_SOCKADDR_WITH_PORT | KOVA_P2P_SOCKADDR_V6_BRACKETS);
}

class FakeIceNet {
public:
    // One datagram as the network sees it: time is when it was sent, not when it arrives, and src
    // is the address the receiver is shown.
    struct Datagram {
        uint64_t time;
        kova_p2p_sockaddr src, dst;
        std::vector<uint8_t> bytes;
    };
    struct Host;
    // One socket opened by an agent. It stays in the network's list after closing, so tests can
    // still inspect it and a status job that fires late can still read its open flag.
    struct Sock {
        Host *host;
        uint32_t type;
        kova_p2p_ice_server *entry;
        // Without a NAT, mapped equals local. The relay address is set only for a TURN socket on a
        // host with a relay_ip and stays zeroed otherwise, which is how a failed allocation is
        // recognised.
        kova_p2p_sockaddr local, mapped, relay, bind;
        std::string server;
        bool open = true, deallocated = false;
        std::vector<kova_p2p_sockaddr> permits;
    };
    struct Host {
        FakeIceNet *net;
        std::string ip;
        std::string nat_ip;   // empty: no NAT
        std::string relay_ip; // empty: TURN allocation fails
        int stun_status = 0;  // reported by STUN sockets (10004: no answer)
        uint64_t status_delay_ms = 5;
        std::vector<Sock *> socks;
    };

    // Waiting jobs hold a pointer to this object on the given clock, so the clock must not be
    // advanced once the network is gone with jobs still pending.
    explicit FakeIceNet(FakeTimers &t) : timers_(t) {}
    FakeIceNet(const FakeIceNet &) = delete;
    FakeIceNet &operator=(const FakeIceNet &) = delete;

    static const kova_p2p_ice_sock_ops *ops() {
        // One address per host: the source is never chosen.
        static const kova_p2p_ice_sock_ops o = {open_cb, close_cb, sendto_cb, local_cb, mapped_cb, permit_cb,
                                                dealloc_cb, nullptr};
        return &o;
    }

    // The network owns the host. Each one is allocated separately, so the pointer stays valid as
    // more are added; it is also the user value the socket callbacks expect.
    Host *host(const std::string &ip, const std::string &nat_ip = "", const std::string &relay_ip = "") {
        hosts_.push_back(std::make_unique<Host>());
        *hosts_.back() = Host{this, ip, nat_ip, relay_ip, 0, 5, {}};
        return hosts_.back().get();
    }

    // Returns true to drop a datagram; may rewrite it.
    std::function<bool(Datagram &)> filter;
    std::vector<Datagram> log;  // every datagram sent, before the filter

    // Sends raw bytes as if from src (an address nobody owns receives what
    // is sent back in received_at(src)).
    void inject(const kova_p2p_sockaddr &src, const kova_p2p_sockaddr &dst, const std::vector<uint8_t> &bytes) {
        // Takes the same way as a real send: it is logged, passes the filter and arrives 1 ms
        // later.
        queue(Datagram{timers_.now(), src, dst, bytes});
    }
    // Returns the datagrams that no open socket owned on arrival. Those a socket picks up later on
    // opening are no longer among them.
    std::vector<Datagram> received_at(const kova_p2p_sockaddr &addr) const {
        std::vector<Datagram> r;
        for (auto &d : unclaimed_)
            if (kova_p2p_sockaddr_cmp(&d.dst, &addr) == 0) r.push_back(d);
        return r;
    }
    // Closed sockets are found too. If an entry opened several, the first one is returned.
    Sock *sock_of(kova_p2p_ice_server *e) {
        for (auto &s : socks_)
            if (s->entry == e) return s.get();
        return nullptr;
    }
    const std::vector<std::unique_ptr<Sock>> &socks() const { return socks_; }

private:
    struct InFlight {
        FakeIceNet *net;
        Datagram d;
        kova_p2p_timer *timer;
    };

    static int open_cb(void *user, const kova_p2p_ice_sock_params *p, void **out) {
        auto *h = static_cast<Host *>(user);
        FakeIceNet *n = h->net;
        auto s = std::make_unique<Sock>();
        s->host = h;
        s->type = p->type;
        s->entry = p->entry;
        s->bind = p->bind;
        s->server = std::string(p->host) + ":" + std::to_string(p->port);
        // Each socket gets a new port, used alike for its local, mapped and relay address: the
        // first on a host behind a NAT has port 40000 on both sides.
        uint16_t port = n->next_port_++;
        s->local = ice_addr(h->ip, port);
        s->mapped = h->nat_ip.empty() ? s->local : ice_addr(h->nat_ip, port);
        if (p->type == KOVA_P2P_ICE_SERVER_TURN && !h->relay_ip.empty()) s->relay = ice_addr(h->relay_ip, port);
        Sock *raw = s.get();
        n->socks_.push_back(std::move(s));
        h->socks.push_back(raw);
        *out = raw;
        // The status arrives on a later clock step, after the caller has got its socket back.
        // stun_status is read only then, so a test can still change it after the open. A socket
        // closed in the meantime reports nothing.
        n->after(h->status_delay_ms, [raw]() {
            if (!raw->open) return;
            int st = raw->type == KOVA_P2P_ICE_SERVER_STUN ? raw->host->stun_status
                                                           : (kova_p2p_sockaddr_has_addr(&raw->relay) ? 0 : 1001);
            kova_p2p_ice_server_on_status(raw->entry, st);
        });
        // Datagrams that came before the socket was read are read now.
        n->deliver_held(raw);
        return 0;
    }
    static void close_cb(void *, uint32_t, void *sock) { static_cast<Sock *>(sock)->open = false; }
    static int sendto_cb(void *, uint32_t, void *sock, const uint8_t *data, uint32_t len, const kova_p2p_sockaddr *dst) {
        auto *s = static_cast<Sock *>(sock);
        if (!s->open) return KOVA_P2P_EINVAL;
        // The source is the address the peer would see: the relay for TURN, the mapped address for
        // STUN.
        kova_p2p_sockaddr src = s->type == KOVA_P2P_ICE_SERVER_TURN ? s->relay : s->mapped;
        // The bytes are copied, since delivery happens 1 ms later, when the caller's buffer may be
        // gone.
        s->host->net->queue(Datagram{s->host->net->timers_.now(), src, *dst, std::vector<uint8_t>(data, data + len)});
        return 0;
    }
    static int local_cb(void *, uint32_t, void *sock, kova_p2p_sockaddr *addrs, int *count) {
        // On entry count is the room in addrs, on return the number written.
        if (*count < 1) return KOVA_P2P_EINVAL;
        addrs[0] = static_cast<Sock *>(sock)->local;
        *count = 1;
        return 0;
    }
    // The base is the address behind the mapped one: the local address for STUN, and the relay
    // itself for TURN. It fails for a TURN socket that got no relay address.
    static int mapped_cb(void *, uint32_t type, void *sock, kova_p2p_sockaddr *addr, kova_p2p_sockaddr *base) {
        auto *s = static_cast<Sock *>(sock);
        *addr = type == KOVA_P2P_ICE_SERVER_TURN ? s->relay : s->mapped;
        *base = type == KOVA_P2P_ICE_SERVER_TURN ? s->relay : s->local;
        return kova_p2p_sockaddr_has_addr(addr) ? 0 : KOVA_P2P_ENOMEM;
    }
    static int permit_cb(void *, uint32_t, void *sock, const kova_p2p_sockaddr *peer) {
        // Permissions are only recorded for tests to check; delivery does not look at them.
        static_cast<Sock *>(sock)->permits.push_back(*peer);
        return 0;
    }
    static int dealloc_cb(void *, uint32_t, void *sock) {
        // Only sets the flag. The socket keeps receiving until it is closed.
        static_cast<Sock *>(sock)->deallocated = true;
        return 0;
    }

    struct Job {
        FakeIceNet *net;
        std::function<void()> fn;
        kova_p2p_timer *timer;
    };
    // The job is stored before its timer is made, because the timer gets the job's address as its
    // argument. It runs once, as the repeat is 0.
    void after(uint64_t ms, std::function<void()> fn) {
        jobs_.push_back(std::make_unique<Job>(Job{this, std::move(fn), nullptr}));
        Job *job = jobs_.back().get();
        job->timer = FakeTimers::ops()->create(timers_.user(), run_job, job);
        FakeTimers::ops()->start(job->timer, ms, 0);
    }
    static void run_job(void *arg) {
        auto *job = static_cast<Job *>(arg);
        FakeIceNet *net = job->net;
        // The function is moved out first, as removing the job destroys it. It runs last, when
        // timer and job are gone, so it may queue further jobs and nothing here touches the old
        // one.
        std::function<void()> fn = std::move(job->fn);
        FakeTimers::ops()->destroy(job->timer);
        net->jobs_.remove_if([job](const std::unique_ptr<Job> &p) { return p.get() == job; });
        fn();
    }

    void queue(Datagram d) {
        // The log keeps the datagram as sent. The filter changes only the copy that travels, so
        // rewriting dst there sends it to another socket.
        log.push_back(d);
        if (filter && filter(d)) return;
        after(1, [this, d]() { deliver(d); });
    }

    // A STUN socket answers to its local and its mapped address whoever the sender is, so this NAT
    // blocks nobody. A TURN socket answers only to its relay address, and one without a relay
    // never matches.
    Sock *owner(const kova_p2p_sockaddr &a) {
        for (auto &s : socks_) {
            if (!s->open) continue;
            if (s->type == KOVA_P2P_ICE_SERVER_STUN &&
                (kova_p2p_sockaddr_cmp(&s->local, &a) == 0 || kova_p2p_sockaddr_cmp(&s->mapped, &a) == 0))
                return s.get();
            if (s->type == KOVA_P2P_ICE_SERVER_TURN && kova_p2p_sockaddr_has_addr(&s->relay) &&
                kova_p2p_sockaddr_cmp(&s->relay, &a) == 0)
                return s.get();
        }
        return nullptr;
    }

    void deliver(const Datagram &d) {
        // The owner is looked up on arrival, not on sending, so a datagram whose socket closed
        // during that 1 ms ends up among the unclaimed ones.
        Sock *s = owner(d.dst);
        if (!s) {
            unclaimed_.push_back(d);
            return;
        }
        kova_p2p_ice_server_on_rx(s->entry, d.bytes.data(), (uint32_t)d.bytes.size(), &d.src);
    }

    // Hands a new socket what was sent to its address before it existed, such as a datagram
    // injected to port 40000 before the first open.
    void deliver_held(Sock *s) {
        std::vector<Datagram> keep, mine;
        for (auto &d : unclaimed_) {
            bool to_me = kova_p2p_sockaddr_cmp(&d.dst, &s->local) == 0 || kova_p2p_sockaddr_cmp(&d.dst, &s->mapped) == 0;
            (to_me ? mine : keep).push_back(d);
        }
        // The held list is replaced before the agent is called, so if the agent opens another
        // socket from within on_rx, these datagrams are not delivered again.
        unclaimed_ = keep;
        for (auto &d : mine) kova_p2p_ice_server_on_rx(s->entry, d.bytes.data(), (uint32_t)d.bytes.size(), &d.src);
    }

    FakeTimers &timers_;
    uint16_t next_port_ = 40000;
    std::vector<std::unique_ptr<Host>> hosts_;
    std::vector<std::unique_ptr<Sock>> socks_;
    std::vector<Datagram> unclaimed_;
    std::list<std::unique_ptr<Job>> jobs_;
};

}  // namespace kova_test

#endif
