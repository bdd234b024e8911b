/* Candidate lines and priorities of the ICE agent: text <-> records. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kova_ice.h"

namespace {

/* Field bounds of a received line: what the records hold. */
constexpr size_t kMaxFoundation = 32; /* ICE allows 32 characters */
constexpr size_t kMaxTransport = 11;
constexpr size_t kMaxAddress = 63;
constexpr size_t kMaxType = 31;
constexpr size_t kMaxNumber = 10;

/* The next space-separated field of s, or an empty view at the end. */
std::string_view next_field(std::string_view &s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string_view::npos) {
        s = {};
        return {};
    }
    s.remove_prefix(b);
    size_t e = s.find_first_of(" \r\n");
    std::string_view f = s.substr(0, e);
    s.remove_prefix(e == std::string_view::npos ? s.size() : e);
    if (!s.empty() && (s[0] == '\r' || s[0] == '\n')) s = {};
    return f;
}

/* A host name under ".local": the mDNS name a browser gives its host
 * address to keep it private. The agent has no mDNS resolver; the peer's
 * checks still reach it and teach the address as peer reflexive. */
bool is_mdns_name(std::string_view a) {
    static constexpr std::string_view kSuffix = ".local";
    return a.size() > kSuffix.size() && a.substr(a.size() - kSuffix.size()) == kSuffix;
}

/* A decimal number of at most 10 digits within [lo, hi]. */
bool parse_number(std::string_view f, uint64_t lo, uint64_t hi, uint32_t *out) {
    if (f.empty() || f.size() > kMaxNumber) return false;
    uint64_t v = 0;
    for (char c : f) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (uint64_t)(c - '0');
    }
    if (v < lo || v > hi) return false;
    *out = (uint32_t)v;
    return true;
}

}  // namespace

extern "C" {

uint32_t kova_p2p_ice_cand_priority(uint32_t type, uint16_t local_pref) {
    uint32_t pref = 0;
    switch (type) {
    case KOVA_P2P_ICE_CAND_HOST: pref = 126; break;
    case KOVA_P2P_ICE_CAND_PRFLX: pref = 110; break;
    case KOVA_P2P_ICE_CAND_SRFLX: pref = 100; break;
    default: pref = 0; break;
    }
    return (pref << 24) + ((uint32_t)local_pref << 8) + 255;
}

const char *kova_p2p_ice_cand_type_name(uint32_t type) {
    switch (type) {
    case KOVA_P2P_ICE_CAND_SRFLX: return "srflx";
    case KOVA_P2P_ICE_CAND_RELAYED: return "relay";
    default: return "host"; /* peer-reflexive candidates are written as host */
    }
}

uint32_t kova_p2p_ice_cand_type_from_name(const char *name) {
    if (!name) return KOVA_P2P_ICE_CAND_HOST;
    if (strcmp(name, "srflx") == 0) return KOVA_P2P_ICE_CAND_SRFLX;
    if (strcmp(name, "relay") == 0) return KOVA_P2P_ICE_CAND_RELAYED;
    return KOVA_P2P_ICE_CAND_HOST;
}

int kova_p2p_ice_cand_line_format(uint32_t foundation, uint32_t priority, const kova_p2p_sockaddr *addr,
                                  uint32_t type, const kova_p2p_sockaddr *related, char *buf, size_t size) {
    if (!addr || !buf || !size) return -1;
    int fam = addr->addr.sa_family;
    if (fam != AF_INET && fam != AF_INET6) return -1;
    char text[64];
    kova_p2p_sockaddr_print(addr, text, sizeof text, 0);
    // A server-reflexive or relayed candidate names the address it stands
    // for (its base); without one, the family's "any" address and port 0.
    char rel[96] = "";
    if (type == KOVA_P2P_ICE_CAND_SRFLX || type == KOVA_P2P_ICE_CAND_RELAYED) {
        char base[64];
        bool known = related && related->addr.sa_family == fam && kova_p2p_sockaddr_has_addr(related);
        if (known) kova_p2p_sockaddr_print(related, base, sizeof base, 0);
        snprintf(rel, sizeof rel, " raddr %s rport %d", known ? base : fam == AF_INET ? "0.0.0.0" : "::",
                 known ? (int)kova_p2p_sockaddr_get_port(related) : 0);
    }
    int n = snprintf(buf, size, "a=candidate:%u 1 UDP %u %s %d typ %s%s\r\n", foundation, priority, text,
                     (int)kova_p2p_sockaddr_get_port(addr), kova_p2p_ice_cand_type_name(type), rel);
    if (n < 0 || (size_t)n >= size) return -1;
    return n;
}

int kova_p2p_ice_cand_line_parse(const char *text, kova_p2p_ice_cand_line *out) {
    if (!text || !out) return -1;
    static const char kPrefix[] = "a=candidate:";
    const char *p = strstr(text, kPrefix);
    if (!p) return 1;
    std::string_view s(p + sizeof kPrefix - 1);
    std::string_view f[8];
    for (auto &x : f) x = next_field(s);
    kova_p2p_ice_cand_line r;
    memset(&r, 0, sizeof r);
    uint32_t port = 0;
    if (f[7].empty() || f[6] != "typ") return -1;
    if (f[0].size() > kMaxFoundation || f[2].size() > kMaxTransport || f[4].size() > kMaxAddress ||
        f[7].size() > kMaxType)
        return -1;
    if (!parse_number(f[1], 1, 1, &r.component)) return -1;
    if (f[2] != "UDP" && f[2] != "udp") return -1;
    if (!parse_number(f[3], 1, 0x7FFFFFFFu, &r.priority)) return -1;
    if (!parse_number(f[5], 1, 65535, &port)) return -1;
    if (is_mdns_name(f[4])) return 2;
    char addr[kMaxAddress + 1];
    memcpy(addr, f[4].data(), f[4].size());
    addr[f[4].size()] = 0;
    if (kova_p2p_sockaddr_parse(&r.address, addr, (uint16_t)port) != 0) return -1;
    memcpy(r.foundation, f[0].data(), f[0].size());
    char type[kMaxType + 1];
    memcpy(type, f[7].data(), f[7].size());
    type[f[7].size()] = 0;
    r.type = kova_p2p_ice_cand_type_from_name(type);
    *out = r;
    return 0;
}

uint64_t kova_p2p_ice_pair_priority_of(uint32_t role, uint32_t local_prio, uint32_t remote_prio) {
    uint64_t g = role == KOVA_P2P_ICE_CONTROLLED ? remote_prio : local_prio;
    uint64_t d = role == KOVA_P2P_ICE_CONTROLLED ? local_prio : remote_prio;
    uint64_t lo = g < d ? g : d, hi = g < d ? d : g;
    return (lo << 32) + 2 * hi + (g > d ? 1 : 0);
}

}  // extern "C"
