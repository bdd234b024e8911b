// p2p_probe stun HOST:PORT: binds a STUN socket for the server and prints
// its local and mapped (server-reflexive) address, or why there is none.
// HOST is an IP literal ("[2001:db8::1]:3478" for IPv6). Exit status 0 on
// success, 1 with the error text on failure, 2 for bad arguments.
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kova_p2p_test_hooks.h"
#include "p2p_probe.h"

namespace {

int usage() {
    fprintf(stderr, "usage: p2p_probe stun HOST:PORT\n");
    return 2;
}

struct StunProbe {
    uv_loop_t *loop;
    int status = 1;  // 1: still binding
};

int cmd_stun(const std::string &target) {
    std::string host;
    int port = 0;
    if (!split_host_port(target, &host, &port)) return usage();
    uv_loop_t loop;
    uv_loop_init(&loop);
    kova_p2p_stun_sock_config c;
    kova_p2p_stun_sock_config_default(&c);
    c.loop = &loop;
    snprintf(c.host, sizeof c.host, "%s", host.c_str());
    c.port = (uint32_t)port;
    bool v6 = host.find(':') != std::string::npos;
    kova_p2p_sockaddr_parse(&c.bind, v6 ? "::" : "0.0.0.0", 0);
    c.on_status = [](kova_p2p_stun_sock *s, int status) {
        auto *p = static_cast<StunProbe *>(kova_p2p_stun_sock_get_user_data(s));
        p->status = status;
        uv_stop(p->loop);
    };
    StunProbe probe;
    probe.loop = &loop;
    kova_p2p_stun_sock *sock = nullptr;
    int r = kova_p2p_stun_sock_create(&c, &sock);
    if (r != 0) {
        char text[128];
        kova_p2p_strerror(r, text, sizeof text);
        printf("stun failed: %s\n", text);
        uv_loop_close(&loop);
        return 1;
    }
    kova_p2p_stun_sock_set_user_data(sock, &probe);
    // The binding ends in on_status, which stops the loop.
    while (probe.status == 1) uv_run(&loop, UV_RUN_DEFAULT);
    kova_p2p_sockaddr bound, mapped, base;
    kova_p2p_stun_sock_get_bound_addr(sock, &bound);
    kova_p2p_stun_sock_get_mapped_addr(sock, &mapped, &base);
    char b1[80], b2[80];
    int flags = KOVA_P2P_SOCKADDR_WITH_PORT | KOVA_P2P_SOCKADDR_V6_BRACKETS;
    int rc = 0;
    if (probe.status == 0 && kova_p2p_sockaddr_has_addr(&mapped)) {
        printf("local %s\nmapped %s\n", kova_p2p_sockaddr_print(&bound, b1, sizeof b1, flags),
               kova_p2p_sockaddr_print(&mapped, b2, sizeof b2, flags));
    } else if (probe.status == 0) {
        printf("stun failed: %s\n", "no mapped address in the answer");
        rc = 1;
    } else if (probe.status == -1) {
        printf("stun failed: cannot reach server %s\n", host.c_str());
        rc = 1;
    } else {
        char text[128];
        kova_p2p_strerror(probe.status, text, sizeof text);
        if (probe.status < 10000) snprintf(text, sizeof text, "%d %s", probe.status, kova_p2p_stun_get_err_reason((uint32_t)probe.status));
        printf("stun failed: %s\n", text);
        rc = 1;
    }
    kova_p2p_stun_sock_destroy(sock);
    uv_run(&loop, UV_RUN_NOWAIT);
    uv_loop_close(&loop);
    return rc;
}

}  // namespace

int p2p_probe_stun(int argc, char **argv) {
    kova_p2p_log_set_level(KOVA_P2P_LOG_WARN);
    if (argc != 1) return usage();
    return cmd_stun(argv[0]);
}
