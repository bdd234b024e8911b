// Parsers of the network tools' output and builders of the daemons'
// configuration files (no I/O).
#include "app_net_text.h"

#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Turns the text printed by wireless, interface, routing and USB tools into numbers, addresses and
// records, and writes the text that wpa_supplicant, hostapd and udhcpd read. The parsers look for
// fixed tags in the caller's text and pass what follows to small shared helpers for numbers,
// tokens, addresses and hex. Those helpers return views into that text, so it must outlive them. A
// scan is the one job with state: its parser is fed line by line and keeps the current record
// between calls. The builders write names as hex where plain text could upset a configuration
// line.
constexpr std::string_view kAddressTag = " - Address: ";
constexpr std::string_view kQualityTag = "Quality=";
constexpr std::string_view kChannelTag = "(Channel ";
constexpr std::string_view kEssidTag = "ESSID:\"";

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Valid for characters that passed is_hex, since nothing is checked here: 'B' becomes 'b' - 'a' +
// 10 = 11.
int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A decimal number at the start of s (optional sign); false without digits.
bool leading_int(std::string_view s, long &v) {
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    size_t start = i;
    // At most nine digits are taken, so n stays below 1,000,000,000 and fits a 32-bit long. What
    // follows the number is left alone: "70/100" gives 70. Without digits v is not written.
    long n = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && i - start < 9) n = n * 10 + (s[i++] - '0');
    if (i == start) return false;
    v = neg ? -n : n;
    return true;
}

// Calls fn for every line of text.
template <typename Fn>
void each_line(std::string_view text, Fn fn) {
    while (!text.empty()) {
        // Without a further newline nl is npos and substr takes the whole rest, which is the last
        // line. fn returns true to go on and false to stop. A text that ends in a newline yields
        // no empty line after it.
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!fn(line)) return;
        if (nl == std::string_view::npos) return;
        text.remove_prefix(nl + 1);
    }
}

// The token (up to a blank) after a tag in a line; empty when absent.
std::string_view token_after(std::string_view line, std::string_view tag) {
    // The result is also empty when a blank follows the tag directly, so a caller that must tell
    // this from a missing tag has to look for the tag itself.
    size_t p = line.find(tag);
    if (p == std::string_view::npos) return {};
    std::string_view rest = line.substr(p + tag.size());
    size_t end = 0;
    while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
    return rest.substr(0, end);
}

// A dotted IPv4 text of at most 15 characters, copied into a 16-byte field.
bool copy_ipv4(std::string_view s, char out[16]) {
    // 15 characters are the longest dotted form, and one more byte in the cleared field stays zero
    // as the terminator. On failure the field keeps its old content.
    if (s.empty() || s.size() > 15) return false;
    int dots = 0;
    for (char c : s) {
        if (c == '.') ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    if (dots != 3) return false;
    std::memset(out, 0, 16);
    std::memcpy(out, s.data(), s.size());
    return true;
}

std::string hex_of(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: as a signed char, a byte above 0x7F would give a negative index
    // into digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool all_printable(std::string_view s) {
    // Read as unsigned, the bytes of UTF-8 letters lie above 0x7E and fail. An empty text passes,
    // so callers test for that themselves.
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

bool all_hex(std::string_view s) {
    for (char c : s)
        if (!is_hex(c)) return false;
    return true;
}

}  // namespace

// ---- MAC file ---------------------------------------------------------------

bool NetParseMac(std::string_view text, uint8_t mac[6]) {
    // Takes six groups of one or two hex digits, so "0:1a:2:3:4:5" is accepted, and nothing may
    // follow the last group: callers trim first. The bytes are stored as they are read, so after
    // false the first ones may already have changed.
    size_t i = 0;
    for (int k = 0; k < 6; ++k) {
        if (k > 0) {
            if (i >= text.size() || text[i] != ':') return false;
            ++i;
        }
        int v = 0, digits = 0;
        while (i < text.size() && is_hex(text[i]) && digits < 2) {
            v = v * 16 + hex_val(text[i++]);
            ++digits;
        }
        if (digits == 0) return false;
        mac[k] = static_cast<uint8_t>(v);
    }
    return i == text.size();
}

std::string NetMacTextFromFile(std::string_view content) {
    std::string_view t = trim(content);
    if (t.size() != kMacTextLen) return {};
    for (size_t i = 0; i < t.size(); ++i) {
        // Stricter than NetParseMac: colons must stand at positions 2, 5, 8 and so on, with two
        // hex digits between them. The text is returned with its letter case unchanged.
        if (i % 3 == 2 ? t[i] != ':' : !is_hex(t[i])) return {};
    }
    if (t == "00:00:00:00:00:00") return {};
    return std::string(t);
}

std::string NetMacTextFromRandom(const uint8_t rnd[6]) {
    uint8_t m[6];
    std::memcpy(m, rnd, 6);
    // Clears bit 0 and sets bit 1: 0x35 becomes 0x34, then 0x36. With bit 1 set, the result can
    // never be the all-zero address that NetMacTextFromFile refuses.
    m[0] = static_cast<uint8_t>((m[0] & ~0x01) | 0x02);  // unicast, locally administered
    char text[kMacTextLen + 1];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return text;
}

// ---- Scan -------------------------------------------------------------------

int NetQualityPercent(std::string_view text) {
    long a, b;
    if (!leading_int(text, a)) return -1;
    size_t slash = text.find('/');
    if (slash == std::string_view::npos || !leading_int(text.substr(slash + 1), b) || b < 0) return -1;
    // The added 1 keeps a maximum of 0 from dividing by zero. It also lowers the result slightly:
    // "70/100" gives 7000 / 101 = 69, and "100/100" gives 99.
    long q = a * 100 / (b + 1);
    if (q < 0) q = 0;
    if (q > 100) q = 100;
    return static_cast<int>(q);
}

bool NetParseEssid(std::string_view line, std::string &ssid) {
    size_t p = line.find(kEssidTag);
    if (p == std::string_view::npos) return false;
    std::string_view rest = line.substr(p + kEssidTag.size());
    // The last quote on the line closes the name, so quotes inside the name are kept.
    size_t close = rest.rfind('"');
    if (close == std::string_view::npos) return false;
    rest = rest.substr(0, close);
    ssid.clear();
    for (size_t i = 0; i < rest.size() && ssid.size() < WF_SSID_MAX_LEN; ++i) {
        // Four characters such as \xC3 stand for one byte; the step of 3 and the loop's own step
        // pass over them. A backslash that does not begin such a group is kept as it is. The
        // length limit counts decoded bytes, not the characters read.
        if (rest[i] == '\\' && i + 3 < rest.size() && rest[i + 1] == 'x' && is_hex(rest[i + 2]) &&
            is_hex(rest[i + 3])) {
            ssid += static_cast<char>(hex_val(rest[i + 2]) * 16 + hex_val(rest[i + 3]));
            i += 3;
        } else {
            ssid += rest[i];
        }
    }
    return true;
}

// An address line opens a record, and the lines after it fill that record until the next address
// line. True comes back once, on the address line that finds the table full; every later line is
// ignored with false.
bool ScanParser::Line(std::string_view line) {
    if (full) return false;
    size_t p = line.find(kAddressTag);
    if (p != std::string_view::npos) {
        if (count >= WF_SCAN_MAX_AP) {
            full = true;
            return true;
        }
        ApScanRecord &r = table[count++];
        // Cleared first, so a field the tool does not report reads as zero.
        std::memset(&r, 0, sizeof r);
        NetParseMac(trim(line.substr(p + kAddressTag.size())), r.bssid);
        return false;
    }
    // Lines ahead of the first address belong to no record.
    if (count == 0) return false;
    ApScanRecord &r = table[count - 1];
    if ((p = line.find(kQualityTag)) != std::string_view::npos) {
        int q = NetQualityPercent(line.substr(p + kQualityTag.size()));
        // Despite the field's name this is a percentage from 0 to 100, which fits int8_t. An
        // unreadable quality leaves the 0 in place.
        if (q >= 0) r.rssi = static_cast<int8_t>(q);
    } else if ((p = line.find(kChannelTag)) != std::string_view::npos) {
        long ch;
        if (leading_int(line.substr(p + kChannelTag.size()), ch) && ch > 0 && ch < 256)
            r.channel = static_cast<uint8_t>(ch);
    } else {
        std::string ssid;
        if (NetParseEssid(line, ssid)) {
            // The whole field is cleared so that a shorter name leaves no bytes of an earlier one.
            // The length is stored too, because a decoded name may contain a zero byte.
            std::memset(r.ssid, 0, sizeof r.ssid);
            std::memcpy(r.ssid, ssid.data(), ssid.size());
            r.s_len = static_cast<uint8_t>(ssid.size());
        }
    }
    return false;
}

// ---- iwconfig, iwlist channel, lsusb ------------------------------------------

int NetParseWorkMode(std::string_view output) {
    int mode = 0;
    each_line(output, [&](std::string_view line) {
        std::string_view word = token_after(line, "Mode:");
        // The tag is tested rather than the word, because the word is also empty when a blank
        // follows the tag. Such a line still decides the mode, as station.
        if (line.find("Mode:") == std::string_view::npos) return true;
        std::string w(word);
        for (char &c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Words other than master and monitor, such as "managed", count as station. The first line
        // with the tag settles it; without one the result stays 0.
        mode = w == "master" ? WWM_SOFTAP : w == "monitor" ? WWM_SNIFFER : WWM_STATION;
        return false;
    });
    return mode;
}

int NetParseLinkQuality(std::string_view output) {
    size_t p = output.find(kQualityTag);
    if (p == std::string_view::npos) return 0;
    int q = NetQualityPercent(output.substr(p + kQualityTag.size()));
    // Missing or unreadable quality reads as 0, which callers cannot tell from a measured 0.
    return q < 0 ? 0 : q;
}

int NetParseChannel(std::string_view output) {
    size_t p = output.find(" (Channel ");
    if (p == std::string_view::npos) return -1;
    long ch;
    // 10 is the length of the tag with its leading blank, so both must change together. Channel 0
    // is accepted here, unlike in the scan.
    if (!leading_int(output.substr(p + 10), ch) || ch < 0 || ch > 255) return -1;
    return static_cast<int>(ch);
}

bool NetLsusbHasSsv(std::string_view output) { return output.find("8065") != std::string_view::npos; }

// ---- Addresses -----------------------------------------------------------------

bool NetParseIfconfig(std::string_view output, WifiIpInfo *info) {
    bool found = false;
    each_line(output, [&](std::string_view line) {
        // Two output styles are handled: "inet addr:" with "Mask:", and "inet " with "netmask ".
        // The first line with a well-formed address ends the search.
        std::string_view addr = token_after(line, "inet addr:");
        std::string_view mask;
        if (!addr.empty()) {
            mask = token_after(line, "Mask:");
        } else {
            std::string_view t = trim(line);
            // The blank after "inet" keeps "inet6" lines out.
            if (t.substr(0, 5) != "inet ") return true;
            addr = token_after(t, "inet ");
            mask = token_after(t, "netmask ");
        }
        if (!copy_ipv4(addr, info->ip)) return true;
        // copy_ipv4 leaves the field untouched when it fails, so a missing mask has to be cleared
        // here or an old one would remain.
        if (!copy_ipv4(mask, info->mask)) std::memset(info->mask, 0, sizeof info->mask);
        found = true;
        return false;
    });
    return found;
}

bool NetParseHwaddr(std::string_view output, uint8_t mac[6]) {
    bool found = false;
    each_line(output, [&](std::string_view line) {
        std::string_view t = token_after(line, "HWaddr ");
        if (t.empty()) {
            std::string_view l = trim(line);
            if (l.substr(0, 6) == "ether ") t = token_after(l, "ether ");
        }
        // A token that is no MAC address does not end the search; the following lines are still
        // tried.
        if (!t.empty() && NetParseMac(t, mac)) {
            found = true;
            return false;
        }
        return true;
    });
    return found;
}

std::string NetRouteGateway(std::string_view table, std::string_view ifname) {
    std::string gw;
    bool first = true;
    each_line(table, [&](std::string_view line) {
        if (first) {  // the column heading
            first = false;
            return true;
        }
        std::vector<std::string_view> f;
        size_t i = 0;
        while (i < line.size() && f.size() < 8) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            size_t s = i;
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            if (i > s) f.push_back(line.substr(s, i - s));
        }
        // The columns used are interface, destination, gateway and flags; destination 00000000 is
        // the default route. Exactly eight hex digits keep the gateway within 32 bits, so each
        // printed part is at most 255 and the 16-byte text below is large enough.
        if (f.size() < 8 || f[0] != ifname || f[1] != "00000000" || f[2].size() != 8 || !all_hex(f[2])) return true;
        unsigned long flags = std::strtoul(std::string(f[3]).c_str(), nullptr, 16);
        if (!(flags & 0x2)) return true;  // not a gateway route
        // For "0101A8C0" the lowest byte C0 gives 192, then A8 gives 168, then 1 and 1.
        unsigned long g = std::strtoul(std::string(f[2]).c_str(), nullptr, 16);
        char text[16];
        // The table holds the address in the kernel's (little-endian) order.
        std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", g & 0xFF, (g >> 8) & 0xFF, (g >> 16) & 0xFF,
                      (g >> 24) & 0xFF);
        gw = text;
        return false;
    });
    return gw;
}

// ---- Configuration files ----------------------------------------------------------

bool NetWpaPsk(std::string_view ssid, std::string_view passphrase, uint8_t key[32]) {
    // PBKDF2 with HMAC-SHA1, 4096 rounds and the SSID as salt, as WPA defines it. The key
    // therefore holds for this one SSID and must be derived again when the name changes. The
    // rounds make the call slow by design.
    const mbedtls_md_info_t *sha1 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    if (!sha1) return false;
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    const bool ok =
        mbedtls_md_setup(&md, sha1, 1) == 0 &&
        mbedtls_pkcs5_pbkdf2_hmac(&md, reinterpret_cast<const unsigned char *>(passphrase.data()), passphrase.size(),
                                  reinterpret_cast<const unsigned char *>(ssid.data()), ssid.size(), 4096, 32,
                                  key) == 0;
    // Runs after success and failure alike; mbedtls_md_init above makes this valid even if the
    // setup failed.
    mbedtls_md_free(&md);
    return ok;
}

WpaConfResult NetBuildWpaConf(std::string_view ssid, std::string_view password, std::string &out) {
    // Every refusal returns before out is assigned, so the caller's text changes only with
    // WPA_CONF_OK.
    if (ssid.empty() || ssid.size() > WF_SSID_MAX_LEN) return WPA_CONF_BAD_SSID;
    std::string key_lines;
    if (password.empty()) {
        key_lines = "key_mgmt=NONE\n";
    } else {
        // The same rule as every path that takes a pass phrase from the phone.
        if (!wf_sta_passwd_usable(password.data(), password.size())) return WPA_CONF_BAD_PASSWORD;
        // 64 hex digits are the key itself. A pass phrase goes quoted,
        // unless it holds a quote or a '#': wpa_supplicant pairs the quotes
        // of a line and cuts it at a '#' outside a pair, so such a phrase
        // would come back cut short (or the block not parse). Its key, as
        // wpa_supplicant would derive it from phrase and SSID, goes instead.
        std::string psk;
        if (password.size() == 64 && all_hex(password)) {
            // Without quotes wpa_supplicant reads the value as the raw key; with quotes it would
            // take it as a pass phrase.
            psk = std::string(password);
        } else if (password.find_first_of("\"#") == std::string_view::npos) {
            psk = "\"" + std::string(password) + "\"";
        } else {
            uint8_t key[32];
            // A failed derivation is also reported as a bad password.
            if (!NetWpaPsk(ssid, password, key)) return WPA_CONF_BAD_PASSWORD;
            psk = hex_of(std::string_view(reinterpret_cast<const char *>(key), sizeof key));
        }
        key_lines = "key_mgmt=WPA-PSK\nproto=RSN WPA WPA2\npairwise=TKIP CCMP\ngroup=TKIP CCMP\npsk=" + psk + "\n";
    }
    // An unquoted ssid is read as hex, so quotes, line breaks and non-ASCII bytes in a name cannot
    // disturb the file: "cafe" becomes 63616665.
    const std::string ssid_line = "ssid=" + hex_of(ssid) + "\n";
    auto block = [&](const char *freqs, int priority) {
        return "network={\n" + ssid_line + key_lines + "freq_list=" + freqs + "\npriority=" +
               std::to_string(priority) + "\n}\n\n";
    };
    out = "ctrl_interface=/tmp/wpa_supplicant\ncountry=EU\nupdate_config=1\n";
    // The same network is listed twice, once for each band. wpa_supplicant prefers the higher
    // priority, so the 5 GHz block with 6 wins over the 2.4 GHz block with 5 when both are in
    // range.
    out += block("2412 2417 2422 2427 2432 2437 2442 2447 2452 2457 2462 2467 2472", 5);
    out += block("5745 5765 5785 5805 5825 5320 5300 5280 5260 5240 5220 5200 5180", 6);
    return WPA_CONF_OK;
}

std::string NetBuildHostapdConf(std::string_view ap_name) {
    std::string name(ap_name.substr(0, WF_SSID_MAX_LEN));
    // A line break in a plain name would start a new setting, so a name with such bytes goes as
    // hex through ssid2. The cut above counts bytes and may split a UTF-8 letter; hex still
    // carries the remainder.
    std::string ssid_line = all_printable(name) && !name.empty() ? "ssid=" + name : "ssid2=" + hex_of(name);
    return "ctrl_interface=/dev/hostapd\ninterface=wlan0\n" + ssid_line +
           "\nchannel=1\nmacaddr_acl=0\nauth_algs=1\nignore_broadcast_ssid=0\nhw_mode=g\n";
}

std::string NetBuildUdhcpdConf() {
    // The pool starts at .20 and so leaves out .1, which clients are told is their router; a
    // changed range must stay clear of it and inside the subnet. The lease of 864000 seconds is
    // ten days.
    return "start           192.168.1.20\n"
           "end             192.168.1.254\n"
           "interface        wlan0\n"
           "opt \tdns \t192.168.1.1\n"
           "option\tsubnet\t255.255.255.0\n"
           "opt \trouter\t192.168.1.1\n"
           "opt \twins\t192.168.1.1\n"
           "option\tdns \t9.9.9.9\n"
           "option\tdomain\tlocal\n"
           "option\tlease\t864000\n";
}
