/*
 * The texts of network bring-up, apart from any I/O: what the Wi-Fi and
 * network tools print (iwlist, iwconfig, ifconfig, lsusb, the kernel's
 * routing table) is parsed into records, and the configuration files the
 * daemons read (wpa_supplicant, hostapd, udhcpd) and the MAC file are built
 * from records. SSIDs and pass phrases come from the phone or the air, so
 * nothing here writes them raw into a line that a daemon parses.
 */
#ifndef APP_NET_TEXT_H
#define APP_NET_TEXT_H

#include "wf_basic_intf.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/* ---- MAC file ---------------------------------------------------------- */

/* "%02X:%02X:%02X:%02X:%02X:%02X" is 17 characters. */
constexpr size_t kMacTextLen = 17;

/* The MAC text of a mac.conf content, trimmed of blanks and line ends, when
 * it is six hexadecimal pairs separated by colons and not all zero; else an
 * empty text (the file is to be made again). */
std::string NetMacTextFromFile(std::string_view content);
/* A unicast, locally administered address from six random bytes, as
 * upper-case text. */
std::string NetMacTextFromRandom(const uint8_t rnd[6]);
/* Parses "xx:xx:xx:xx:xx:xx" (one or two hex digits each); false otherwise. */
bool NetParseMac(std::string_view text, uint8_t mac[6]);

/* ---- Scan ------------------------------------------------------------- */

/* Parser of "iwlist wlan0 scan", fed line by line. The table holds at most
 * WF_SCAN_MAX_AP records; a further " - Address: " line sets `full` and the
 * rest is ignored (the caller still reads the output to its end). */
struct ScanParser {
    ApScanRecord *table;
    uint32_t count = 0;
    bool full = false;
    explicit ScanParser(ApScanRecord *t) : table(t) {}
    /* One output line; true when this line found the table full. */
    bool Line(std::string_view line);
};

/* Signal in percent from "a/b": a x 100 / (b + 1), limited to 0..100; -1
 * when the text is not a/b with b >= 0. */
int NetQualityPercent(std::string_view text);
/* The SSID between the quotes after ESSID:" (the closing quote is the
 * line's last one); \xHH escapes as iwlist prints them become bytes. At most
 * 32 bytes. False when the line holds no quoted SSID. */
bool NetParseEssid(std::string_view line, std::string &ssid);

/* ---- iwconfig, iwlist channel, lsusb ---------------------------------- */

/* Work mode from the word after "Mode:": "Master" 3, "Monitor" 1 (any
 * case), anything else 2. 0 when no line holds "Mode:". */
int NetParseWorkMode(std::string_view output);
/* The a/b after "Quality=" as percent; 0 when absent. */
int NetParseLinkQuality(std::string_view output);
/* The number after " (Channel "; -1 when absent. */
int NetParseChannel(std::string_view output);
/* True when a line of lsusb's output names the 8065 module. */
bool NetLsusbHasSsv(std::string_view output);

/* ---- Addresses -------------------------------------------------------- */

/* Address and mask of an ifconfig output, in either form: busybox's
 * "inet addr:A  Bcast:B  Mask:M" or net-tools' "inet A  netmask M
 * broadcast B". The gateway is left empty. False when no address line. */
bool NetParseIfconfig(std::string_view output, WifiIpInfo *info);
/* The hardware address after "HWaddr " (busybox) or "ether " (net-tools). */
bool NetParseHwaddr(std::string_view output, uint8_t mac[6]);
/* The default gateway of an interface from the kernel's routing table text
 * ("/proc/net/route"): dotted text, or empty. */
std::string NetRouteGateway(std::string_view route_table, std::string_view ifname);

/* ---- Configuration files ---------------------------------------------- */

enum WpaConfResult { WPA_CONF_OK = 0, WPA_CONF_BAD_SSID = -1, WPA_CONF_BAD_PASSWORD = -2 };

/* The WPA key of a pass phrase on a network: PBKDF2-HMAC-SHA1 of the
 * phrase, salted with the SSID's bytes, 4096 rounds, 32 bytes. False when
 * it cannot be computed. */
bool NetWpaPsk(std::string_view ssid, std::string_view passphrase, uint8_t key[32]);
/* "/etc/wpa.conf" for one network: the SSID as hex (1..32 bytes); a pass
 * phrase of 8..63 printable characters quoted, or, when it holds a '"' or a
 * '#' (which wpa_supplicant would not read back whole), its key from
 * NetWpaPsk as 64 hex digits; 64 hex digits as the key itself; none for an
 * open network (key_mgmt=NONE); two network blocks (2.4 GHz priority 5,
 * 5 GHz priority 6). */
WpaConfResult NetBuildWpaConf(std::string_view ssid, std::string_view password, std::string &out);
/* "/etc/hostapd_none.conf": an open access point; a name with characters
 * that are not printable ASCII is written as ssid2=<hex>. */
std::string NetBuildHostapdConf(std::string_view ap_name);
/* "/etc/udhcpd.conf": addresses 192.168.1.20-254 on wlan0. */
std::string NetBuildUdhcpdConf();

#endif /* APP_NET_TEXT_H */
