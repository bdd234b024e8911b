// The phone's side of radio provisioning, written from the three length and
// address codings (no decoder code is shared: CRCs and the password cipher
// are computed here), and 802.11 frames as a monitor-mode radio hears them.
#ifndef KOVA_TEST_WIFI_CFG_AIR_H
#define KOVA_TEST_WIFI_CFG_AIR_H

#include <mbedtls/aes.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace wifi_air {

// CRC-8 Dallas/Maxim: reflected polynomial 0x8C, initial 0.
inline uint8_t crc8(const std::vector<uint8_t> &d) {
    uint8_t c = 0;
    for (uint8_t b : d) {
        c ^= b;
        // Works from the low bit up, as the polynomial is reflected. The single byte 1 passes
        // through 8C, 46, 23, 9D, C2, 61 and BC to end at 5E.
        for (int i = 0; i < 8; ++i) c = (c & 1) ? static_cast<uint8_t>((c >> 1) ^ 0x8C) : static_cast<uint8_t>(c >> 1);
    }
    return c;
}
inline uint8_t crc8(const std::string &s) { return crc8(std::vector<uint8_t>(s.begin(), s.end())); }

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, initial and final inversion).
inline uint32_t crc32(const std::vector<uint8_t> &d) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : d) {
        c ^= b;
        for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    // With the final inversion, empty input gives 0.
    return ~c;
}

inline std::vector<uint8_t> bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// ---- AirKiss: values the phone sends as frame length minus its base -------

struct AirKissPhone {
    std::string ssid, pass;
    uint8_t random = 0x5A;

    // The order is password, random byte, SSID. The prefix field gives the password length, which
    // marks where the random byte sits.
    std::vector<uint8_t> data() const {
        std::vector<uint8_t> d = bytes(pass);
        d.push_back(random);
        for (char c : ssid) d.push_back(static_cast<uint8_t>(c));
        return d;
    }
    static std::vector<uint16_t> guide() { return {1, 2, 3, 4}; }
    std::vector<uint16_t> magic() const {
        const size_t total = data().size();
        const uint8_t crc = crc8(ssid);
        // A total of 37 is 0x25 and gives 2 and 0x15. A total of 13 has a high nibble of 0, so it
        // goes out as 8 and 0x1D.
        uint16_t hi = static_cast<uint16_t>(total >> 4);
        if (hi == 0) hi = 8;  // a zero high nibble travels as 8
        return {hi, static_cast<uint16_t>(0x10 | (total & 15)), static_cast<uint16_t>(0x20 | crc >> 4),
                static_cast<uint16_t>(0x30 | (crc & 15))};
    }
    // Sends the password length and its own CRC-8 as four nibbles, tagged 4 to 7. A length of 21
    // is 0x15, so the first two values are 0x41 and 0x55.
    std::vector<uint16_t> prefix() const {
        const uint8_t len = static_cast<uint8_t>(pass.size());
        const uint8_t crc = crc8(std::vector<uint8_t>{len});
        return {static_cast<uint16_t>(0x40 | len >> 4), static_cast<uint16_t>(0x50 | (len & 15)),
                static_cast<uint16_t>(0x60 | crc >> 4), static_cast<uint16_t>(0x70 | (crc & 15))};
    }
    // Rounds up: 13 bytes make 4 groups, the last with a single byte.
    size_t groups() const { return (data().size() + 3) / 4; }
    std::vector<uint16_t> group(size_t i) const {
        const std::vector<uint8_t> d = data();
        // The index goes in front of the data, so the CRC covers it and a group with a wrong index
        // fails the check.
        std::vector<uint8_t> c{static_cast<uint8_t>(i)};
        for (size_t k = 4 * i; k < d.size() && k < 4 * i + 4; ++k) c.push_back(d[k]);
        // Seven bits of the CRC and the index both travel with bit 7 set. The index must stay
        // below 128 to keep clear of that bit.
        std::vector<uint16_t> v{static_cast<uint16_t>(0x80 | (crc8(c) & 0x7F)), static_cast<uint16_t>(0x80 | i)};
        // Starts at 1 to skip the index. Bit 8 marks a data byte, which sets it apart from the
        // control values below 0x100.
        for (size_t k = 1; k < c.size(); ++k) v.push_back(static_cast<uint16_t>(0x100 | c[k]));
        return v;
    }
};

// ---- Broadcast-length coding ------------------------------------------------

struct BlenPhone {
    std::string ssid, pass, token;

    // Password and token each follow their length byte. The SSID comes last without one, so its
    // length is what the total leaves: with 8, 6 and 4 characters the total is 1 + 8 + 1 + 6 + 4 =
    // 20.
    std::vector<uint8_t> data() const {
        std::vector<uint8_t> d{static_cast<uint8_t>(pass.size())};
        for (char c : pass) d.push_back(static_cast<uint8_t>(c));
        d.push_back(static_cast<uint8_t>(token.size()));
        for (char c : token) d.push_back(static_cast<uint8_t>(c));
        for (char c : ssid) d.push_back(static_cast<uint8_t>(c));
        return d;
    }
    static std::vector<uint16_t> guide() { return {1, 3, 6, 10}; }
    // The magic field (total and its CRC) for a given total.
    static std::vector<uint16_t> magic_of(uint8_t total) {
        // Covers the single total byte, not the data. A total of 20 is 0x14, so the first two
        // values are 0x11 and 0x24.
        const uint8_t crc = crc8(std::vector<uint8_t>{total});
        return {static_cast<uint16_t>(0x10 | total >> 4), static_cast<uint16_t>(0x20 | (total & 15)),
                static_cast<uint16_t>(0x30 | crc >> 4), static_cast<uint16_t>(0x40 | (crc & 15))};
    }
    // The total travels in 8 bits, so the data must not exceed 255 bytes.
    std::vector<uint16_t> magic() const { return magic_of(static_cast<uint8_t>(data().size())); }
    // The data-CRC field: the magic followed by the data's CRC-8.
    std::vector<uint16_t> crc_field(int data_crc = -1) const {
        std::vector<uint16_t> v = magic();
        // A value of 0 or more replaces the computed CRC, so a caller can send one that does not
        // match the data.
        const uint8_t c = data_crc >= 0 ? static_cast<uint8_t>(data_crc) : crc8(data());
        v.push_back(static_cast<uint16_t>(0x50 | c >> 4));
        v.push_back(static_cast<uint16_t>(0x60 | (c & 15)));
        return v;
    }
    size_t groups() const { return (data().size() + 3) / 4; }
    std::vector<uint16_t> group(size_t i) const { return group_of(data(), i); }
    // Takes the bytes as an argument, so a caller can also send groups of data that differs from
    // the phone's own.
    static std::vector<uint16_t> group_of(const std::vector<uint8_t> &d, size_t i) {
        std::vector<uint8_t> c{static_cast<uint8_t>(i)};
        // Unlike the AirKiss groups, a short last group is filled with zeros. It has four data
        // values like the others, and its CRC includes the filler.
        for (size_t k = 4 * i; k < 4 * i + 4; ++k) c.push_back(k < d.size() ? d[k] : 0);
        std::vector<uint16_t> v{static_cast<uint16_t>(0x80 | (crc8(c) & 0x7F)), static_cast<uint16_t>(0x80 | (i & 127))};
        for (size_t k = 1; k < c.size(); ++k) v.push_back(static_cast<uint16_t>(0x100 | c[k]));
        return v;
    }
};

// ---- EZ multicast: group-address bytes (D3, D4, D5) -------------------------

struct Ez3 {
    uint8_t d3, d4, d5;
};

struct EzPhone {
    std::string ssid, pass, token;
    // Needs six characters, since header() reads two for each of the parts 0 to 2.
    std::string marker = "KOST01";
    // Must have 16 characters, because cipher() reads 128 bits from it.
    std::string key = "q8w2e5r7t1y4u6i3";

    // Part 0 gives 0x78 followed by the second and then the first marker character, the same
    // swapped order as the payload pairs.
    std::vector<Ez3> header(int part) const {
        return {{static_cast<uint8_t>(0x78 + part), static_cast<uint8_t>(marker[2 * part + 1]),
                 static_cast<uint8_t>(marker[2 * part])}};
    }
    std::vector<uint8_t> cipher() const {
        if (pass.empty()) return {};
        std::vector<uint8_t> p = bytes(pass);
        // Rounds up to whole AES blocks and fills with zeros: 21 characters become 32 bytes, while
        // 16 stay 16 with no extra block.
        p.resize((p.size() + 15) / 16 * 16, 0);
        std::vector<uint8_t> out(p.size());
        unsigned char iv[16] = {};
        mbedtls_aes_context aes;
        mbedtls_aes_init(&aes);
        mbedtls_aes_setkey_enc(&aes, reinterpret_cast<const unsigned char *>(key.data()), 128);
        mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, p.size(), iv, p.data(), out.data());
        mbedtls_aes_free(&aes);
        return out;
    }
    // Frames of one field: length, CRC halves, payload pairs.
    static std::vector<Ez3> field(uint8_t tag, const std::vector<uint8_t> &payload, uint32_t crc) {
        std::vector<Ez3> v;
        v.push_back({tag, static_cast<uint8_t>(payload.size()), 0});
        // The low half goes first and the casts cut out single bytes: 0x11223344 gives 33 44 here
        // and 11 22 in the next frame.
        v.push_back({static_cast<uint8_t>(tag | 1), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)});
        v.push_back({static_cast<uint8_t>(tag | 2), static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16)});
        for (size_t j = 0; 2 * j < payload.size(); ++j) {
            // For an odd length the last pair has no second byte and carries 0 in its place; the
            // length in the first frame tells the receiver to drop it.
            const uint8_t lo = payload[2 * j], hi = 2 * j + 1 < payload.size() ? payload[2 * j + 1] : 0;
            // The index shares the byte with the tag, so 3 + j must stay below 32. That limits a
            // payload to 58 bytes.
            v.push_back({static_cast<uint8_t>(tag | (3 + j)), hi, lo});
        }
        return v;
    }
    std::vector<Ez3> ssid_field() const { return field(0x40, bytes(ssid), crc32(bytes(ssid))); }
    // The payload is encrypted but the CRC is that of the plain password, so a receiver can check
    // it only after decrypting.
    std::vector<Ez3> pass_field() const { return field(0x00, cipher(), crc32(bytes(pass))); }
    std::vector<Ez3> token_field() const { return field(0x20, bytes(token), crc32(bytes(token))); }
};

// ---- 802.11 frames ------------------------------------------------------------

using Mac = std::vector<uint8_t>;

// The default first octet 0x02 marks a locally administered unicast address.
inline Mac mac(uint8_t last, uint8_t first = 0x02) { return {first, 0x11, 0x22, 0x33, 0x44, last}; }
inline Mac broadcast() { return Mac(6, 0xFF); }
// Maps a group address to its Ethernet form, which keeps the low 23 bits; the mask clears the bit
// that does not fit.
inline Mac mcast(uint8_t d3, uint8_t d4, uint8_t d5) {
    return {0x01, 0x00, 0x5E, static_cast<uint8_t>(d3 & 0x7F), d4, d5};
}

// A data frame of exactly len bytes (len >= 24): ds 1 is towards the access
// point (addr1 BSSID, addr2 SA, addr3 DA), 2 from it (addr1 DA, addr2
// BSSID, addr3 SA).
inline std::string data_frame(int ds, const Mac &da, const Mac &sa, const Mac &bssid, uint16_t seq, size_t len,
                              uint8_t fc0 = 0x08) {
    // A length under 24 is raised to the header size, so the writes below stay inside the string.
    std::string f(std::max<size_t>(len, 24), '\0');
    f[0] = static_cast<char>(fc0);
    f[1] = static_cast<char>(ds & 3);
    const Mac *a1 = &bssid, *a2 = &sa, *a3 = &da;
    // Just the value 2 selects the order used from the access point; other values keep the order
    // towards it.
    if (ds == 2) a1 = &da, a2 = &bssid, a3 = &sa;
    std::copy(a1->begin(), a1->end(), f.begin() + 4);
    std::copy(a2->begin(), a2->end(), f.begin() + 10);
    std::copy(a3->begin(), a3->end(), f.begin() + 16);
    // The low four bits are the fragment number, left at 0, and the sequence number sits above
    // them. Sequence 5 gives 0x50, sent low byte first, and values from 4096 wrap.
    const uint16_t sc = static_cast<uint16_t>(seq << 4);
    f[22] = static_cast<char>(sc & 0xFF);
    f[23] = static_cast<char>(sc >> 8);
    return f;
}

// A beacon with the SSID, rates and DS elements (in that order unless the
// caller swaps ids).
inline std::string beacon(const Mac &bssid, const std::string &ssid, uint8_t channel, uint8_t ssid_id = 0,
                          uint8_t rates_id = 1, uint8_t ds_id = 3) {
    // 24 bytes of header and 12 of fixed beacon fields, which stay zero; the elements are appended
    // after them.
    std::string f(36, '\0');
    f[0] = '\x80';
    for (int i = 0; i < 6; ++i) {
        // The receiver is broadcast, and the sender and BSSID fields both hold the access point's
        // address.
        f[4 + i] = '\xFF';
        f[10 + i] = static_cast<char>(bssid[i]);
        f[16 + i] = static_cast<char>(bssid[i]);
    }
    // Each element is an id, a length byte and its value. Passing other ids lets a caller present
    // the same bytes as different elements.
    f += static_cast<char>(ssid_id);
    f += static_cast<char>(ssid.size());
    f += ssid;
    f += static_cast<char>(rates_id);
    f += '\x02';
    f += "\x82\x84";
    f += static_cast<char>(ds_id);
    f += '\x01';
    f += static_cast<char>(channel);
    return f;
}

// A driver record: 0xFF, signal, 3 unused, type (LE32), length (LE16),
// channel, one unused byte.
inline std::string mimo_record(int8_t rssi, uint32_t type, uint16_t len, uint8_t channel) {
    std::string f(13, '\0');
    f[0] = '\xFF';
    f[1] = static_cast<char>(rssi);
    // Writes the type low byte first at offsets 5 to 8: 0x11223344 becomes 44 33 22 11.
    for (int i = 0; i < 4; ++i) f[5 + i] = static_cast<char>(type >> (8 * i));
    f[9] = static_cast<char>(len & 0xFF);
    f[10] = static_cast<char>(len >> 8);
    f[11] = static_cast<char>(channel);
    return f;
}

}  // namespace wifi_air

#endif
