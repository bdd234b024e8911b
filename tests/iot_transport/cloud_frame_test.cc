// The cloud message envelope: the reference vectors (made with openssl enc
// and zlib from the layout), round trips of every version, and refusals of
// changed, truncated and badly padded frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cloud_frame.h"
#include "crc_calc.h"
#include "mem_pool.h"
#include "test_board.h"
#include "transport_test_util.h"
#include "uni_time.h"

using tt::hex;
using tt::unhex;

namespace {

// Stored versions and key, as the gateway control block holds them.
struct Gw {
    // Bound by pointer: the tests overwrite these buffers with strcpy after the binding, and the
    // next pack or parse follows the new text. pv governs the MQTT frames and lpv the LAN ones.
    char pv[8] = "2.2";
    char lpv[8] = "3.3";
    // Sixteen characters and the terminator. The bytes serve directly as the AES-128 key, so the
    // -K argument of the openssl commands below is this text in hex and must change along with it.
    char lckey[17] = "0123456789abcdef";
    // The SDK clock reads 1700000000 while the fake clock stands still (two
    // steps, as a clock already a few seconds ahead would be kept).
    Gw() {
        // The binding keeps pointers into this object, so a Gw has to outlive each call into the
        // codec. Each test declares its FakeClock first, so the clock is already faked when the
        // time is set here.
        cloud_frame_bind_gw(pv, lpv, lckey);
        uni_time_set_posix(1700000000u - 1000u, 1);
        uni_time_set_posix(1700000000u, 1);
    }
    // Unbinds before the arrays go away, so that the codec is not left with pointers into a
    // finished test's stack.
    ~Gw() { cloud_frame_bind_gw(nullptr, nullptr, nullptr); }
};

// What pack() hands back; bytes stays empty unless rc is 0.
struct Frame {
    op_ret rc;
    std::vector<uint8_t> bytes;
};

// Packs through the C interface and copies the result into a vector, so the tests never own pool
// memory. The data goes in as a C string and therefore ends at its first NUL; proto shows up in
// the MQTT texts only.
Frame pack(uint8_t from, const std::string &data, uint32_t proto, uint32_t seq) {
    uint8_t *out = nullptr;
    uint32_t n = 0;
    Frame f;
    f.rc = pack_data_with_cmd(from, data.c_str(), proto, seq, &out, &n);
    if (f.rc == 0) f.bytes.assign(out, out + n);
    Free(out);
    return f;
}

struct Plain {
    op_ret rc;
    std::string text;
};

Plain parse(uint8_t from, const std::vector<uint8_t> &frame) {
    // Starts as a non-null junk value so that the check on failure means something: the parser
    // itself has to set the pointer to null. A null start would pass even if the parser never
    // touched it.
    char *out = reinterpret_cast<char *>(1);
    Plain p;
    p.rc = parse_data_with_cmd(from, frame.data(), uint32_t(frame.size()), &out);
    if (p.rc == 0) {
        // Read up to the terminator, so padding bytes left behind the object would show up in the
        // text and break the exact comparisons.
        p.text = out;
    } else {
        EXPECT_EQ(out, nullptr);
    }
    Free(out);
    return p;
}

TEST(CloudFrame, ReferenceVectors) {
    kova_test::FakeClock clock(1000000000ull, 1700000000ull * 1000000000ull);
    Gw gw;
    // The expected bytes are the version "2.2", a four-byte CRC, the sequence number 1234 as
    // 000004d2, a further word 00000001, then the ciphertext. The wrapped text has 55 characters,
    // which pad to 64 bytes.
    auto f22 = pack(CLOUD_FRAME_MQTT, "{\"dps\":{\"1\":true}}", 4, 1234);
    ASSERT_EQ(f22.rc, 0);
    EXPECT_EQ(hex(f22.bytes), "322e324ca98dab000004d200000001"
                              "7ab3e01f8314d131c08fe99a6cab7be580d8ec1cdb6e2ac831883039ed6f4dc3"
                              "bbeb9aeb5a767f2b0b6464013a8bf940828d77d4ddb367eb968875b8e963d957");
    auto p22 = parse(CLOUD_FRAME_MQTT, f22.bytes);
    ASSERT_EQ(p22.rc, 0);
    EXPECT_EQ(p22.text, "{\"protocol\":4,\"t\":1700000000,\"data\":{\"dps\":{\"1\":true}}}");

    // LAN texts get no protocol wrapper: the time goes in before the closing brace, and the CRC
    // field stays zero. The 10 characters plus 15 for the time make 25, padded to 32 bytes.
    auto lan = pack(CLOUD_FRAME_LAN, "{\"1\":true}", 0, 7);
    ASSERT_EQ(lan.rc, 0);
    EXPECT_EQ(hex(lan.bytes), "332e33000000000000000700000001"
                              "30ab6d01538fb9c11f6416403599007dbf65b67ce95436bd1c3a437942ebfdcb");
    EXPECT_EQ(parse(CLOUD_FRAME_LAN, lan.bytes).text, "{\"1\":true,\"t\":1700000000}");

    std::strcpy(gw.pv, "2.1");
    // The text layout is the version, a 16-character check string and the ciphertext in Base64. It
    // has no binary header, and the sequence number travels inside the text as "s". Here the text
    // is exactly 64 characters, so a whole block of padding follows: 80 bytes, or 108 Base64
    // characters.
    auto f21 = pack(CLOUD_FRAME_MQTT, "{\"dps\":{\"1\":true}}", 4, 1234);
    ASSERT_EQ(f21.rc, 0);
    EXPECT_EQ(std::string(f21.bytes.begin(), f21.bytes.end()),
              "2.1b9c69747bf3b27b2erPgH4MU0THAj+mabKt75YDY7BzbbirIMYgwOe1vTcO765rrWnZ/KwtkZAE6i/lAL5fuSkT23Pvj7C"
              "mnbrEKHjdyIuBhqSTFkc2cJ+oWPtQ=");
    auto p21 = parse(CLOUD_FRAME_MQTT, f21.bytes);
    ASSERT_EQ(p21.rc, 0);
    // The padding is cut behind the object, as in the binary layout.
    EXPECT_EQ(p21.text,
              "{\"protocol\":4,\"t\":1700000000,\"data\":{\"dps\":{\"1\":true}},\"s\":1234}");
}

TEST(CloudFrame, OpensslAndZlibAgreeWithABinaryFrame) {
    kova_test::FakeClock clock;
    Gw gw;
    auto f = pack(CLOUD_FRAME_MQTT, "{\"dps\":{\"101\":\"a fairly long value to span blocks\"}}", 5, 99);
    ASSERT_EQ(f.rc, 0);
    tt::TempDir dir;
    // The ciphertext starts behind the 15-byte header: 3 bytes of version, 4 of CRC, 4 of sequence
    // number and 4 of the last word.
    std::string ct(f.bytes.begin() + 15, f.bytes.end());
    dir.write("ct.bin", ct);
    // Without -nopad openssl checks and strips the padding itself, so the zero exit status
    // expected below also vouches for the padding that pack() wrote.
    std::string cmd = "/usr/bin/openssl enc -d -aes-128-ecb -K 30313233343536373839616263646566 -in " +
                      dir.file("ct.bin") + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(std::string(buf, n), parse(CLOUD_FRAME_MQTT, f.bytes).text);
    // The CRC covers everything from offset 7 on, which is the sequence number, the last word and
    // the ciphertext. The version and the CRC field itself stay outside it.
    dir.write("tail.bin", std::string(f.bytes.begin() + 7, f.bytes.end()));
    cmd = "/usr/bin/python3 -c 'import zlib,sys;print(\"%08x\" % zlib.crc32(open(sys.argv[1],\"rb\").read()))' " +
          dir.file("tail.bin");
    p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[32] = {0};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    // Python prints the CRC as eight hex digits, highest first, which matches the big-endian field
    // at offset 3. Taking 8 characters drops the newline that fgets keeps.
    EXPECT_EQ(std::string(line, 8), hex(f.bytes.data() + 3, 4));
}

// Runs the Python peer through the shell and returns its output without trailing newlines. The
// arguments are pasted in unquoted, so a caller has to quote JSON itself, as the pack call below
// does. -B keeps Python from writing bytecode into the source tree.
std::string run_peer(const std::string &args) {
    std::string cmd = "/usr/bin/python3 -B " + std::string(KOVA_SOURCE_DIR) + "/tests/iot_transport/frame_peer.py " +
                      args + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    std::string out;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A failed peer's partial output is dropped for a marker that can be neither hex nor JSON, so
    // it cannot be mistaken for a result.
    if (pclose(p) != 0) return "<failed>";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The cloud emulator's codec, written apart from this one, packs what this
// side opens and opens what this side packs.
TEST(CloudFrame, AgreesWithTheCloudEmulatorsCodec) {
    kova_test::FakeClock clock;
    Gw gw;
    const std::string data = "{\"dps\":{\"101\":\"door\",\"2\":17}}";
    for (const char *pv : {"2.2", "2.1"}) {
        std::strcpy(gw.pv, pv);
        // The time given to the peer has to equal the one Gw sets, and the sequence number the 77
        // used below. ECB takes no random input, so equal arguments allow a byte-for-byte
        // comparison of the two frames.
        std::string peer_hex = run_peer(std::string("pack ") + pv + " 5 '" + data + "' 77 1700000000 " + gw.lckey);
        ASSERT_NE(peer_hex, "<failed>");
        auto opened = parse(CLOUD_FRAME_MQTT, unhex(peer_hex));
        ASSERT_EQ(opened.rc, 0) << pv;
        // Both sides are cut behind the last brace here and in the peer's text below, so bytes
        // after the object do not count in these comparisons. Only the 2.1 layout carries "s".
        EXPECT_EQ(opened.text.substr(0, opened.text.rfind('}') + 1),
                  std::string("{\"protocol\":5,\"t\":1700000000,\"data\":") + data +
                      (pv[2] == '1' ? ",\"s\":77}" : "}"));
        auto mine = pack(CLOUD_FRAME_MQTT, data, 5, 77);
        ASSERT_EQ(mine.rc, 0);
        EXPECT_EQ(hex(mine.bytes), peer_hex) << pv;  // same inputs, same bytes
        std::string text = run_peer(std::string("parse ") + pv + " " + hex(mine.bytes) + " " + gw.lckey);
        EXPECT_EQ(text.substr(0, text.rfind('}') + 1), opened.text.substr(0, opened.text.rfind('}') + 1));
    }
}

TEST(CloudFrame, RoundTripsAcrossVersionsAndPaddingBoundaries) {
    kova_test::FakeClock clock;
    Gw gw;
    struct Row {
        uint8_t from;
        const char *version;
    } rows[] = {{CLOUD_FRAME_MQTT, "2.2"}, {CLOUD_FRAME_MQTT, "2.1"}, {CLOUD_FRAME_LAN, "3.3"},
                {CLOUD_FRAME_LAN, "3.2"},  {CLOUD_FRAME_LAN, "3.1"}};
    for (const auto &r : rows) {
        std::strcpy(r.from == CLOUD_FRAME_MQTT ? gw.pv : gw.lpv, r.version);
        // Forty lengths in a row cover each remainder modulo the 16-byte block at least twice,
        // including texts that end exactly on a block and need a full block of padding. The count
        // doubles as the sequence number.
        for (size_t extra = 0; extra < 40; ++extra) {
            std::string data = "{\"v\":\"" + std::string(extra, 'x') + "\"}";
            auto f = pack(r.from, data, 5, uint32_t(extra));
            ASSERT_EQ(f.rc, 0) << r.version;
            EXPECT_EQ(std::string(f.bytes.begin(), f.bytes.begin() + 3), r.version);
            auto p = parse(r.from, f.bytes);
            ASSERT_EQ(p.rc, 0) << r.version << " " << extra;
            std::string obj = p.text;
            EXPECT_EQ(obj.back(), '}') << r.version << " " << extra;  // no padding behind the object
            EXPECT_NE(obj.find("\"v\":\"" + std::string(extra, 'x') + "\""), std::string::npos);
            EXPECT_NE(obj.find("\"t\":1700000000"), std::string::npos);
            // Of the versions in the table, 2.1 and 3.1 are the text layouts, told by their last
            // digit. They must carry "s", and the binary ones must not, since their header holds
            // the number.
            bool text_layout = r.version[2] == '1';
            EXPECT_EQ(obj.find("\"s\":" + std::to_string(extra)) != std::string::npos, text_layout) << obj;
        }
    }
}

// A LAN text that leads with its own time (the station's reports) keeps it
// there and gets no other; 3.1 adds its sequence number at the end.
TEST(CloudFrame, ALanTextLeadingWithItsTimeKeepsIt) {
    kova_test::FakeClock clock;
    Gw gw;
    const struct {
        const char *version;
        const char *want;
    } rows[] = {{"3.3", "{\"t\":1765000000,\"dps\":{\"241\":true}}"},
                {"3.2", "{\"t\":1765000000,\"dps\":{\"241\":true}}"},
                {"3.1", "{\"t\":1765000000,\"dps\":{\"241\":true},\"s\":9}"}};
    for (const auto &r : rows) {
        std::strcpy(gw.lpv, r.version);
        // The clock reads 1700000000, so a time of 1765000000 in the parsed text can only have
        // come from the input.
        auto f = pack(CLOUD_FRAME_LAN, "{\"t\":1765000000,\"dps\":{\"241\":true}}", 0, 9);
        ASSERT_EQ(f.rc, 0) << r.version;
        EXPECT_EQ(parse(CLOUD_FRAME_LAN, f.bytes).text, r.want) << r.version;
    }
}

// Times past 2038 (a clock far ahead, or the years to come) go on the wire
// as the unsigned seconds they are, in every layout, never as a negative
// number.
TEST(CloudFrame, TimesPast2038AreWrittenUnsigned) {
    kova_test::FakeClock clock;
    Gw gw;
    // Above 2147483647, the largest signed 32-bit value: printed as signed it would come out as
    // -218701696.
    constexpr uint32_t k2099 = 4076265600u;  // 2099-03-04 00:00:00 UTC
    uni_time_set_posix(k2099, 1);
    const std::string t = "\"t\":4076265600";
    const struct {
        uint8_t from;
        const char *pv, *lpv;
        const char *want;
    } rows[] = {
        {CLOUD_FRAME_MQTT, "2.2", "3.3", "{\"protocol\":4,\"t\":4076265600,\"data\":{\"1\":true}}"},
        {CLOUD_FRAME_MQTT, "2.1", "3.3", "{\"protocol\":4,\"t\":4076265600,\"data\":{\"1\":true},\"s\":9}"},
        {CLOUD_FRAME_LAN, "2.2", "3.3", "{\"1\":true,\"t\":4076265600}"},
        {CLOUD_FRAME_LAN, "2.2", "3.1", "{\"1\":true,\"t\":4076265600,\"s\":9}"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.pv) + "/" + r.lpv);
        std::strcpy(gw.pv, r.pv);
        std::strcpy(gw.lpv, r.lpv);
        // The protocol number 4 is passed for the LAN rows too, yet their expected texts do not
        // contain it.
        auto f = pack(r.from, "{\"1\":true}", 4, 9);
        ASSERT_EQ(f.rc, 0);
        const std::string text = parse(r.from, f.bytes).text;
        EXPECT_EQ(text, r.want);
        EXPECT_NE(text.find(t), std::string::npos);
    }
}

TEST(CloudFrame, FrameSizesFollowThePadding) {
    kova_test::FakeClock clock;
    Gw gw;
    // {"a":"xxxxxxxxx"} with ,"t":1700000000 inserted is a 32-byte plain text.
    auto f = pack(CLOUD_FRAME_LAN, "{\"a\":\"xxxxxxxxx\"}", 0, 1);
    ASSERT_EQ(f.rc, 0);
    // A text that already fills its blocks still gets a whole block of padding: 17 characters plus
    // 15 for the time make 32, which grow to 48 behind the 15-byte header.
    EXPECT_EQ(f.bytes.size(), 15u + 48u);
    // An empty object is the edge case of inserting the time: no comma may precede it, as there is
    // no member before it.
    auto empty = pack(CLOUD_FRAME_LAN, "{}", 0, 1);
    ASSERT_EQ(empty.rc, 0);
    EXPECT_EQ(parse(CLOUD_FRAME_LAN, empty.bytes).text, "{\"t\":1700000000}");  // still valid JSON
}

TEST(CloudFrame, ChangedTruncatedAndBadlyPaddedFramesAreRefused) {
    kova_test::FakeClock clock;
    Gw gw;
    auto mqtt = pack(CLOUD_FRAME_MQTT, "{\"dps\":{\"1\":true}}", 4, 1);
    auto lan = pack(CLOUD_FRAME_LAN, "{\"dps\":{\"1\":true}}", 0, 1);
    ASSERT_EQ(mqtt.rc, 0);
    ASSERT_EQ(lan.rc, 0);
    auto m = mqtt.bytes;
    // Offset 20 lies in the ciphertext, inside the CRC's span, so the MQTT parser refuses the
    // frame by its CRC.
    m[20] ^= 0x01;
    EXPECT_EQ(parse(CLOUD_FRAME_MQTT, m).rc, OPRT_CRC32_CHECK_FAIL);
    auto l = lan.bytes;
    l[20] ^= 0x01;
    // LAN frames have no CRC to fail. Under ECB the flipped bit garbles just the first block and
    // leaves the padding at the end intact, so the test pins down only which error it is not.
    EXPECT_NE(parse(CLOUD_FRAME_LAN, l).rc, OPRT_CRC32_CHECK_FAIL);  // reaches the decryption
    auto crc = mqtt.bytes;
    crc[3] ^= 0x80;
    EXPECT_EQ(parse(CLOUD_FRAME_MQTT, crc).rc, OPRT_CRC32_CHECK_FAIL);
    // Truncated: the CRC catches it on MQTT, the block size on the LAN.
    EXPECT_EQ(parse(CLOUD_FRAME_MQTT, std::vector<uint8_t>(mqtt.bytes.begin(), mqtt.bytes.end() - 1)).rc,
              OPRT_CRC32_CHECK_FAIL);
    // One byte less leaves 47 bytes of ciphertext, no multiple of 16. The next two cuts leave a
    // header one byte short and a full header with no ciphertext at all.
    EXPECT_EQ(parse(CLOUD_FRAME_LAN, std::vector<uint8_t>(lan.bytes.begin(), lan.bytes.end() - 1)).rc, -2);
    EXPECT_EQ(parse(CLOUD_FRAME_LAN, std::vector<uint8_t>(lan.bytes.begin(), lan.bytes.begin() + 14)).rc, -2);
    EXPECT_EQ(parse(CLOUD_FRAME_LAN, std::vector<uint8_t>(lan.bytes.begin(), lan.bytes.begin() + 15)).rc, -2);
    // A 15-byte MQTT frame with a matching CRC passes it and fails decryption.
    std::vector<uint8_t> fifteen = unhex("322e32" "00000000" "00000001" "00000001");
    uint32_t c = crc32_calc(fifteen.data() + 7, 8);
    // Stores the CRC big-endian at offsets 3 to 6: i = 0 shifts by 24 and writes the highest byte,
    // i = 3 shifts by 0 and writes the lowest.
    for (int i = 0; i < 4; ++i) fifteen[3 + i] = uint8_t(c >> (24 - 8 * i));
    EXPECT_EQ(parse(CLOUD_FRAME_MQTT, fifteen).rc, -2);
    // Ciphertext that decrypts to text without a closing brace.
    std::vector<uint8_t> no_brace = unhex("332e33" "00000000" "00000001" "00000001");
    {
        // AES-128-ECB("0123456789abcdef", 16 x 'A') made with openssl enc -nopad.
        tt::TempDir dir;
        // Sixteen letters with -nopad make exactly one block, so the frame passes the length
        // checks that answer -2 and is refused only for its decrypted text, with -1.
        dir.write("p.bin", std::string(16, 'A'));
        std::string cmd = "/usr/bin/openssl enc -aes-128-ecb -nopad -K 30313233343536373839616263646566 -in " +
                          dir.file("p.bin") + " 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        uint8_t buf[16];
        ASSERT_EQ(fread(buf, 1, 16, p), 16u);
        pclose(p);
        no_brace.insert(no_brace.end(), buf, buf + 16);
    }
    EXPECT_EQ(parse(CLOUD_FRAME_LAN, no_brace).rc, -1);
}

TEST(CloudFrame, TextLayoutRefusesAnyChangedCharacter) {
    kova_test::FakeClock clock;
    Gw gw;
    std::strcpy(gw.pv, "2.1");
    auto f = pack(CLOUD_FRAME_MQTT, "{\"dps\":{\"1\":true}}", 4, 1);
    ASSERT_EQ(f.rc, 0);
    // A different valid Base64 character still decodes, yet the check fails.
    auto b = f.bytes;
    // The Base64 part starts at offset 19, behind the version and the check string. Choosing
    // between A and B makes sure that the character really changes.
    b[25] = b[25] == 'A' ? 'B' : 'A';
    EXPECT_EQ(parse(CLOUD_FRAME_MQTT, b).rc, -1);
    auto chk = f.bytes;
    // Offsets 3 to 18 hold the check string, so this changes the check and leaves the ciphertext
    // alone.
    chk[5] = chk[5] == '0' ? '1' : '0';
    EXPECT_EQ(parse(CLOUD_FRAME_MQTT, chk).rc, -1);
    // Four characters are one whole Base64 group, so the shortened text keeps a length that Base64
    // allows.
    EXPECT_EQ(parse(CLOUD_FRAME_MQTT, std::vector<uint8_t>(f.bytes.begin(), f.bytes.end() - 4)).rc, -1);
    // A frame cut inside its check string.
    EXPECT_EQ(parse(CLOUD_FRAME_MQTT, std::vector<uint8_t>(f.bytes.begin(), f.bytes.begin() + 18)).rc, -2);
    // Another local key: the check string no longer matches.
    std::strcpy(gw.lckey, "fedcba9876543210");
    EXPECT_EQ(parse(CLOUD_FRAME_MQTT, f.bytes).rc, -1);
}

TEST(CloudFrame, StoredVersionsAndArgumentsDecide) {
    kova_test::FakeClock clock;
    Gw gw;
    // Packed while the stored version is still 2.2, so that there is a good frame to parse once
    // the version has become an unsupported one.
    auto f22 = pack(CLOUD_FRAME_MQTT, "{\"a\":1}", 4, 1);
    std::strcpy(gw.pv, "2.3");
    EXPECT_EQ(pack(CLOUD_FRAME_MQTT, "{\"a\":1}", 4, 1).rc, -1);
    EXPECT_EQ(parse(CLOUD_FRAME_MQTT, f22.bytes).rc, -1);
    std::strcpy(gw.lpv, "3.4");
    EXPECT_EQ(pack(CLOUD_FRAME_LAN, "{\"a\":1}", 0, 1).rc, -1);
    std::strcpy(gw.lpv, "3.3");
    // The time is inserted before the closing brace, so a LAN text without one cannot be packed.
    EXPECT_EQ(pack(CLOUD_FRAME_LAN, "no brace", 0, 1).rc, -1);
    EXPECT_EQ(pack(2, "{}", 0, 1).rc, -1);
    EXPECT_EQ(parse(2, f22.bytes).rc, -1);
    uint8_t *out = nullptr;
    uint32_t n = 0;
    // Called directly because the helpers above always pass valid pointers. Null arguments answer
    // -2, while an unsupported version, source or text answers -1.
    EXPECT_EQ(pack_data_with_cmd(CLOUD_FRAME_LAN, nullptr, 0, 0, &out, &n), -2);
    EXPECT_EQ(pack_data_with_cmd(CLOUD_FRAME_LAN, "{}", 0, 0, nullptr, &n), -2);
    char *text = nullptr;
    EXPECT_EQ(parse_data_with_cmd(CLOUD_FRAME_LAN, nullptr, 40, &text), -2);
    // The frame's own version bytes are ignored: the stored one decides.
    std::strcpy(gw.pv, "2.2");
    auto f = pack(CLOUD_FRAME_MQTT, "{\"a\":1}", 4, 1);
    ASSERT_EQ(f.rc, 0);
    // The version bytes lie outside the CRC's span, so changing one does not upset the check
    // either.
    f.bytes[0] = '9';
    EXPECT_EQ(parse(CLOUD_FRAME_MQTT, f.bytes).rc, 0);
}

TEST(CloudFrame, MqttFramesBeyondTheCrcSpanAreRefused) {
    kova_test::FakeClock clock;
    Gw gw;
    std::string big = "{\"v\":\"" + std::string(70000, 'x') + "\"}";
    // The text has 70008 characters, and the packer itself refuses it for MQTT. The same text goes
    // through the LAN layout both ways, so the limit belongs to the MQTT frame and not to the
    // cipher or the buffers.
    EXPECT_EQ(pack(CLOUD_FRAME_MQTT, big, 4, 1).rc, -2);
    auto lan = pack(CLOUD_FRAME_LAN, big, 0, 1);  // LAN frames carry no CRC here
    ASSERT_EQ(lan.rc, 0);
    EXPECT_EQ(parse(CLOUD_FRAME_LAN, lan.bytes).rc, 0);
}

}  // namespace
