// The notification texts: URL encoding, presigned addresses (checked against
// botocore and a Python HMAC), DP texts (checked with json.loads) and the
// padding fragment.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <map>
#include <string>
#include <vector>

#include "notify_codec.h"
#include "held_ring_codec.h"
#include "crc_calc.h"

namespace {

using namespace kova_notify;

// The macro must expand to a string naming the root of the source tree; the Python helpers under
// tests/ and tools/ are found from there.
const std::string kSrc = KOVA_SOURCE_DIR;

// Collects what a shell command prints, with stderr folded in, so a Python traceback shows up as
// output lines in the failing comparison. The exit status is dropped and a failed popen gives an
// empty string, so callers must check how many lines came back before indexing.
std::string run(const std::string &cmd) {
    FILE *p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Splits at newlines without keeping them. A final newline adds no empty entry, but an empty line
// in the middle stays: "a\n\nb\n" gives "a", "" and "b". Empty text gives an empty vector.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> v;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        v.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return v;
}

// Runs a Python program over a file of input lines; one output line each.
std::vector<std::string> python_lines(const std::string &program, const std::vector<std::string> &in) {
    // A writable array, not a literal, because mkstemp replaces the six X characters in place.
    char tmpl[] = "/tmp/notify-codec-XXXXXX";
    // mkstemp creates the file so that the name is unique; the descriptor itself is not used,
    // since the stream below opens the file again by name.
    const int fd = ::mkstemp(tmpl);
    ::close(fd);
    {
        // The inner scope closes and so flushes the stream before the command reads the file. An
        // entry with a newline inside would reach the program as two lines.
        std::ofstream f(tmpl);
        for (const std::string &l : in) f << l << "\n";
    }
    // The redirection is appended after the program text, so that text must be a complete shell
    // command with its own quoting.
    const std::string out = run(program + " < " + tmpl);
    ::unlink(tmpl);
    return lines(out);
}

// An address taken apart for comparison. Values stay URL-encoded as they were found. The params
// count covers repeated names, which the map folds into one, so params differing from query.size()
// reveals a duplicate.
struct Url {
    std::string base;
    std::map<std::string, std::string> query;
    size_t params = 0;
};

// Cuts at the first '?', then at each '&', then at the first '=' of each piece. Nothing is
// decoded, so a test also sees differences in the encoding itself.
Url split(const std::string &url) {
    Url u;
    const size_t q = url.find('?');
    u.base = url.substr(0, q);
    if (q == std::string::npos) return u;
    for (const std::string &kv : [&] {
             std::vector<std::string> parts;
             size_t at = q + 1;
             // The comparison includes the end of the text, so an empty last piece still counts:
             // "u?x=1&" gives "x=1" and "", two parameters.
             while (at <= url.size()) {
                 size_t amp = url.find('&', at);
                 if (amp == std::string::npos) amp = url.size();
                 parts.push_back(url.substr(at, amp - at));
                 at = amp + 1;
             }
             return parts;
         }()) {
        const size_t eq = kv.find('=');
        // A piece without '=' becomes a name with an empty value; find returned npos, and
        // substr(0, npos) is then the whole piece. For a repeated name the last value wins.
        u.query[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
        ++u.params;
    }
    return u;
}

// One request as a JSON object on a single line, because the peer script gets one request per
// line. Strings go through json_quote since tokens may hold quotes and backslashes; the time is a
// bare number.
std::string json_row(const StorageRef &s, uint32_t t) {
    return "{\"ak\":" + json_quote(s.ak) + ",\"sk\":" + json_quote(s.sk) + ",\"token\":" + json_quote(s.token) +
           ",\"bucket\":" + json_quote(s.bucket) + ",\"endpoint\":" + json_quote(s.endpoint) +
           ",\"region\":" + json_quote(s.region) + ",\"key\":" + json_quote(s.object_key) +
           ",\"time\":" + std::to_string(t) + "}";
}

// A complete S3 record that the tests adapt by overwriting fields. The object key begins with a
// slash, which the expected addresses and the OSS string to sign rely on: bucket and key are
// joined there without a separator.
StorageRef storage(std::string token) {
    StorageRef s;
    s.provider = "s3";
    s.ak = "AKIDEXAMPLE";
    s.sk = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    s.token = std::move(token);
    s.bucket = "door-pics";
    s.endpoint = "s3.localhost";
    s.region = "eu-west-1";
    s.object_key = "/detect/1700000000.jpeg";
    return s;
}

// Printable bytes except space, cycling, so every class of character is
// encoded somewhere in a long token.
std::string long_token(size_t n) {
    std::string t;
    // Runs from 33 '!' to 126 '~' and starts over: i = 93 gives '~', i = 94 gives '!' again.
    for (size_t i = 0; i < n; ++i) t.push_back(static_cast<char>(33 + i % 94));
    return t;
}

// The limit counts input bytes, not output characters: "+=&?%" with limit 8 passes although it
// grows to 15 characters. Input beyond the limit returns -1 but still leaves the encoded first
// part, so "a/b c" with limit 2 gives "a%2F".
TEST(UrlEncode, Table) {
    struct Row {
        const char *in;
        int max;
        const char *out;
        int rc;
    } rows[] = {
        {"a b/c", 16, "a%20b%2Fc", 0},
        {"AZaz09-._~", 64, "AZaz09-._~", 0},
        {"+=&?%", 8, "%2B%3D%26%3F%25", 0},
        {"\xff\x01", 4, "%FF%01", 0},
        {"", 0, "", 0},
        {"", 5, "", 0},
        {"abc", 0, "", -1},
        {"abc", -3, "", -1},
        {"abc", 3, "abc", 0},
        {"abcd", 3, "abc", -1},
        {"a/b c", 2, "a%2F", -1},
    };
    for (const Row &r : rows) {
        char out[64];
        // Filling the buffer with X makes a missing terminator visible, also in the rows that
        // expect an empty string.
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(__url_encode(out, r.in, r.max), r.rc) << r.in << " max " << r.max;
        EXPECT_STREQ(out, r.out) << r.in << " max " << r.max;
    }
    char out[4];
    // A null on either side is reported as -1 instead of being read or written.
    EXPECT_EQ(__url_encode(out, nullptr, 4), -1);
    EXPECT_EQ(__url_encode(nullptr, "a", 4), -1);
    EXPECT_EQ(url_encode("a b/c"), "a%20b%2Fc");
    // The path variant keeps '/' as a separator and escapes the rest, while url_encode just above
    // turns it into %2F.
    EXPECT_EQ(url_encode_path("/de tect/a+b.jpeg"), "/de%20tect/a%2Bb.jpeg");
}

// The doorbell's S3 address equals botocore's presign for the same time,
// keys and query, also for a 2047-character token (about 6 KB encoded).
TEST(S3Presign, EqualsBotocore) {
    struct Row {
        StorageRef s;
        uint32_t time;
    };
    std::vector<Row> rows = {
        {storage("FQoGZXIvYXdzEPT//////////token=="), 1700000000u},
        {storage(long_token(2047)), 1893456000u},  // 2030-01-01, a new day boundary
        {storage("with space and /+?&="), 951782400u},  // a leap day
    };
    // Spaces and a plus sign in the key and the access key exercise the encoding of the path and
    // of the credential, not just that of the token.
    rows[2].s.object_key = "/det ect/951782400.png";
    rows[2].s.ak = "AK ID+1";
    std::vector<std::string> in;
    for (const Row &r : rows) in.push_back(json_row(r.s, r.time));
    // The -B switch keeps Python from writing bytecode caches into the source tree.
    const std::vector<std::string> peer =
        python_lines("/usr/bin/python3 -B " + kSrc + "/tests/ipc_notify/s3_presign_peer.py", in);
    // Stops here if the peer printed too little, since the loop indexes peer by row.
    ASSERT_GE(peer.size(), rows.size()) << peer.size();
    for (size_t i = 0; i < rows.size(); ++i) {
        uni_posix_tm tm{};
        uni_gmtime_r(&rows[i].time, &tm);
        const std::string ours = s3_presigned_url(tm, rows[i].s);
        const Url a = split(ours), b = split(peer[i]);
        EXPECT_EQ(a.base, b.base) << i;
        // Comparing maps ignores the order of the parameters in the text but not their encoding.
        EXPECT_EQ(a.query, b.query) << i << "\nours:  " << ours << "\npeer:  " << peer[i];
        EXPECT_EQ(a.params, a.query.size()) << "a parameter twice: " << ours;
        EXPECT_EQ(a.query.at("X-Amz-Expires"), "60");
        EXPECT_EQ(a.query.at("X-Amz-Signature").size(), 64u);
        // The separately callable signature function must agree with the one embedded in the
        // address, so both have to be changed together.
        EXPECT_EQ(a.query.at("X-Amz-Signature"), s3_presign_signature(tm, rows[i].s, "GET", "1.0"));
    }
    // A token of 2047 reserved characters is about 6 KB once encoded.
    StorageRef worst = storage(std::string(2047, '/'));
    // Each slash becomes the three characters %2F, and 2047 * 3 = 6141, so a longer address leaves
    // room for the whole token plus the rest.
    EXPECT_GT(s3_presigned_url(uni_posix_tm{0, 0, 0, 1, 0, 130, 2}, worst).size(), 6141u);
}

// OSS: Base64 of a 20-byte HMAC-SHA1 (28 characters), URL-encoded in the
// address; the same value from Python's hmac over the same string to sign.
TEST(OssPresign, SignatureAndAddress) {
    StorageRef s = storage("sec/tok+en");
    s.provider = "oss";
    s.endpoint = "oss.localhost";
    const uint32_t now = 1700000000u;
    // The signature function takes the expiry time, already 60 seconds ahead, whereas
    // oss_presigned_url below takes the current time and adds the 60 itself.
    const std::string sig = oss_signature(now + 60, s);
    EXPECT_EQ(sig.size(), 28u);
    // The newlines are written as backslash and n, so they pass through the shell as plain
    // characters; Python's unicode_escape turns them into real newlines before hashing. The token
    // is signed raw, although the address carries it encoded.
    const std::string to_sign = "GET\\n\\n\\n" + std::to_string(now + 60) + "\\n/" + s.bucket + s.object_key +
                                "?security-token=" + s.token;
    // The key and the string to sign travel as single-quoted shell arguments, so neither may
    // contain a single quote. No input lines are needed and stdin is an empty file.
    const std::vector<std::string> py = python_lines(
        "/usr/bin/python3 -c \"import sys,hmac,hashlib,base64; "
        "print(base64.b64encode(hmac.new(sys.argv[1].encode(), sys.argv[2].encode().decode('unicode_escape').encode(), "
        "hashlib.sha1).digest()).decode())\" '" + s.sk + "' '" + to_sign + "'",
        {});
    ASSERT_FALSE(py.empty());
    EXPECT_EQ(sig, py[0]);
    const std::string url = oss_presigned_url(now, s);
    const Url u = split(url);
    EXPECT_EQ(u.base, "https://door-pics.oss.localhost/detect/1700000000.jpeg");
    EXPECT_EQ(u.query.at("Expires"), std::to_string(now + 60));
    // split leaves values encoded, so the expected signature has to be encoded too; Base64 may
    // contain '+', '/' and '='.
    EXPECT_EQ(u.query.at("Signature"), url_encode(sig));
    EXPECT_EQ(u.query.at("security-token"), "sec%2Ftok%2Ben");
    EXPECT_EQ(u.query.at("OSSAccessKeyId"), s.ak);
    EXPECT_EQ(u.query.at("v"), "1.0");
    EXPECT_EQ(u.query.at("bucket"), s.bucket);
    // The general entry point must pick the OSS form from the provider name.
    EXPECT_EQ(snapshot_url(now, s), url);
}

// Here the token is a whole query beginning with '?', and it is appended as it stands: encoding it
// again would turn %2B into %252B. The ak value forms the start of the host name and the bucket
// becomes the first part of the path.
TEST(AzurePresign, SasAddress) {
    StorageRef s = storage("?sv=2021-08-06&se=2030-01-01&sig=abc%2B");
    s.provider = "azure";
    s.ak = "acct";
    s.endpoint = ".blob.localhost";
    EXPECT_EQ(snapshot_url(1, s),
              "https://acct.blob.localhost/door-pics/detect/1700000000.jpeg?sv=2021-08-06&se=2030-01-01&sig=abc%2B"
              "&v=1.0&bucket=door-pics&typath=/detect/1700000000.jpeg");
}

// Builds a message in one block, the header followed directly by its file array. The vector owns
// the memory, so the returned pointer is valid only while mem lives and is not resized. The zero
// fill makes the count start at 0.
NotificationUploadMsg *make_msg(std::vector<char> &mem, int files) {
    mem.assign(sizeof(NotificationUploadMsg) + files * sizeof(NotificationUploadFile), 0);
    auto *m = reinterpret_cast<NotificationUploadMsg *>(mem.data());
    m->capacity = files;
    m->file = reinterpret_cast<NotificationUploadFile *>(m + 1);
    return m;
}

// Parses each line and prints it again with sorted keys and no spaces, so expected texts must list
// their members alphabetically. The line break inside the program is needed, as Python does not
// accept a for statement after "import ...;" on the same line.
const char kReDump[] =
    "/usr/bin/python3 -c \"import sys,json\nfor l in sys.stdin: "
    "print(json.dumps(json.loads(l), sort_keys=True, separators=(',',':')))\"";

// DP 115 and 185 texts for one and two files parse with json.loads, with
// quotes and backslashes in the names escaped.
TEST(UploadMessage, TextsParseAsJson) {
    std::vector<char> m1, m2;
    NotificationUploadMsg *one = make_msg(m1, 1);
    NotificationUploadMsg *two = make_msg(m2, 2);
    ASSERT_EQ(message_pack(one, "bkt", "0123456789abcdef", "/detect/1.jpeg"), 0);
    ASSERT_EQ(message_pack(two, "bkt", "fedcba9876543210", "/detect/2.media"), 0);
    ASSERT_EQ(message_pack(two, "bkt", "", "/detect/\"q\\2.jpeg"), 0);
    // Both slots are taken by the two calls before, so a third file is refused.
    EXPECT_EQ(message_pack(two, "bkt", "", "/full"), -1);
    const std::string t115 = upload_msg_text(*one);
    // This text is compared before Python reorders it, so it also fixes the order of the members.
    EXPECT_EQ(t115, "{\"v\":\"3.0\",\"bucket\":\"bkt\",\"files\":[[\"/detect/1.jpeg\",\"0123456789abcdef\"]]}");
    // The last argument of the generic text is a ready-made run of JSON members without outer
    // braces: none, a custom one, then an empty padding object.
    const std::vector<std::string> in = {
        t115,
        upload_msg_text(*two),
        upload_msg_generic_text(*one, "ipc_motion", "image", "resources", nullptr),
        upload_msg_generic_text(*two, "ipc_leave_msg", "image", "resources", "\"ext\":{\"a\":1}"),
        upload_msg_generic_text(*two, "ipc_leave_msg", "audio", "resources",
                                padding_fragment(nullptr, NotificationPadding{0, nullptr}).c_str()),
    };
    const std::vector<std::string> out = python_lines(kReDump, in);
    const std::vector<std::string> want = {
        R"({"bucket":"bkt","files":[["/detect/1.jpeg","0123456789abcdef"]],"v":"3.0"})",
        R"({"bucket":"bkt","files":[["/detect/2.media","fedcba9876543210"],["/detect/\"q\\2.jpeg",""]],"v":"3.0"})",
        R"({"bucket":"bkt","cmd":"ipc_motion","files":[["/detect/1.jpeg","0123456789abcdef"]],"type":"image","v":"3.0","with":"resources"})",
        R"({"bucket":"bkt","cmd":"ipc_leave_msg","ext":{"a":1},"files":[["/detect/2.media","fedcba9876543210"],["/detect/\"q\\2.jpeg",""]],"type":"image","v":"3.0","with":"resources"})",
        R"({"bucket":"bkt","cmd":"ipc_leave_msg","files":[["/detect/2.media","fedcba9876543210"],["/detect/\"q\\2.jpeg",""]],"padding":{},"type":"audio","v":"3.0","with":"resources"})",
    };
    ASSERT_GE(out.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(out[i], want[i]) << in[i];
}

// A message without files, or whose extra members break the object, gives
// no text at all.
TEST(UploadMessage, RefusesEmptyAndBrokenFragments) {
    std::vector<char> mem;
    // Still has no files at this point, which is what the next two checks need.
    NotificationUploadMsg *m = make_msg(mem, 1);
    EXPECT_EQ(upload_msg_text(*m), "");
    EXPECT_EQ(upload_msg_generic_text(*m, "c", "t", "w", nullptr), "");
    ASSERT_EQ(message_pack(m, "bkt", nullptr, "/p"), 0);
    // A missing value, a stray brace, two objects in a row and an open array. The third has as
    // many opening as closing braces once wrapped, so counting braces would not catch it.
    for (const char *bad : {"\"a\":", "}", "\"a\":1}{", "\"x\":[1"})
        EXPECT_EQ(upload_msg_generic_text(*m, "c", "t", "w", bad), "") << bad;
    // An empty fragment counts as none and must not leave a stray comma that would make the text
    // invalid.
    EXPECT_NE(upload_msg_generic_text(*m, "c", "t", "w", ""), "");
    // Bucket and path longer than their fields are refused, not cut.
    std::vector<char> mem2;
    // A fresh message is needed because the single slot of the first is taken, and -1 would then
    // come from the capacity rather than from the lengths.
    NotificationUploadMsg *m2 = make_msg(mem2, 1);
    EXPECT_EQ(message_pack(m2, std::string(64, 'b'), nullptr, "/p"), -1);
    EXPECT_EQ(message_pack(m2, "b", nullptr, std::string(256, 'p')), -1);
    // The third argument has 33 characters here.
    EXPECT_EQ(message_pack(m2, "b", "0123456789abcdef0123456789abcdef0", "/p"), -1);
    // A refused file must not use up a slot.
    EXPECT_EQ(m2->count, 0);
    EXPECT_EQ(message_pack(nullptr, "b", nullptr, "/p"), -1);
}

// The padding fragment is sized from its parts: no entries, unknown keys,
// values filling all 16 bytes without a terminator, an extra fragment first.
TEST(Padding, FragmentTable) {
    NotificationPaddingEntry full{1, {}};
    std::memset(full.value, '9', sizeof full.value);
    // Key 0 is written as "power" and key 1 as "temperature"; key 5 has no name and is left out
    // together with its value. The quote in the last value checks the escaping.
    const NotificationPaddingEntry e[] = {{0, "87%"}, {5, "skipped"}, {1, "21.5\"C"}};
    // A count of 0 gives an empty object even when the entry pointer is set, and so does a list
    // holding nothing but unknown keys. The padding member is written in each of these cases.
    struct Row {
        const char *extra;
        NotificationPadding pad;
        std::string want;
    } rows[] = {
        {nullptr, {0, nullptr}, R"("padding":{})"},
        {"", {0, e}, R"("padding":{})"},
        {nullptr, {1, &e[1]}, R"("padding":{})"},
        {nullptr, {3, e}, R"("padding":{"power":"87%","temperature":"21.5\"C"})"},
        {"\"ext\":1", {1, e}, R"("ext":1,"padding":{"power":"87%"})"},
        {nullptr, {1, &full}, R"("padding":{"temperature":"9999999999999999"})"},
    };
    for (const Row &r : rows) EXPECT_EQ(padding_fragment(r.extra, r.pad), r.want);
}

}  // namespace

namespace {

// The cloud emulator serves the picture from the device's address within
// its 60 seconds and refuses it after, or when the address was altered.
TEST(PresignedDownload, EmulatorServesWithin60s) {
    // The Python program below repeats this number as a literal, so the two must be changed
    // together.
    const uint32_t t = 1700000000u;
    struct Row {
        const char *provider;
        const char *endpoint;
        const char *ak;
        const char *token;
        const char *signature;  // the parameter an altered address changes
        std::string want;       // statuses at t, t+59, t+60, t+61, altered
    } rows[] = {
        {"s3", "s3.localhost:4443", "AKID", "tok/en+=", "X-Amz-Signature=", "200 200 200 403 403"},
        {"oss", "oss.localhost", "LTAI", "sts token", "Signature=", "200 200 200 403 403"},
        // The SAS query carries its own expiry; the address adds none.
        {"azure", ".blob.localhost", "acct", "?sv=2021-08-06&se=2030-01-01&sig=abc%2B", "sig=", "200 200 200 200 403"},
    };
    for (const Row &r : rows) {
        StorageRef s = storage(r.token);
        s.provider = r.provider;
        s.endpoint = r.endpoint;
        s.ak = r.ak;
        const std::string url = snapshot_url(t, s);
        std::string altered = url;
        // Puts a zero right after the '=', which makes the signature one character longer and
        // leaves the other parameters as they were.
        altered.insert(altered.find(r.signature) + std::strlen(r.signature), "0");
        const std::string cfg = "{\"provider\":" + json_quote(s.provider) + ",\"ak\":" + json_quote(s.ak) +
                                ",\"sk\":" + json_quote(s.sk) + ",\"token\":" + json_quote(s.token) +
                                ",\"bucket\":" + json_quote(s.bucket) + ",\"endpoint\":" + json_quote(s.endpoint) +
                                ",\"region\":" + json_quote(s.region) + "}";
        // The program reads exactly these three lines in this order: configuration, good address,
        // altered address.
        const std::vector<std::string> in = {cfg, url, altered};
        // The store holds one object, under the bucket and key set by storage(). The good address
        // is tried at 0, 59, 60 and 61 seconds and the altered one at 0, so its refusal cannot
        // come from expiry.
        const std::string prog =
            "/usr/bin/python3 -B -c \"import sys,json\nsys.path.insert(0,'" + kSrc +
            "/tools/cloud')\nfrom cloudemu.presign import presigned_get\n"
            "cfg=json.loads(sys.stdin.readline()); url=sys.stdin.readline().strip(); bad=sys.stdin.readline().strip()\n"
            "objs={('door-pics','/detect/1700000000.jpeg'):b'JPEG'}\n"
            "look=lambda b,k: objs.get((b,k))\n"
            "out=[presigned_get(cfg,url,1700000000+d,look) for d in (0,59,60,61)]+[presigned_get(cfg,bad,1700000000,look)]\n"
            "print(' '.join(str(o[0]) for o in out)); print(out[0][1].decode(), [o[2] for o in out])\"";
        const std::vector<std::string> out = python_lines(prog, in);
        // The first line holds the five statuses; the second holds the body of the first answer
        // and the emulator's reasons, which are printed when the statuses differ.
        ASSERT_GE(out.size(), 2u) << r.provider;
        EXPECT_EQ(out[0], r.want) << r.provider << " " << out[1] << "\n" << url;
        EXPECT_EQ(out[1].substr(0, 4), "JPEG") << r.provider;
    }
}

// The record of a ring kept through a restart: a fixed vector, round trips
// of each kind and picture type, and damaged bytes refused by kind.
TEST(HeldRingRecord, VectorAndRoundTrips) {
    HeldRingRecord r;
    r.time = 0x65538A00;  // 2023-11-14 13:20:00 UTC
    r.kind = 0;
    r.picture_type = 1;
    r.picture = {0xFF, 0xD8, 0xFF};
    // Magic, version, kind, picture type, time and picture length, the last two as four bytes with
    // the lowest first: 0x65538A00 is stored as 00 8A 53 65. The picture follows at offset 15 and
    // the checksum ends the record.
    const std::vector<uint8_t> want = {'K', 'H', 'R', 'G', 1, 0, 1, 0x00, 0x8A, 0x53, 0x65, 3, 0, 0, 0,
                                       0xFF, 0xD8, 0xFF, 0x1E, 0x16, 0xDE, 0x4A};  // CRC-32 (zlib's)
    EXPECT_EQ(encode_held_ring(r), want);
    struct Case {
        uint8_t kind, type;
        size_t picture;
    };
    // Kind 0 carries a picture of type 1 or 2, and kind 1 is accepted without a picture, with type
    // 0 or 1. A size of 70000 needs more than two length bytes, and the last case sits exactly on
    // the limit.
    for (const Case &c : {Case{0, 1, 3}, Case{0, 2, 70000}, Case{1, 1, 0}, Case{1, 0, 0}, Case{0, 1, kHeldRingPictureMax}}) {
        HeldRingRecord in;
        in.time = 1700000123u;
        in.kind = c.kind;
        in.picture_type = c.type;
        in.picture.assign(c.picture, 0x5A);
        const std::vector<uint8_t> b = encode_held_ring(in);
        // The fixed part is 4 + 1 + 1 + 1 + 4 + 4 + 4 = 19 bytes, so the 70000-byte picture gives
        // 70019.
        ASSERT_EQ(b.size(), kHeldRingOverhead + c.picture) << int(c.kind) << "/" << int(c.type);
        HeldRingRecord out;
        ASSERT_EQ(decode_held_ring(b.data(), b.size(), &out), HeldRingError::kNone);
        EXPECT_EQ(out.time, in.time);
        EXPECT_EQ(out.kind, in.kind);
        EXPECT_EQ(out.picture_type, in.picture_type);
        EXPECT_EQ(out.picture, in.picture);
    }
    // Fields the codec does not write.
    for (const Case &c : {Case{2, 1, 3}, Case{0, 3, 3}, Case{0, 0, 3}, Case{0, 1, kHeldRingPictureMax + 1}}) {
        HeldRingRecord in;
        in.kind = c.kind;
        in.picture_type = c.type;
        in.picture.assign(c.picture, 1);
        // An empty vector is the encoder's refusal: unknown kind, unknown type, a picture without
        // a type, and one byte over the limit.
        EXPECT_TRUE(encode_held_ring(in).empty()) << int(c.kind) << "/" << int(c.type) << "/" << c.picture;
    }
}

// A press taken on a clock not known yet keeps no time: its record is the
// same layout with time 0 (a reader that knows nothing of it reads it as
// it reads any record), and reads back as unknown. Records of known times,
// those written before included, read as they always did.
TEST(HeldRingRecord, APressOnAnUnknownClockKeepsNoTime) {
    HeldRingRecord r;
    r.time = 17;  // 17 s after a start that counts from 1970
    r.time_unknown = true;
    r.picture_type = 1;
    r.picture = {0xFF, 0xD8, 0xFF};
    // The 17 is gone: the four time bytes are zero because the flag overrides the value.
    const std::vector<uint8_t> want = {'K', 'H', 'R', 'G', 1, 0, 1, 0, 0, 0, 0, 3, 0, 0, 0,
                                       0xFF, 0xD8, 0xFF, 0xBA, 0x5C, 0x2D, 0x68};  // CRC-32 (zlib's)
    EXPECT_EQ(encode_held_ring(r), want);
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        bool unknown;
        uint32_t time;
    } cases[] = {
        {"unknown", want, true, 0},
        {"known, written before the field", {'K', 'H', 'R', 'G', 1, 0, 1, 0x00, 0x8A, 0x53, 0x65, 3, 0, 0, 0, 0xFF, 0xD8,
                                             0xFF, 0x1E, 0x16, 0xDE, 0x4A}, false, 0x65538A00},
    };
    for (const Case &c : cases) {
        HeldRingRecord out;
        // Starts from the opposite value, so the test fails if the decoder leaves the flag alone.
        out.time_unknown = !c.unknown;
        ASSERT_EQ(decode_held_ring(c.bytes.data(), c.bytes.size(), &out), HeldRingError::kNone) << c.name;
        EXPECT_EQ(out.time_unknown, c.unknown) << c.name;
        EXPECT_EQ(out.time, c.time) << c.name;
        EXPECT_EQ(out.picture, r.picture) << c.name;
        EXPECT_EQ(encode_held_ring(out), c.bytes) << c.name << ": round trip";
    }
    // A known time round-trips as known, whatever the time.
    for (const uint32_t t : {1u, 17u, 1700000000u, 0xFFFFFFFFu}) {
        // Time 0 stands for unknown, so 1 is the smallest known time. The 17 that was dropped
        // above is kept here because the flag is cleared.
        HeldRingRecord in = r, out;
        in.time = t;
        in.time_unknown = false;
        const std::vector<uint8_t> b = encode_held_ring(in);
        ASSERT_EQ(decode_held_ring(b.data(), b.size(), &out), HeldRingError::kNone);
        EXPECT_FALSE(out.time_unknown) << t;
        EXPECT_EQ(out.time, t);
    }
}

TEST(HeldRingRecord, DamagedBytesAreRefused) {
    HeldRingRecord r;
    r.time = 1700000000u;
    r.picture_type = 1;
    r.picture = {1, 2, 3, 4, 5};
    // 24 bytes: the header up to offset 14, the picture at 15 to 19, the checksum at 20 to 23. The
    // offsets changed below rely on this layout.
    const std::vector<uint8_t> good = encode_held_ring(r);
    // Rewrites the CRC after a change, so that the field check is reached.
    auto resealed = [](std::vector<uint8_t> b) {
        // The checksum covers all but its own four bytes and is stored lowest byte first.
        uint32_t crc = crc32_final(crc32_update(crc32_init(), b.data(), b.size() - 4));
        for (int i = 0; i < 4; ++i) b[b.size() - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
        return b;
    };
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        HeldRingError want;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, HeldRingError::kTruncated});
    cases.push_back({"magic only", {'K', 'H', 'R', 'G'}, HeldRingError::kTruncated});
    // Leaves 18 bytes, the whole header and three of the five picture bytes.
    cases.push_back({"cut in the picture", std::vector<uint8_t>(good.begin(), good.end() - 6), HeldRingError::kTruncated});
    cases.push_back({"cut in the checksum", std::vector<uint8_t>(good.begin(), good.end() - 1), HeldRingError::kTruncated});
    std::vector<uint8_t> b = good;
    b[0] = 'X';
    cases.push_back({"wrong magic", b, HeldRingError::kMagic});
    // As short as the case "magic only" but reported differently, so the magic has to be compared
    // before the length is judged.
    cases.push_back({"short, wrong magic", {'j', 'u', 'n', 'k'}, HeldRingError::kMagic});
    b = good;
    // The checksum is not renewed here, so the version must be checked first to give this result.
    b[4] = 2;
    cases.push_back({"version 2", b, HeldRingError::kVersion});
    b = good;
    // The length field still says 5, so the extra byte is a length error and not a checksum error.
    b.push_back(0);
    cases.push_back({"a byte too many", b, HeldRingError::kLength});
    b = good;
    // Declares a picture of 0x7FFFFFFF bytes. The decoder has to compare that with the bytes
    // present before it reads or allocates by it.
    b[11] = 0xFF, b[12] = 0xFF, b[13] = 0xFF, b[14] = 0x7F;
    cases.push_back({"huge length", b, HeldRingError::kTruncated});
    b = good;
    // Offset 16 is the second picture byte, which turns from 2 into 3.
    b[16] ^= 1;
    cases.push_back({"flipped picture bit", b, HeldRingError::kChecksum});
    b = good;
    b[7] ^= 1;
    cases.push_back({"flipped time bit", b, HeldRingError::kChecksum});
    b = good;
    // Without a new checksum this would end as kChecksum and the check of the kind would not be
    // reached.
    b[5] = 7;
    cases.push_back({"kind 7, sealed", resealed(b), HeldRingError::kField});
    b = good;
    // Type 0 is accepted only where there is no picture, and this record still carries five bytes.
    b[6] = 0;
    cases.push_back({"picture without type, sealed", resealed(b), HeldRingError::kField});
    for (const Case &c : cases) {
        HeldRingRecord out;
        // A marker value: a refused record must leave the caller's structure untouched.
        out.time = 42;
        EXPECT_EQ(decode_held_ring(c.bytes.data(), c.bytes.size(), &out), c.want)
            << c.name << ": " << held_ring_error_text(decode_held_ring(c.bytes.data(), c.bytes.size(), &out));
        EXPECT_EQ(out.time, 42u) << c.name << ": nothing written";
    }
    // With a size of 0 the decoder must return before it uses either pointer.
    EXPECT_EQ(decode_held_ring(nullptr, 0, nullptr), HeldRingError::kTruncated);
}

}  // namespace
