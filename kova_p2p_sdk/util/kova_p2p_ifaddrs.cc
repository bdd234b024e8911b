/*
 * Lists the interface addresses of the host through libuv, or through a replacement function when
 * one is set. The replacement is held in an atomic, so it can be switched while other threads list
 * addresses.
 */
#include "kova_p2p_ifaddrs.h"

#include <uv.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "kova_p2p_ifaddrs_test_hooks.h"
#include "kova_p2p_log.h"

namespace {

int host_list(kova_p2p_ifaddr *out, int *count) {
    uv_interface_address_t *list = nullptr;
    int n = 0;
    if (uv_interface_addresses(&list, &n) != 0) return -1;
    int k = 0;
    // On entry *count is the capacity of out; further addresses are dropped.
    for (int i = 0; i < n && k < *count; ++i) {
        kova_p2p_ifaddr e;
        memset(&e, 0, sizeof e);
        snprintf(e.name, sizeof e.name, "%s", list[i].name ? list[i].name : "");
        // An address that cannot be converted uses up no slot, so the output has no gaps.
        if (kova_p2p_sockaddr_from_sockaddr(&e.addr, reinterpret_cast<const sockaddr *>(&list[i].address)) != 0)
            continue;
        kova_p2p_sockaddr_set_port(&e.addr, 0);
        out[k++] = e;
    }
    uv_free_interface_addresses(list, n);
    *count = k;
    return 0;
}

std::atomic<kova_p2p_ifaddrs_source> g_source{nullptr};

}  // namespace

extern "C" {

void kova_p2p_ifaddrs_set_source(kova_p2p_ifaddrs_source fn) { g_source = fn; }

int kova_p2p_ifaddrs_list(kova_p2p_ifaddr *out, int *count) {
    if (!out || !count || *count < 0) return -1;
    // One load serves both the test and the call.
    kova_p2p_ifaddrs_source fn = g_source;
    return fn ? fn(out, count) : host_list(out, count);
}

int kova_p2p_ifaddrs_is_global(const kova_p2p_sockaddr *a) {
    return a && kova_p2p_addr_class(&a->addr) == KOVA_P2P_ADDR_OTHER;
}

}  // extern "C"
