// The network tools' output parsers and the daemons' configuration files,
// on text fixtures in both the busybox and the net-tools forms.
#include "app_net_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs the network text functions on strings written in the tests, so no tool, interface or daemon
// is needed, and compares the results with tables of expected values. The scan tests mostly build
// their input from this helper, whose caller supplies the quotes around the ESSID and the whole
// quality fraction, and pass it through parse_scan to a ScanParser line by line. The configuration
// tests compare generated texts, then put line breaks, quotes and other awkward bytes in names and
// pass phrases. The last test runs only on request and writes such configurations to files, with
// their inputs in hex, for the daemons to judge.
std::string cell(int n, const std::string &bssid, int channel, const std::string &quality, const std::string &essid) {
    char head[64];
    std::snprintf(head, sizeof head, "          Cell %02d - Address: ", n);
    return head + bssid + "\n                    Channel:" + std::to_string(channel) +
           "\n                    Frequency:2.437 GHz (Channel " + std::to_string(channel) +
           ")\n                    Quality=" + quality + "  Signal level=-41 dBm  \n" +
           "                    Encryption key:on\n                    ESSID:" + essid +
           "\n                    Mode:Master\n";
}

// Splits the text at newlines and hands each piece to one parser, which fills the vector's storage
// through a raw pointer. The table is therefore made at its full WF_SCAN_MAX_AP size first and cut
// to the parser's count at the end; growing it in between could leave the parser with a stale
// pointer. full, which may be null, receives whether any Line call returned true.
std::vector<ApScanRecord> parse_scan(const std::string &out, bool *full = nullptr) {
    std::vector<ApScanRecord> table(WF_SCAN_MAX_AP);
    ScanParser p(table.data());
    bool any_full = false;
    size_t i = 0;
    // With <=, the position just past a final newline still gets a turn, so text ending in a
    // newline gives one more, empty line. A last line without a newline ends at the text's size,
    // and i = j + 1 then leaves the loop.
    while (i <= out.size()) {
        size_t j = out.find('\n', i);
        if (j == std::string::npos) j = out.size();
        // The |= calls Line even when any_full is already true. A short-circuiting || would stop
        // feeding the parser after the first true.
        any_full |= p.Line(std::string_view(out).substr(i, j - i));
        i = j + 1;
    }
    if (full) *full = any_full;
    table.resize(p.count);
    return table;
}

// Cell n carries n in the last byte of its address and in its name, so finding net20 in record 19
// shows that the first twenty cells are kept in order and later ones do not overwrite them.
TEST(NetScanParse, TwentyFiveAccessPointsKeepTwenty) {
    std::string out = "wlan0     Scan completed :\n";
    for (int n = 1; n <= 25; ++n) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "22:4B:00:00:10:%02X", n);
        out += cell(n, mac, n % 13 + 1, "50/100", "\"net" + std::to_string(n) + "\"");
    }
    bool full = false;
    auto t = parse_scan(out, &full);
    ASSERT_EQ(t.size(), 20u);
    EXPECT_TRUE(full);
    EXPECT_STREQ(t[19].ssid, "net20");
    // The text holds 14 here, because %02X prints 20 in hexadecimal; the byte must come back as
    // 20.
    EXPECT_EQ(t[19].bssid[5], 20);
    // Cell 1 was given channel 1 % 13 + 1 = 2.
    EXPECT_EQ(t[0].channel, 2);
}

TEST(NetScanParse, RecordFields) {
    struct Case {
        const char *name;
        // The field as it stands in the tool's output, outer quotes included; want_ssid holds the
        // bytes expected after decoding.
        std::string essid_field;
        std::string want_ssid;
        std::string quality;
        int want_rssi;
    };
    // A name runs to the last quote, so quotes inside it survive. The escapes \x00 and \x22 become
    // single bytes, while the backslash in c:\path stays. The signal value is not the plain
    // percentage: 35/70 must give 49 and 70/70 must give 98. A fraction above one stops at 100,
    // and one that is not numeric or has a negative divisor gives 0.
    const std::vector<Case> cases = {
        {"space", "\"Neighbour Guest\"", "Neighbour Guest", "70/100", 69},
        {"quote inside", "\"say \"hi\" now\"", "say \"hi\" now", "35/70", 49},
        {"hex escape", "\"a\\x00b\\x22\"", std::string("a\0b\"", 4), "0/100", 0},
        {"backslash kept", "\"c:\\path\"", "c:\\path", "100/100", 99},
        {"33 bytes cut to 32", "\"" + std::string(33, 'x') + "\"", std::string(32, 'x'), "70/70", 98},
        {"quality above range", "\"q\"", "q", "90/50", 100},
        {"bad quality", "\"q\"", "q", "x/y", 0},
        {"empty", "\"\"", "", "1/-1", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The address mixes letter cases and has one-digit bytes, so 1:2:3 must be read as
        // 01:02:03.
        auto t = parse_scan(cell(1, "aa:BB:0c:1:2:3", 11, c.quality, c.essid_field));
        ASSERT_EQ(t.size(), 1u);
        // Built from s_len because a decoded name may hold a zero byte: as a C string, the hex
        // escape row would end after its first character. The terminator is checked separately
        // below, and the 32-byte name needs it at index 32.
        EXPECT_EQ(std::string(t[0].ssid, t[0].s_len), c.want_ssid);
        EXPECT_EQ(t[0].s_len, c.want_ssid.size());
        EXPECT_EQ(t[0].ssid[t[0].s_len], '\0');
        EXPECT_EQ(t[0].rssi, c.want_rssi);
        EXPECT_EQ(t[0].channel, 11);
        const uint8_t bssid[6] = {0xAA, 0xBB, 0x0C, 1, 2, 3};
        EXPECT_EQ(std::memcmp(t[0].bssid, bssid, 6), 0);
    }
}

// Quality, name and channel are all present, but without a Cell header there is no record for them
// to go into, so the count must stay 0.
TEST(NetScanParse, LinesBeforeTheFirstCellAreIgnored) {
    auto t = parse_scan("wlan0 Quality=5/10 ESSID:\"x\" (Channel 3)\n");
    EXPECT_TRUE(t.empty());
}

TEST(NetIwconfigParse, ModeQualityChannel) {
    struct Case {
        const char *out;
        int mode;
        int quality;
    };
    // Monitor is recognised in either letter case; Managed, Ad-Hoc and Auto all count as station
    // mode, and text without a mode gives 0. The quality uses the same scale as the scan, 70/100
    // giving 69, and is 0 when the text has none.
    const Case cases[] = {
        {"wlan0  ESSID:\"x\"\n          Mode:Master  Frequency:2.412 GHz\n", WWM_SOFTAP, 0},
        {"          Mode:monitor  Frequency:2.412 GHz\n", WWM_SNIFFER, 0},
        {"          Mode:MONITOR\n", WWM_SNIFFER, 0},
        {"          Mode:Managed  Access Point: Not-Associated\n          Link Quality=70/100  Signal\n",
         WWM_STATION, 69},
        {"          Mode:Ad-Hoc\n", WWM_STATION, 0},
        {"          Mode:Auto  Link Quality=35/70\n", WWM_STATION, 49},
        {"no such device\n", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(NetParseWorkMode(c.out), c.mode);
        EXPECT_EQ(NetParseLinkQuality(c.out), c.quality);
    }
    // The channel table's lines also have a number after the word Channel. Only the current
    // frequency's line counts, so the answer is 6 and not 1, and the table line alone gives -1.
    EXPECT_EQ(NetParseChannel("          Channel 01 : 2.412 GHz\n          Current Frequency:2.437 GHz (Channel 6)\n"), 6);
    EXPECT_EQ(NetParseChannel("          Channel 01 : 2.412 GHz\n"), -1);
}

TEST(NetLsusbParse, ModuleChoice) {
    EXPECT_TRUE(NetLsusbHasSsv("Bus 001 Device 002: ID 8065:6000 SSV\n"));
    EXPECT_FALSE(NetLsusbHasSsv("Bus 001 Device 002: ID 0bda:f179 USB Wi-Fi adapter\n"));
    // An empty listing means no SSV module, the same answer as for another adapter.
    EXPECT_FALSE(NetLsusbHasSsv(""));
}

TEST(NetIfconfigParse, BothForms) {
    struct Case {
        const char *name;
        const char *out;
        bool found;
        const char *ip;
        const char *mask;
    };
    // The two forms label the values differently: addr: and Mask: in one, inet and netmask in the
    // other. An inet6 line must not pass for an inet one. The overlong address has 19 characters
    // where a dotted IPv4 address has at most 15; it fails the whole parse, and the valid mask
    // beside it is not stored either.
    const Case cases[] = {
        {"busybox",
         "eth0      Link encap:Ethernet  HWaddr 02:00:00:4B:00:01  \n"
         "          inet addr:192.168.0.100  Bcast:192.168.0.255  Mask:255.255.255.0\n"
         "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n",
         true, "192.168.0.100", "255.255.255.0"},
        {"net-tools",
         "wlan0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
         "        inet 10.1.2.3  netmask 255.255.0.0  broadcast 10.1.255.255\n"
         "        inet6 fe80::1  prefixlen 64  scopeid 0x20<link>\n"
         "        ether 02:00:00:4b:00:02  txqueuelen 1000  (Ethernet)\n",
         true, "10.1.2.3", "255.255.0.0"},
        {"no address", "eth0      Link encap:Ethernet  HWaddr 02:00:00:4B:00:01  \n", false, "", ""},
        {"inet6 only", "        inet6 fe80::1  prefixlen 64\n", false, "", ""},
        {"overlong address", "          inet addr:1234.1234.1234.1234  Mask:255.0.0.0\n", false, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WifiIpInfo info;
        // Zeroing first lets the rows without an address check that the fields stay empty. It also
        // shows that gw is left alone in each row, since this output carries no gateway.
        std::memset(&info, 0, sizeof info);
        EXPECT_EQ(NetParseIfconfig(c.out, &info), c.found);
        EXPECT_STREQ(info.ip, c.ip);
        EXPECT_STREQ(info.mask, c.mask);
        EXPECT_STREQ(info.gw, "");
    }
    uint8_t mac[6] = {};
    // The first two rows serve again for the hardware address, which follows HWaddr in one form
    // and ether in the other.
    ASSERT_TRUE(NetParseHwaddr(cases[0].out, mac));
    EXPECT_EQ(mac[5], 0x01);
    ASSERT_TRUE(NetParseHwaddr(cases[1].out, mac));
    EXPECT_EQ(mac[5], 0x02);
    EXPECT_FALSE(NetParseHwaddr("HWaddr zz:00\n", mac));
}

TEST(NetRouteParse, DefaultGatewayOfTheInterface) {
    // Addresses in this table are hexadecimal words with the lowest byte first: 0100A8C0 read from
    // its end is C0 A8 00 01, or 192.168.0.1. The first eth0 row has a nonzero destination, a
    // subnet route, and must be passed over for the later one whose destination is all zeros.
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "wlan0\t00000000\t010AA8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    EXPECT_EQ(NetRouteGateway(table, "eth0"), "192.168.0.1");
    EXPECT_EQ(NetRouteGateway(table, "wlan0"), "192.168.10.1");
    // An interface without a default route gives an empty string, as does a table with nothing but
    // its header.
    EXPECT_EQ(NetRouteGateway(table, "usb0"), "");
    EXPECT_EQ(NetRouteGateway("Iface\n", "eth0"), "");
    // A default route without the gateway flag names no gateway.
    EXPECT_EQ(NetRouteGateway("h\neth0\t00000000\t0100A8C0\t0001\t0\t0\t0\t00000000\n", "eth0"), "");
}

TEST(NetMacFile, Table) {
    struct Case {
        const char *name;
        std::string content;
        std::string want;  // empty: made again
    };
    // The stored text is taken only when it is a complete address of two-digit pairs, with a line
    // end allowed and dropped. Text after the address rejects the whole content instead of being
    // cut off, and an address of all zeros counts as none.
    const std::vector<Case> cases = {
        {"valid", "02:11:22:33:44:55", "02:11:22:33:44:55"},
        {"valid with line end", "02:11:22:33:44:55\n", "02:11:22:33:44:55"},
        {"zeros", "00:00:00:00:00:00", ""},
        {"zeros and newline", "00:00:00:00:00:00\n", ""},
        {"garbage", "hello", ""},
        {"injection", "02:11:22:33:44:55;reboot", ""},
        {"short pairs", "2:11:22:33:44:55", ""},
        {"empty", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NetMacTextFromFile(c.content), c.want);
    }
    // The first byte is adjusted so that the address is a valid locally administered unicast one:
    // bit 0 is cleared and bit 1 set. Thus FF becomes FE and 01 becomes 02, while the other five
    // bytes are kept.
    const uint8_t rnd[6] = {0xFF, 0x01, 0xAB, 0x00, 0x3F, 0xA0};
    EXPECT_EQ(NetMacTextFromRandom(rnd), "FE:01:AB:00:3F:A0");
    const uint8_t rnd2[6] = {0x01, 0, 0, 0, 0, 0};
    EXPECT_EQ(NetMacTextFromRandom(rnd2), "02:00:00:00:00:00");
}

TEST(NetWpaConf, Golden) {
    std::string out;
    ASSERT_EQ(NetBuildWpaConf("KovaTestNet", "secret123", out), WPA_CONF_OK);
    // Both network blocks share these lines. The SSID is written as the hex of its bytes, 4b6f7661
    // being "Kova", so no character in it can end the line or a quoted string.
    const std::string block_keys =
        "ssid=4b6f7661546573744e6574\nkey_mgmt=WPA-PSK\nproto=RSN WPA WPA2\npairwise=TKIP CCMP\n"
        "group=TKIP CCMP\npsk=\"secret123\"\n";
    // The same network is written twice, once for the 2.4 GHz frequencies and once for the 5 GHz
    // ones. wpa_supplicant prefers the higher priority, so the 5 GHz block with 6 wins over the
    // other with 5.
    EXPECT_EQ(out, "ctrl_interface=/tmp/wpa_supplicant\ncountry=EU\nupdate_config=1\n"
                   "network={\n" + block_keys +
                   "freq_list=2412 2417 2422 2427 2432 2437 2442 2447 2452 2457 2462 2467 2472\npriority=5\n}\n\n"
                   "network={\n" + block_keys +
                   "freq_list=5745 5765 5785 5805 5825 5320 5300 5280 5260 5240 5220 5200 5180\npriority=6\n}\n\n");
}

TEST(NetWpaConf, InjectionAndKeyKinds) {
    struct Case {
        const char *name;
        std::string ssid;
        std::string pass;
        WpaConfResult want;
        std::string must_have;
    };
    const std::string hex64(64, 'a');
    // A phrase of 8 to 63 printable ASCII characters is written in quotes, unless it holds a quote
    // or a #, in which case the derived key is written as bare hex. Backslashes stay as they are
    // inside the quotes. Exactly 64 characters are accepted only as hex digits and go out unquoted
    // as the key itself. An empty phrase means an open network, where freq_list directly follows
    // key_mgmt=NONE. An SSID must have 1 to 32 bytes.
    const std::vector<Case> cases = {
        {"quote in ssid", "a\"b", "password1", WPA_CONF_OK, "ssid=612262\n"},
        {"newline in ssid", "a\nkey_mgmt=NONE", "password1", WPA_CONF_OK, "ssid=610a6b65795f6d676d743d4e4f4e45\n"},
        // wpa_passphrase's keys for these phrases on these networks.
        {"quote in pass phrase", "net", "pa\"ss\"word", WPA_CONF_OK,
         "psk=a13f6dbdaa868b4ac61920c732b0e2526d22bd41fe299907608b9445e88a9745\n"},
        {"quote then #", "net", "ab\"cd#efgh", WPA_CONF_OK,
         "psk=a6c1209feea47007242ab894a526a8db862e44c325508b8c2a7adcc0bddadb81\n"},
        {"# alone", "IEEE", "pass#word", WPA_CONF_OK, "psk=2c775018f762affc4c45ca2489a0aa408be8c77cc8f7839f9eff53303ce9b162\n"},
        {"backslash and spaces", "net", " a\\b c\\ ", WPA_CONF_OK, "psk=\" a\\b c\\ \"\n"},
        {"newline in pass phrase", "net", "password\nkey_mgmt=NONE", WPA_CONF_BAD_PASSWORD, ""},
        {"open network", "net", "", WPA_CONF_OK, "key_mgmt=NONE\nfreq_list"},
        {"64 hex digits", "net", hex64, WPA_CONF_OK, "psk=" + hex64 + "\n"},
        {"64 other characters", "net", std::string(64, 'z'), WPA_CONF_BAD_PASSWORD, ""},
        {"7 characters", "net", "1234567", WPA_CONF_BAD_PASSWORD, ""},
        {"65 characters", "net", std::string(65, 'a'), WPA_CONF_BAD_PASSWORD, ""},
        {"a tab", "net", "pass\tword", WPA_CONF_BAD_PASSWORD, ""},
        {"a DEL", "net", "pass\x7fword", WPA_CONF_BAD_PASSWORD, ""},
        {"characters outside ASCII", "net", "p\xc3\xa4sswort1", WPA_CONF_BAD_PASSWORD, ""},
        {"63 characters", "net", std::string(63, 'p'), WPA_CONF_OK, "psk=\""},
        {"empty ssid", "", "password1", WPA_CONF_BAD_SSID, ""},
        {"33-byte ssid", std::string(33, 's'), "password1", WPA_CONF_BAD_SSID, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A marker value, to show that a rejected SSID or phrase leaves the caller's string as it
        // was.
        std::string out = "untouched";
        EXPECT_EQ(NetBuildWpaConf(c.ssid, c.pass, out), c.want);
        if (c.want != WPA_CONF_OK) {
            EXPECT_EQ(out, "untouched");
            continue;
        }
        EXPECT_NE(out.find(c.must_have), std::string::npos) << out;
        // Every line is one of the layout's keys: nothing was injected.
        size_t i = 0, networks = 0;
        // Each line of the text must end in a newline, the last one included, for i = j + 1 to
        // move past the end and finish the loop.
        while (i < out.size()) {
            size_t j = out.find('\n', i);
            std::string line = out.substr(i, j - i);
            i = j + 1;
            if (line == "network={") ++networks;
            bool known = line.empty() || line == "}" || line == "network={";
            for (const char *k : {"ctrl_interface=", "country=", "update_config=", "ssid=", "key_mgmt=", "proto=",
                                  "pairwise=", "group=", "psk=", "freq_list=", "priority="})
                known |= line.rfind(k, 0) == 0;
            EXPECT_TRUE(known) << line;
        }
        EXPECT_EQ(networks, 2u);
        if (c.pass.empty()) {
            // An open network must have no key line in either block.
            EXPECT_EQ(out.find("psk="), std::string::npos);
        }
    }
}

// The key wpa_supplicant derives from a pass phrase: IEEE 802.11i's own
// test vectors.
TEST(NetWpaConf, KeyOfPassPhrase) {
    struct Vector {
        std::string ssid, phrase;
        const char *key;
    };
    const std::vector<Vector> vectors = {
        {"IEEE", "password", "f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91"},
        {"ThisIsASSID", "ThisIsAPassword", "0dc6e368c20ad8b091d39484626366da2481302443ee8419b473201c1b64a0b6"},
        {std::string(32, 'Z'), std::string(32, 'a'), "becb93866bb8c3832cb777c2f559807c8c59afcb6eae734885001300a981cc62"},
    };
    for (const Vector &v : vectors) {
        // The SSID takes part in the derivation, so a key holds for one pair of name and phrase
        // only. The last vector uses the longest SSID, 32 bytes.
        uint8_t key[32];
        ASSERT_TRUE(NetWpaPsk(v.ssid, v.phrase, key)) << v.ssid;
        char hex[65];
        // Each call writes two digits and a terminator, and the next call overwrites that
        // terminator. The last one lands at index 64, which is why hex has 65 places.
        for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", key[i]);
        EXPECT_STREQ(hex, v.key) << v.ssid;
    }
}

TEST(NetHostapdConf, GoldenAndInjection) {
    EXPECT_EQ(NetBuildHostapdConf("Velmorise-3FA0"),
              "ctrl_interface=/dev/hostapd\ninterface=wlan0\nssid=Velmorise-3FA0\nchannel=1\nmacaddr_acl=0\n"
              "auth_algs=1\nignore_broadcast_ssid=0\nhw_mode=g\n");
    std::string injected = NetBuildHostapdConf("ap\nwpa=2");
    // An SSID with a line break moves from ssid= to ssid2=, which takes hex. The break is the 0a
    // in 61700a7770613d32, so wpa=2 never starts a line of its own.
    EXPECT_NE(injected.find("ssid2=61700a7770613d32\n"), std::string::npos);
    EXPECT_EQ(injected.find("\nwpa=2"), std::string::npos);
    EXPECT_NE(NetBuildUdhcpdConf().find("interface        wlan0\n"), std::string::npos);
}

}  // namespace

namespace {

// The loop variable is unsigned so that bytes from 0x80 up print as two digits. A negative char
// would be widened to an int such as ffffffc3, and the three-byte buffer would keep only its first
// ff.
std::string hex_text(const std::string &bytes) {
    std::string out;
    char b[3];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// Writes the files the daemons' own parsers check (wifi_conf_netns_test.py
// runs wpa_supplicant and hostapd on them in a network namespace). Skipped
// unless that test asks for the files.
TEST(NetConfFiles, WriteForTheDaemons) {
    const char *dir = std::getenv("KOVA_NET_CONF_OUT");
    // An empty value skips the test too, since the file names would otherwise start at the root
    // directory.
    if (!dir || !*dir) GTEST_SKIP() << "KOVA_NET_CONF_OUT not set";
    struct Wpa {
        const char *file;
        std::string ssid;
        std::string pass;
    };
    const std::vector<Wpa> wpa = {
        {"wpa_normal.conf", "KovaTestNet", "secret123"},
        {"wpa_quote_ssid.conf", "my \"home\"", "secret123"},
        {"wpa_newline_ssid.conf", "a\"\nkey_mgmt=NONE\n#", "secret123"},
        {"wpa_quote_pass.conf", "net", "pa\"ss\"\\word"},
        {"wpa_open.conf", "Cafe Free", ""},
        {"wpa_hexkey.conf", "net", std::string(64, 'f')},
    };
    // A failed ASSERT in here returns from the lambda only: the test is marked as failed but goes
    // on with the next file. The directory has to exist already.
    auto write = [&](const std::string &name, const std::string &text) {
        FILE *f = std::fopen((std::string(dir) + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr) << name;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    };
    for (const Wpa &w : wpa) {
        std::string out;
        ASSERT_EQ(NetBuildWpaConf(w.ssid, w.pass, out), WPA_CONF_OK) << w.file;
        write(w.file, out);
    }
    // Pass phrases on networks, each file listed with the SSID's and the
    // phrase's bytes in hex: wpa_supplicant's key from each file must be
    // wpa_passphrase's for the pair.
    const std::vector<std::pair<std::string, std::string>> keyed = {
        {"IEEE", "password"},
        {"ThisIsASSID", "ThisIsAPassword"},
        {std::string(32, 'Z'), std::string(32, 'a')},
        {"net", "ab\"cd#efgh"},
        {"net", "#leading hash"},
        {"my \"home\" #1", "pa\"ss\"\\word"},
        {"Caf\xc3\xa9 \xe2\x98\x95", "\"quoted whole\""},
        {"a\\b\"c#d", " spaces at both ends "},
        {"net", "x\"#\"#\"#\"#"},
        {"net", std::string(63, '#')},
    };
    std::string list;
    for (size_t i = 0; i < keyed.size(); ++i) {
        std::string out;
        ASSERT_EQ(NetBuildWpaConf(keyed[i].first, keyed[i].second, out), WPA_CONF_OK) << i;
        const std::string name = "psk_" + std::to_string(i) + ".conf";
        write(name, out);
        // Hex keeps the list easy to split: names and phrases here contain spaces, quotes and #,
        // which would otherwise blur the three fields of a line.
        list += name + " " + hex_text(keyed[i].first) + " " + hex_text(keyed[i].second) + "\n";
    }
    write("psk_list.txt", list);
    // Every printable character at every place of a phrase of 8 and of 63
    // characters (phrase k holds character k + i at place i, and in a second
    // round k + 7i, so each character meets many neighbours), on a 32-byte
    // SSID with quotes and on one in UTF-8; every network block in one file,
    // listed in the same order.
    std::string printable;
    // The range is the 95 printable ASCII characters, the ones the builder accepts in a phrase.
    for (char c = 0x20; c <= 0x7E; ++c) printable += c;
    const size_t n = printable.size();
    std::vector<std::pair<std::string, std::string>> bulk = {
        {"net", "        "},  // spaces only
        {"net", "\\\\\\\\\\\\\\\\"},  // eight backslashes
        {"net", "endswith\\\""},
        {"net", "$(reboot)`reboot`;$HOME"},
        {"\"\"\"", "\"ab\"cd\"ef\""},
        {"#", "# not a comment"},
    };
    const std::string ssids[] = {"\"q\" 32 bytes of SSID, \"quoted\" #", "Caf\xc3\xa9 \xe2\x98\x95 \"#\\"};
    // Guards the literal against edits: at 33 bytes the builder would refuse the SSID, and below
    // 32 the longest case would no longer be covered.
    ASSERT_EQ(32u, ssids[0].size());
    for (size_t len : {size_t(8), size_t(63)})
        for (size_t step : {size_t(1), size_t(7)})
            for (size_t k = 0; k < n; ++k) {
                std::string phrase;
                // For a fixed place i, k runs through all 95 starts, so each character appears
                // there once per round. With step 7 and k = 0, place 14 takes index 98 % 95 = 3,
                // which is #.
                for (size_t i = 0; i < len; ++i) phrase += printable[(k + step * i) % n];
                // One length is even and the other odd, so a given k and step meet one SSID at
                // length 8 and the other at length 63.
                bulk.push_back({ssids[(k + len) % 2], phrase});
            }
    std::string all, bulk_list;
    for (size_t i = 0; i < bulk.size(); ++i) {
        std::string out;
        ASSERT_EQ(NetBuildWpaConf(bulk[i].first, bulk[i].second, out), WPA_CONF_OK) << i;
        // The network blocks only: the lines before them once.
        const size_t blocks = out.find("network={");
        ASSERT_NE(std::string::npos, blocks);
        // The first text is kept whole for its global lines, which belong in the file once; later
        // ones start at their first network block. Each pair adds two blocks in a row but one line
        // to the list, so a reader has to take the blocks in twos.
        all += i == 0 ? out : out.substr(blocks);
        bulk_list += hex_text(bulk[i].first) + " " + hex_text(bulk[i].second) + "\n";
    }
    write("psk_bulk.conf", all);
    write("psk_bulk.txt", bulk_list);
    write("hostapd_none.conf", NetBuildHostapdConf("Velmorise-3FA0"));
    // The name tries to add two settings of its own; hostapd's parser should see them as part of
    // the SSID.
    write("hostapd_injected.conf", NetBuildHostapdConf("ap\nwpa=2\nwpa_passphrase=x"));
}

}  // namespace
