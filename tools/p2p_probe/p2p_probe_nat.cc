// p2p_probe turn | nat | identity: the TURN socket, the NAT type detector
// and the DTLS identity from the command line.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kova_p2p_test_hooks.h"
#include "p2p_probe.h"

namespace {

// Holds three independent command-line checks that return an exit status: 2 for bad arguments, 1
// for failure, 0 for success. The TURN and NAT checks share one pattern: fill a config, create the
// object on a loop of their own, hang a result struct on it as user data, then run the loop until
// a callback writes that struct and stops it. The waits test the struct and not the return of
// uv_run, so an early return just starts another turn. The identity check needs no loop.
std::string text(const kova_p2p_sockaddr &a) {
    char b[80];
    return kova_p2p_sockaddr_print(&a, b, sizeof b, KOVA_P2P_SOCKADDR_WITH_PORT | KOVA_P2P_SOCKADDR_V6_BRACKETS);
}

/* The local address the host uses towards dst (no datagram is sent). */
bool local_towards(const kova_p2p_sockaddr &dst, kova_p2p_sockaddr *out) {
    // Connecting a datagram socket only fixes its peer and makes the system choose a route and
    // source address, which getsockname then reads. The descriptor is closed on success and
    // failure alike.
    int fd = socket(dst.addr.sa_family, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, &dst.addr, (socklen_t)kova_p2p_sockaddr_get_len(&dst)) == 0;
    sockaddr_storage ss{};
    socklen_t l = sizeof ss;
    ok = ok && getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &l) == 0 &&
         kova_p2p_sockaddr_from_sockaddr(out, reinterpret_cast<sockaddr *>(&ss)) == 0;
    close(fd);
    return ok;
}

// Shared by the callbacks of one TURN run. A status of 1 means no answer yet, 0 means allocated,
// and other values count as refusal. The loop and its handles live inside, so the struct must
// outlive them.
struct TurnProbe {
    uv_loop_t loop;
    uv_udp_t echo;
    uv_timer_t deadline;
    char echo_buf[2048];
    int status = 1;
    std::string got;
    bool timed_out = false;
};

int cmd_turn(int argc, char **argv) {
    std::string host, cred = argc >= 2 ? argv[1] : "";
    int port = 0;
    // The first colon splits the credentials, so a password may hold colons itself: "a:b:c" gives
    // user "a" and password "b:c".
    size_t colon = cred.find(':');
    if (argc < 2 || argc > 3 || !split_host_port(argv[0], &host, &port) || colon == std::string::npos) {
        fprintf(stderr, "usage: p2p_probe turn HOST:PORT USER:PASS [PEER_IP:PORT]\n");
        return 2;
    }
    TurnProbe p;
    uv_loop_init(&p.loop);
    kova_p2p_turn_sock_config c;
    kova_p2p_turn_sock_config_default(&c);
    c.loop = &p.loop;
    snprintf(c.host, sizeof c.host, "%s", host.c_str());
    c.port = (uint32_t)port;
    snprintf(c.username, sizeof c.username, "%s", cred.substr(0, colon).c_str());
    snprintf(c.password, sizeof c.password, "%s", cred.substr(colon + 1).c_str());
    // Only an IPv6 literal has a colon left in the host part, so the wildcard bind address gets
    // the server's family.
    bool v6 = host.find(':') != std::string::npos;
    kova_p2p_sockaddr_parse(&c.bind, v6 ? "::" : "0.0.0.0", 0);
    c.on_status = [](kova_p2p_turn_sock *s, int status) {
        auto *pr = static_cast<TurnProbe *>(kova_p2p_turn_sock_get_user_data(s));
        pr->status = status;
        uv_stop(&pr->loop);
    };
    c.on_rx = [](kova_p2p_turn_sock *s, const uint8_t *d, uint32_t n, const kova_p2p_sockaddr *) {
        auto *pr = static_cast<TurnProbe *>(kova_p2p_turn_sock_get_user_data(s));
        // Copies the bytes out, since the wait loop compares them only after this callback has
        // returned.
        pr->got.assign(reinterpret_cast<const char *>(d), n);
        uv_stop(&pr->loop);
    };
    kova_p2p_turn_sock *sock = nullptr;
    if (kova_p2p_turn_sock_create(&c, &sock) != 0) {
        printf("turn failed: cannot reach server %s\n", host.c_str());
        return 1;
    }
    // Must come before the first uv_run, because both callbacks fetch the probe through this
    // pointer.
    kova_p2p_turn_sock_set_user_data(sock, &p);
    uv_timer_init(&p.loop, &p.deadline);
    p.deadline.data = &p;
    // Ends the wait after 30 s. The flag tells a silent server apart from a refusal when the error
    // is printed.
    uv_timer_start(&p.deadline, [](uv_timer_t *t) {
        auto *pr = static_cast<TurnProbe *>(t->data);
        pr->timed_out = true;
        uv_stop(&pr->loop);
    }, 30000, 0);
    while (p.status == 1 && !p.timed_out) uv_run(&p.loop, UV_RUN_DEFAULT);
    int rc = 1;
    kova_p2p_sockaddr relayed;
    if (p.status != 0 || kova_p2p_turn_sock_get_relayed_addr(sock, &relayed) != 0) {
        printf("turn failed: %s\n", p.timed_out ? "no answer" : "allocation refused");
    } else {
        printf("relayed %s\n", text(relayed).c_str());
        // The echo peer: given, or a socket of this probe.
        kova_p2p_sockaddr server, peer;
        kova_p2p_sockaddr_parse(&server, host.c_str(), (uint16_t)port);
        // Without a third argument the probe plays the peer too, on the local address that faces
        // the server.
        bool own = argc < 3;
        std::string ph;
        int pp = 0;
        if (!own && split_host_port(argv[2], &ph, &pp)) kova_p2p_sockaddr_parse(&peer, ph.c_str(), (uint16_t)pp);
        else if (own) local_towards(server, &peer);
        if (own) {
            uv_udp_init(&p.loop, &p.echo);
            p.echo.data = &p;
            kova_p2p_sockaddr bind_at = peer;
            // The port found by local_towards belonged to a socket that is now closed. Port 0 lets
            // the system pick a new one, and uv_udp_getsockname puts the real one into peer, which
            // the permission and the send need.
            kova_p2p_sockaddr_set_port(&bind_at, 0);
            uv_udp_bind(&p.echo, &bind_at.addr, 0);
            sockaddr_storage ss{};
            int l = sizeof ss;
            uv_udp_getsockname(&p.echo, reinterpret_cast<sockaddr *>(&ss), &l);
            kova_p2p_sockaddr_from_sockaddr(&peer, reinterpret_cast<sockaddr *>(&ss));
            uv_udp_recv_start(
                &p.echo,
                [](uv_handle_t *h, size_t, uv_buf_t *b) {
                    *b = uv_buf_init(static_cast<TurnProbe *>(h->data)->echo_buf, sizeof(TurnProbe::echo_buf));
                },
                [](uv_udp_t *h, ssize_t n, const uv_buf_t *b, const sockaddr *from, unsigned) {
                    // libuv also calls back with 0 bytes and no sender when there is nothing more
                    // to read, and with a negative count on errors.
                    if (n <= 0 || !from) return;
                    uv_buf_t out = uv_buf_init(b->base, (unsigned)n);
                    // Sends at once without a request object, so echo_buf is free for the next
                    // datagram when the callback returns.
                    uv_udp_try_send(h, &out, 1, from);
                });
        }
        // A TURN server drops traffic of peers that have no permission, so this goes ahead of the
        // send.
        kova_p2p_turn_sock_create_permission(sock, 1, &peer);
        const std::string msg = "p2p_probe echo";
        p.timed_out = false;
        // Starting the same timer again replaces its 30 s callback with a 5 s limit for the echo.
        uv_timer_start(&p.deadline, [](uv_timer_t *t) {
            auto *pr = static_cast<TurnProbe *>(t->data);
            pr->timed_out = true;
            uv_stop(&pr->loop);
        }, 5000, 0);
        // The message travels through the server to the relayed address, on to the peer, and back
        // the same way into on_rx, which fills got.
        kova_p2p_turn_sock_sendto(sock, reinterpret_cast<const uint8_t *>(msg.data()), (uint32_t)msg.size(), &peer);
        while (p.got.empty() && !p.timed_out) uv_run(&p.loop, UV_RUN_DEFAULT);
        printf("peer %s\necho %s\n", text(peer).c_str(), p.got == msg ? "ok" : "failed");
        rc = p.got == msg ? 0 : 1;
        // The echo handle was initialised only for the probe's own peer, so only then may it be
        // closed.
        if (own) uv_close(reinterpret_cast<uv_handle_t *>(&p.echo), nullptr);
    }
    kova_p2p_turn_sock_destroy(sock);
    printf("deallocated\n");
    uv_close(reinterpret_cast<uv_handle_t *>(&p.deadline), nullptr);
    // uv_close finishes during a loop turn, and uv_loop_close refuses a loop that still has open
    // handles.
    uv_run(&p.loop, UV_RUN_NOWAIT);
    uv_loop_close(&p.loop);
    return rc;
}

// The result starts at 1000, which stands for "no result yet" and keeps the wait in cmd_nat going
// until on_result overwrites it.
struct NatProbe {
    uv_loop_t *loop;
    int result = 1000;
    int family = 0;
};

int cmd_nat(int argc, char **argv) {
    std::string h1, h2;
    int p1 = 0, p2 = 0;
    if (argc != 2 || !split_host_port(argv[0], &h1, &p1) || !split_host_port(argv[1], &h2, &p2)) {
        fprintf(stderr, "usage: p2p_probe nat HOST1:PORT HOST2:PORT\n");
        return 2;
    }
    uv_loop_t loop;
    uv_loop_init(&loop);
    NatProbe np;
    np.loop = &loop;
    kova_p2p_nat_detector_config c{};
    c.loop = &loop;
    snprintf(c.server1, sizeof c.server1, "%s", h1.c_str());
    snprintf(c.server2, sizeof c.server2, "%s", h2.c_str());
    c.port1 = (uint32_t)p1;
    c.port2 = (uint32_t)p2;
    // The first server alone decides the family of the bind address.
    bool v6 = h1.find(':') != std::string::npos;
    kova_p2p_sockaddr_parse(&c.bind, v6 ? "::" : "0.0.0.0", 0);
    c.on_result = [](kova_p2p_nat_detector *d, int family, int result) {
        auto *p = static_cast<NatProbe *>(kova_p2p_nat_detector_get_user_data(d));
        p->result = result;
        p->family = family;
        uv_stop(p->loop);
    };
    kova_p2p_nat_detector *det = nullptr;
    if (kova_p2p_nat_detector_create(&c, &det) != 0) return 1;
    kova_p2p_nat_detector_set_user_data(det, &np);
    while (np.result == 1000) uv_run(&loop, UV_RUN_DEFAULT);
    printf("%s nat_type %d\n", np.family == AF_INET6 ? "ipv6" : "ipv4", np.result);
    kova_p2p_nat_detector_destroy(det);
    uv_run(&loop, UV_RUN_NOWAIT);
    uv_loop_close(&loop);
    // Only a positive result counts as success. Zero and negative values are printed as well but
    // give exit status 1.
    return np.result > 0 ? 0 : 1;
}

int cmd_identity(int argc, char **) {
    if (argc != 0) {
        fprintf(stderr, "usage: p2p_probe identity\n");
        return 2;
    }
    auto id = std::make_unique<kova_p2p_dtls_identity>();
    if (kova_p2p_dtls_identity_make(id.get()) != 0) {
        printf("identity failed\n");
        return 1;
    }
    // The private key stays in this process: only what a peer sees is shown.
    printf("%sfingerprint %s\n", id->cert, id->fingerprint);
    return 0;
}

}  // namespace

// The arguments start after the subcommand name, so argv[0] is already HOST:PORT. The log level is
// set first so that it covers the creation of the socket too.
int p2p_probe_turn(int argc, char **argv) {
    kova_p2p_log_set_level(KOVA_P2P_LOG_WARN);
    return cmd_turn(argc, argv);
}

int p2p_probe_nat(int argc, char **argv) {
    kova_p2p_log_set_level(KOVA_P2P_LOG_WARN);
    return cmd_nat(argc, argv);
}

int p2p_probe_identity(int argc, char **argv) {
    kova_p2p_log_set_level(KOVA_P2P_LOG_WARN);
    return cmd_identity(argc, argv);
}
