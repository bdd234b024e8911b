// The media encryptor, the P2P credentials and the camera MQTT handlers
// against the cloud emulator (its HTTPS API and its mosquitto), as child
// processes on loopback ports the kernel chose.
#include "cloud_emu_fixture.h"
#include "cloud_api.h"
#include "cloud_frame.h"
#include "digest_md5.h"
#include "gw_cntl.h"
#include "gw_upgrade.h"
#include "gw_upgrade_test_hooks.h"
#include "kova_encryptor.h"
#include "kova_encryptor_test_hooks.h"
#include "kova_ipc_mqt_proc.h"
#include "kova_ipc_p2p_common.h"
#include "kova_tls.h"
#include "kv_storage.h"
#include "log_capture.h"
#include "mqc_app.h"
#include "mqc_app_test_hooks.h"
#include "test_board.h"
#include "ws_db.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <set>
#include <sstream>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "mqt_proc_table.h"

namespace {

using namespace cloud_emu_test;

const char kUuid[] = "kova-ipc-uuid-0029";
const char kAuth[] = "authkeyipc000029";
const uint8_t kDbKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// Returns the record byte for byte, including a stored terminator, which is why the expectations
// add '\0'. An eight-character password reads back as nine bytes. "<absent>" tells a missing
// record from one that holds an empty text.
std::string kv(const char *key) {
    uint8_t *v = nullptr;
    uint32_t len = 0;
    if (kvs_read(key, &v, &len) != 0 || !v) return "<absent>";
    std::string s(reinterpret_cast<char *>(v), len);
    kvs_free_data(v);
    return s;
}

// Stores exactly the bytes given; callers that need a terminated record append '\0' themselves.
// The ASSERT leaves only this helper, so the calling test goes on after a failed write.
void kv_put(const char *key, const std::string &value) {
    ASSERT_EQ(kvs_write(key, reinterpret_cast<const uint8_t *>(value.data()), static_cast<uint32_t>(value.size())), 0);
}

std::string md5_hex(const std::string &s) {
    uni_md5_ctx c;
    uint8_t d[16];
    uni_md5_init(&c);
    uni_md5_update(&c, reinterpret_cast<const uint8_t *>(s.data()), static_cast<uint32_t>(s.size()));
    uni_md5_final(&c, d);
    char out[33];
    // Each step writes two digits and a terminator that the next step overwrites. The last one, i
    // = 15, fills out[30] to out[32], the end of the 33 bytes.
    for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

// Stays empty when the emulator did not start, which makes every SetUp fail at its assertion
// rather than run against nothing.
std::string g_api_url;

// One emulator serves the whole suite, while records, scripted answers, call lists and log are
// cleaned for each test. Whatever a test leaves in the emulator's device data stays visible to the
// next one.
class IpcCloud : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (start_emulator(kUuid, kAuth, "ipc29")) g_api_url = api_url();
    }
    static void TearDownTestSuite() { stop_emulator(); }

    void SetUp() override {
        ipc_test::start_capture();
        ASSERT_FALSE(g_api_url.empty());
        open_store(root_, kDbKey);
        // The store stays open across the tests of one run: start clean.
        for (const char *k : {ENC_KEY_RECORD, P2P_AUTH_INFO_KEY, P2P_PWD_KEY, P2P_TYPE_KEY}) kvs_delete(k);
        bind_station(Trust::kTlsCache, g_api_url);
        // A fatal assertion inside a helper returns only from that helper, so the failure has to
        // be looked up here to stop the rest of the setup.
        if (::testing::Test::HasFatalFailure()) return;
        encryptor_test_reset();
        // After this reset the three P2P records exist again, each holding just a terminator.
        // Tests therefore start from empty records, not from missing ones.
        iot_gw_reset_cb(0);
        clear_answers();
        // Each test sees its own calls.
        clear_calls();
        ipc_test::clear_log();
    }
    void TearDown() override {
        // The hooks go before the client is released and the trust after it. The status callback
        // is cleared as well, since get_gw_cntl() is shared by all the tests.
        mqc_set_camera_hooks(nullptr, nullptr);
        mqc_test_release();
        release_trust(Trust::kTlsCache);
        get_gw_cntl()->nw_stat_cb = nullptr;
    }
    // Reads the emulator's own state file, so a comparison with it proves what the cloud holds and
    // not merely what the device believes it sent.
    static std::string device_member(const char *name) {
        cJSON *d = cJSON_Parse(slurp(g_emu->state() + "/devices.json").c_str());
        std::string s = json_str(cJSON_GetObjectItem(d, g_emu->act().dev_id.c_str()), name);
        cJSON_Delete(d);
        return s;
    }
    // Scripts the emulator's reply for one API. Without --times a reply serves one call, after
    // which the emulator answers normally again; --times n covers n calls, and -1 lasts until
    // clear_answers().
    static void answer(const std::string &args) {
        int st = 0;
        const std::string out = g_emu->emu("answer " + args, &st);
        ASSERT_EQ(st, 0) << out;
    }

    kova_test::TempBoardRoot root_;
};

// ---- Media encryptor -------------------------------------------------------

const char kSecret[] = "kova.device.ipc.storage.secret.get";

TEST_F(IpcCloud, EncryptorTakesItsKeyFromTheStoreOrTheCloud) {
    // A stored key of 15 characters is not a key: one is fetched and stored.
    kv_put(ENC_KEY_RECORD, std::string("abcdefghijklmno") + '\0');
    Encryptor *e = GetEncryptorInstance();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->inited, 1u);
    const std::string cloud_key = device_member("encryptKey");
    ASSERT_EQ(cloud_key.size(), 16u);
    EXPECT_EQ(std::string(e->key), cloud_key);
    EXPECT_EQ(kv(ENC_KEY_RECORD), cloud_key + '\0');
    EXPECT_EQ(calls(kSecret), std::vector<std::string>{"ok"});

    // A stored key of 16 is used without asking the cloud.
    encryptor_test_reset();
    // The reset above makes the next GetEncryptorInstance() read the store again; without it the
    // key fetched in the first half would still be in use.
    kv_put(ENC_KEY_RECORD, std::string("0123456789abcdef") + '\0');
    e = GetEncryptorInstance();
    EXPECT_EQ(std::string(e->key), "0123456789abcdef");
    // The call list was not cleared, so a count of 1 is still the fetch from the first half and no
    // new one was made.
    EXPECT_EQ(calls(kSecret).size(), 1u);
    // Keys never reach the log whole.
    EXPECT_FALSE(ipc_test::logged(cloud_key)) << ipc_test::log_text();
    EXPECT_FALSE(ipc_test::logged("0123456789abcdef"));
}

TEST_F(IpcCloud, EncryptorRefusesKeysNotOf16AndKeepsItsKey) {
    kv_put(ENC_KEY_RECORD, std::string("0123456789abcdef") + '\0');
    Encryptor *e = GetEncryptorInstance();
    ASSERT_EQ(e->inited, 1u);
    const struct {
        const char *name, *answer;
        int ret;
    } rows[] = {
        {"17 characters", R"(--result '{"encryptKey":"0123456789abcdefX"}')", -803},
        {"15 characters", R"(--result '{"encryptKey":"0123456789abcde"}')", -803},
        {"a number", R"(--result '{"encryptKey":1234567890123456}')", -803},
        {"missing", R"(--result '{"other":"0123456789abcdef"}')", -803},
        {"refused", "--error REMOTE_API_RUN_UNKNOW_FAILED", -2006},
    };
    // A malformed reply gives -803 and a refused call passes on its own code. In each case both
    // copies of the key, the one in memory and the stored one, must be unchanged. The number row
    // has 16 digits and is refused for its type, not for its length.
    for (const auto &r : rows) {
        answer(std::string(kSecret) + " " + r.answer);
        EXPECT_EQ(UpdateEncryptInfo(), r.ret) << r.name;
        EXPECT_EQ(std::string(e->key), "0123456789abcdef") << r.name;
        EXPECT_EQ(kv(ENC_KEY_RECORD), std::string("0123456789abcdef") + '\0') << r.name;
    }
    // A check that finds a mismatch and a failing update keeps the old key
    // in use.
    answer(std::string(kSecret) + R"( --result '{"encryptKey":"0123456789abcdefX"}')");
    // The digest is not that of the current key, so the check goes to the cloud and returns the
    // failed update's -803.
    EXPECT_EQ(e->CheckAndUpdateEncKey(md5_hex("something else").c_str()), -803);
    EXPECT_EQ(e->has_key, 1u);
    unsigned char iv[16], out[32];
    uint32_t n = 0;
    const unsigned char in[5] = {1, 2, 3, 4, 5};
    // Encrypt() fills in the IV it used. Decrypting below with the old key written out as a
    // literal proves which key was really applied. Five bytes are padded to one block of 16.
    ASSERT_EQ(e->Encrypt(in, 5, out, &n, iv), 0);
    unsigned char back[32];
    uint32_t m = 0;
    const unsigned char key[] = "0123456789abcdef";
    ASSERT_EQ(OpensslAES_CBC128_decrypt(out, n, back, &m, key, iv), 0);
    EXPECT_EQ(m, 5u);
    EXPECT_EQ(std::memcmp(back, in, 5), 0);
}

TEST_F(IpcCloud, EncryptorCheckKeepsAMatchingKeyAndFetchesOnAMismatch) {
    kv_put(ENC_KEY_RECORD, std::string("0123456789abcdef") + '\0');
    Encryptor *e = GetEncryptorInstance();
    ASSERT_EQ(e->inited, 1u);
    // The argument is the MD5 of the key the caller expects, as lowercase hex. A match with the
    // key in use ends the check without any request.
    EXPECT_EQ(e->CheckAndUpdateEncKey(md5_hex("0123456789abcdef").c_str()), 0);
    EXPECT_TRUE(calls(kSecret).empty());
    answer(std::string(kSecret) + R"( --result '{"encryptKey":"fedcba9876543210"}')");
    // The fetched key is taken although its MD5 is not the one asked for: the digest decides
    // whether to fetch, not whether to accept the result.
    EXPECT_EQ(e->CheckAndUpdateEncKey(md5_hex("0123456789abcdef-old").c_str()), 0);
    EXPECT_EQ(calls(kSecret), std::vector<std::string>{"ok"});
    EXPECT_EQ(std::string(e->key), "fedcba9876543210");
    EXPECT_EQ(kv(ENC_KEY_RECORD), std::string("fedcba9876543210") + '\0');
    EXPECT_EQ(e->CheckAndUpdateEncKey(md5_hex("fedcba9876543210").c_str()), 0);
    EXPECT_EQ(calls(kSecret).size(), 1u);
}

// A failed fetch still yields a non-null object, so callers have to look at inited and not at the
// pointer. The failure is not final, because a later GetEncryptorInstance() tries the cloud again.
TEST_F(IpcCloud, EncryptorWithoutAKeyStaysUninitialised) {
    answer(std::string(kSecret) + " --error REMOTE_API_RUN_UNKNOW_FAILED");
    Encryptor *e = GetEncryptorInstance();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->inited, 0u);
    EXPECT_EQ(e->CheckAndUpdateEncKey(md5_hex("x").c_str()), -1);
    // The next call tries again and the cloud now answers.
    e = GetEncryptorInstance();
    EXPECT_EQ(e->inited, 1u);
    EXPECT_EQ(std::string(e->key), device_member("encryptKey"));
}

TEST_F(IpcCloud, EncryptorOutputOpensslDecryptsWithFreshIvs) {
    kv_put(ENC_KEY_RECORD, std::string("00112233aabbccdd") + '\0');
    Encryptor *e = GetEncryptorInstance();
    ASSERT_EQ(e->inited, 1u);
    const std::regex iv_form("^[0-9a-f]{16}$");
    std::string last_iv;
    const struct {
        // Padding adds 1 to 16 bytes, so the output is (len / 16 + 1) * 16: 0 gives 16, 16 gives
        // 32 and 17 gives 32. A length that is already a multiple of 16 grows by a whole block.
        uint32_t len, out;
    } rows[] = {{0, 16}, {16, 32}, {17, 32}};
    for (const auto &r : rows) {
        // Sixteen spare bytes cover the largest possible padding. For the row of length 0,
        // in.data() may be null.
        std::vector<unsigned char> in(r.len), out(r.len + 16);
        // The values run from 200 down to 184, all above 127, so a mix-up of signed and unsigned
        // bytes would show in the numbers compared below.
        for (uint32_t i = 0; i < r.len; ++i) in[i] = static_cast<unsigned char>(200 - i);
        unsigned char iv[16];
        uint32_t n = 0;
        ASSERT_EQ(e->Encrypt(in.data(), r.len, out.data(), &n, iv), 0);
        EXPECT_EQ(n, r.out);
        const std::string ivs(reinterpret_cast<char *>(iv), 16);
        EXPECT_TRUE(std::regex_match(ivs, iv_form)) << ivs;
        // Two IVs made within one second differ.
        EXPECT_NE(ivs, last_iv);
        last_iv = ivs;
        const std::string f = root_.dir() + "/c.bin";
        FILE *fp = std::fopen(f.c_str(), "wb");
        std::fwrite(out.data(), 1, n, fp);
        std::fclose(fp);
        std::string ivhex, keyhex;
        // The IV is 16 characters of hex text, and those characters are themselves the 16 IV
        // bytes. For openssl they are turned into hex once more: the character '0' becomes "30",
        // giving 32 digits.
        for (unsigned char c : ivs) {
            char b[3];
            std::snprintf(b, 3, "%02x", c);
            ivhex += b;
        }
        for (char c : std::string("00112233aabbccdd")) {
            char b[3];
            std::snprintf(b, 3, "%02x", static_cast<unsigned char>(c));
            keyhex += b;
        }
        int st = 0;
        const std::string plain =
            run("openssl enc -d -aes-128-cbc -K " + keyhex + " -iv " + ivhex + " -in " + f + " | od -An -tu1 -v", &st);
        EXPECT_EQ(st, 0) << plain;
        std::string want;
        for (unsigned char c : in) want += " " + std::to_string(c);
        std::string got;
        // od starts every output line with a blank, so dropping the newlines does not run two
        // numbers together. The row of 17 bytes is the one that spans two lines.
        for (char c : plain)
            if (c != '\n') got.push_back(c);
        // od pads its columns; compare the numbers.
        std::istringstream gs(got), ws(want);
        std::vector<int> gv, wv;
        for (int x; gs >> x;) gv.push_back(x);
        for (int x; ws >> x;) wv.push_back(x);
        EXPECT_EQ(gv, wv) << r.len;
        // And ours decrypts it back.
        std::vector<unsigned char> back(n);
        uint32_t m = 0;
        // The plain length is known only after the padding is removed, so the buffer has the
        // cipher text's size and is cut to m afterwards.
        ASSERT_EQ(e->Decrypt(out.data(), n, back.data(), &m, iv), 0);
        EXPECT_EQ(m, r.len);
        back.resize(m);
        EXPECT_EQ(back, in);
    }
}

TEST_F(IpcCloud, EncryptorDecryptReportsDataThatIsNotWellPadded) {
    kv_put(ENC_KEY_RECORD, std::string("00112233aabbccdd") + '\0');
    Encryptor *e = GetEncryptorInstance();
    ASSERT_EQ(e->inited, 1u);
    const unsigned char key[] = "00112233aabbccdd";
    const unsigned char iv[] = "0123456789abcdef";
    // One block whose last plain byte is 20: the padding block is dropped.
    unsigned char block[16], c[32], out[32];
    std::memset(block, 'A', 16);
    block[15] = 20;
    uint32_t n = 0;
    // Encrypting a full block gives 32 bytes: the block itself and one of padding. Passing only
    // the first 16 to Decrypt() makes the byte 20 stand where the padding length is read, and that
    // may be 16 at most.
    ASSERT_EQ(OpensslAES_CBC128_encrypt(block, 16, c, &n, key, iv), 0);
    // The marker 777 shows that a failed Decrypt() leaves the length alone. The call with 17 bytes
    // fails because the input is not a whole number of blocks, and all 32 bytes decrypt to the
    // original 16.
    uint32_t m = 777;
    EXPECT_EQ(e->Decrypt(c, 16, out, &m, iv), -1);
    EXPECT_EQ(m, 777u);
    EXPECT_EQ(e->Decrypt(c, 17, out, &m, iv), -1);
    EXPECT_EQ(e->Decrypt(c, 32, out, &m, iv), 0);
    EXPECT_EQ(m, 16u);
}

// ---- P2P credentials -------------------------------------------------------

const char kPwApi[] = "kova.device.ipc.password.update";
const char kCfgApi[] = "kova.device.ipc.p2p.config.get";
// "ad" and six hex digits make eight characters, which is why the password buffers have nine
// bytes.
const std::regex kPwForm("^ad[0-9a-f]{6}$");

// A new password must be the same in three places: the caller's buffer, the cloud and the store.
// Once it is stored, later calls return it without another registration.
TEST_F(IpcCloud, PasswordIsRandomRegisteredAndKept) {
    char pw[9] = {};
    ASSERT_EQ(kova_ipc_p2p_get_pw(pw), 0);
    EXPECT_TRUE(std::regex_match(std::string(pw), kPwForm)) << pw;
    EXPECT_EQ(device_member("p2pPassword"), pw);
    EXPECT_EQ(kv(P2P_PWD_KEY), std::string(pw) + '\0');
    EXPECT_EQ(calls(kPwApi), std::vector<std::string>{"ok"});
    char again[9] = {};
    ASSERT_EQ(kova_ipc_p2p_get_pw(again), 0);
    EXPECT_STREQ(again, pw);
    EXPECT_EQ(calls(kPwApi).size(), 1u);

    p2p_auth_rec rec;
    // The fill of 0x55 makes untouched bytes visible, so the zeros found in the unused part must
    // have been written by the function.
    std::memset(&rec, 0x55, sizeof rec);
    ASSERT_EQ(kova_ipc_get_p2p_auth(&rec), 0);
    EXPECT_EQ(sizeof rec, 68u);
    EXPECT_STREQ(rec.user, P2P_LOGIN_USER);
    EXPECT_EQ(std::strlen(P2P_LOGIN_USER), 5u);
    EXPECT_STREQ(rec.passwd, pw);
    EXPECT_EQ(std::string(rec.local_key), g_emu->act().local_key);
    for (uint8_t b : rec.unused) EXPECT_EQ(b, 0);
    EXPECT_EQ(kova_ipc_get_p2p_auth(nullptr), -2);
    // The password never reaches the log whole.
    EXPECT_FALSE(ipc_test::logged(pw)) << ipc_test::log_text();

    // Passwords differ from run to run (time-made ones would repeat within
    // a second).
    std::set<std::string> seen;
    for (int i = 0; i < 5; ++i) {
        // The reset empties the stored password; without it the calls would all return the first
        // one.
        iot_gw_reset_cb(0);
        char p[9] = {};
        ASSERT_EQ(kova_ipc_p2p_get_pw(p), 0);
        EXPECT_TRUE(std::regex_match(std::string(p), kPwForm)) << p;
        seen.insert(p);
    }
    // Six hex digits allow 16777216 values. Asking for four different ones out of five leaves room
    // for one chance repeat.
    EXPECT_GE(seen.size(), 4u);
}

TEST_F(IpcCloud, PasswordRegistrationIsTriedTwentyTimes) {
    answer(std::string(kPwApi) + " --error REMOTE_API_RUN_UNKNOW_FAILED --times 3");
    char pw[9] = {};
    ASSERT_EQ(kova_ipc_p2p_get_pw(pw), 0);
    // Three refusals and one success make four calls, all within the single kova_ipc_p2p_get_pw()
    // above.
    EXPECT_EQ(calls(kPwApi).size(), 4u);
    EXPECT_EQ(device_member("p2pPassword"), pw);
    EXPECT_TRUE(ipc_test::logged("passwd update failed [3]"));

    iot_gw_reset_cb(0);
    answer(std::string(kPwApi) + " --error REMOTE_API_RUN_UNKNOW_FAILED --times 40");
    char none[9] = {};
    EXPECT_EQ(kova_ipc_p2p_get_pw(none), -1);
    // The limit is 20 tries per call, so the total goes from 4 to 24 and 20 of the 40 scripted
    // refusals are left.
    EXPECT_EQ(calls(kPwApi).size(), 24u);
    EXPECT_TRUE(ipc_test::logged("p2p passwd update failed"));
    EXPECT_EQ(kv(P2P_PWD_KEY), std::string("") + '\0');
    // Without a password the login record is refused, not handed out with
    // an empty password for logins to be checked against.
    p2p_auth_rec rec;
    std::memset(&rec, 0x55, sizeof rec);
    EXPECT_NE(kova_ipc_get_p2p_auth(&rec), 0);
    // Asking for the login record tries to register again and uses up the remaining 20 refusals:
    // 24 + 20 = 44.
    EXPECT_EQ(calls(kPwApi).size(), 44u);
    // A refused record is zeroed throughout, so a caller that misses the result finds neither its
    // own old bytes nor a partly filled login.
    for (size_t i = 0; i < sizeof rec; ++i) EXPECT_EQ(reinterpret_cast<const uint8_t *>(&rec)[i], 0) << i;
}

// The stored type is compared as text, so "4" counts as up to date while "04" leads to a fetch.
// After a fetch the record holds "4" again.
TEST_F(IpcCloud, ConfigurationIsFetchedForType4Only) {
    EXPECT_EQ(kova_ipc_check_p2p_auth_update(), 0);
    EXPECT_EQ(calls(kCfgApi), std::vector<std::string>{"ok"});
    EXPECT_EQ(kv(P2P_TYPE_KEY), std::string("4") + '\0');
    P2pAuthParam p;
    ASSERT_EQ(kova_ipc_p2p_get_auth_param(&p), 0);
    // The emulator builds the id from 12 characters of the device id, starting at the third. A
    // device id of kvdev0000000000001 would give KOVA-dev000000000.
    EXPECT_EQ(std::string(p.p2p_id), "KOVA-" + g_emu->act().dev_id.substr(2, 12));
    EXPECT_STREQ(p.init_str, "KOVA-TEST-INIT-0001");
    EXPECT_STREQ(p.wakeup_servers[0], "127.0.0.1:10001");
    EXPECT_EQ(p.type, 4u);
    char id[30];
    ASSERT_EQ(kova_ipc_p2p_get_id(id), 0);
    EXPECT_STREQ(id, p.p2p_id);
    // Secrets of the configuration never reach the log.
    EXPECT_FALSE(ipc_test::logged("kvp2pkey0000001")) << ipc_test::log_text();

    EXPECT_EQ(kova_ipc_check_p2p_auth_update(), 0);
    EXPECT_EQ(calls(kCfgApi).size(), 1u) << "type \"4\" does not fetch again";
    kv_put(P2P_TYPE_KEY, std::string("04") + '\0');
    EXPECT_EQ(kova_ipc_check_p2p_auth_update(), 0);
    EXPECT_EQ(calls(kCfgApi).size(), 2u) << "type \"04\" fetches again";
    EXPECT_EQ(kv(P2P_TYPE_KEY), std::string("4") + '\0');
    // A failing fetch is retried until the cloud answers.
    kv_put(P2P_TYPE_KEY, std::string("") + '\0');
    answer(std::string(kCfgApi) + " --error REMOTE_API_RUN_UNKNOW_FAILED --times 2");
    EXPECT_EQ(kova_ipc_check_p2p_auth_update(), 0);
    // The list still holds the two earlier fetches. The last three entries come from a single
    // call, which kept trying through both refusals until it got an answer.
    const std::vector<std::string> want{"ok", "ok", "REMOTE_API_RUN_UNKNOW_FAILED", "REMOTE_API_RUN_UNKNOW_FAILED", "ok"};
    EXPECT_EQ(calls(kCfgApi), want);
}

TEST_F(IpcCloud, AuthParametersFromStoredConfigurations) {
    // Members that are missing or of the wrong type do not fail the parse: the type falls back to
    // 2, a server to an empty text, and servers after the third are dropped. Text that is not
    // complete JSON gives -802, and an empty record gives -1.
    const struct {
        const char *name, *stored;
        int ret;
        const char *servers[3];
        uint32_t type;
    } rows[] = {
        {"four servers", R"({"p2pId":"P","wakeupServerList":["a","b","c","d"],"type":6})", 0, {"a", "b", "c"}, 6},
        {"one server", R"({"p2pId":"P","wakeupServerList":["a"]})", 0, {"a", "", ""}, 2},
        {"no type", R"({"p2pId":"P"})", 0, {"", "", ""}, 2},
        {"type of a text", R"({"type":"4"})", 0, {"", "", ""}, 2},
        {"servers not texts", R"({"wakeupServerList":[1,"b",{}],"type":4})", 0, {"", "b", ""}, 4},
        {"not JSON", "p2pId=P", -802, {}, 0},
        {"cut JSON", R"({"p2pId":"P")", -802, {}, 0},
        {"empty", "", -1, {}, 0},
    };
    for (const auto &r : rows) {
        kv_put(P2P_AUTH_INFO_KEY, std::string(r.stored) + '\0');
        P2pAuthParam p;
        // The fill holds no zero byte, so a text member the function left unwritten would not
        // compare equal to "".
        std::memset(&p, 0x7f, sizeof p);
        EXPECT_EQ(kova_ipc_p2p_get_auth_param(&p), r.ret) << r.name;
        // Rows that fail have null server pointers, and nothing is expected of the structure's
        // contents after an error.
        if (r.ret != 0) continue;
        for (int i = 0; i < 3; ++i) EXPECT_STREQ(p.wakeup_servers[i], r.servers[i]) << r.name << " " << i;
        EXPECT_EQ(p.type, r.type) << r.name;
    }
    EXPECT_EQ(kova_ipc_p2p_get_auth_param(nullptr), -2);
    EXPECT_EQ(kova_ipc_p2p_get_id(nullptr), -2);
    EXPECT_EQ(sizeof(P2pAuthParam), 304u);
    // Long texts are cut to their field.
    kv_put(P2P_AUTH_INFO_KEY, std::string(R"({"p2pId":")") + std::string(100, 'x') + R"(","crcKey":"0123456789ABC"})" + '\0');
    P2pAuthParam p;
    ASSERT_EQ(kova_ipc_p2p_get_auth_param(&p), 0);
    // The id keeps 29 characters and the CRC key 9 of its 13, with the terminator after them. This
    // is also why the buffer passed to kova_ipc_p2p_get_id() has 30 bytes.
    EXPECT_EQ(std::string(p.p2p_id), std::string(29, 'x'));
    EXPECT_EQ(std::string(p.crc_key), "012345678");
}

// The station's own firmware held at its first bytes by the application:
// the download runs until released.
struct HeldDownload {
    // A handshake between the test and the download's thread: the data callback sets "in" and then
    // waits for "go", and the end callback sets "ended". All three flags are guarded by mu.
    std::mutex mu;
    std::condition_variable cv;
    bool in = false, go = false, ended = false;
};
// Allocated and never deleted, so the mutex and the condition variable still exist if a download
// callback runs while the process is ending.
HeldDownload &g_held = *new HeldDownload;

// A P2P password registered, or refused past its limit, while the
// station's firmware is downloaded leaves the upgrade state (in which the
// cloud's messages are dropped) until the download ends.
TEST_F(IpcCloud, APasswordUpdateDuringADownloadLeavesTheUpgradeState) {
    const std::string f = root_.dir() + "/fw.bin";
    {
        std::ofstream o(f, std::ios::binary);
        o << std::string(40000, 'f');
    }
    int st = 0;
    const std::string out = g_emu->emu("firmware " + f + " --version 1.0.1 --offer upgrade --mode range", &st);
    ASSERT_EQ(st, 0) << out;
    cJSON *res = nullptr;
    ASSERT_EQ(http_get_gw_upgrd_if(0, &res), 0);
    fw_ug ug{};
    ASSERT_EQ(gw_upgrd_parse_offer(res, 0, &ug), 0);
    cJSON_Delete(res);
    {
        std::lock_guard<std::mutex> lk(g_held.mu);
        // The object is shared by the whole process. A "go" left over from an earlier run would
        // let the download pass without stopping.
        g_held.in = g_held.go = g_held.ended = false;
    }
    ASSERT_EQ(gw_upgrade_start(
                  nullptr, &ug,
                  [](const fw_ug *, uint32_t, uint32_t, const uint8_t *, uint32_t, uint32_t *, void *) {
                      std::unique_lock<std::mutex> lk(g_held.mu);
                      g_held.in = true;
                      g_held.cv.notify_all();
                      // Waiting gives up the mutex, so the test can see "in" and later set "go".
                      // Once "go" is set it stays set, and callbacks for later data do not stop.
                      g_held.cv.wait(lk, [] { return g_held.go; });
                      return op_ret(OPRT_OK);
                  },
                  nullptr,
                  [](const fw_ug *, int, void *) {
                      std::lock_guard<std::mutex> lk(g_held.mu);
                      g_held.ended = true;
                  },
                  0, 0),
              OPRT_OK);
    {
        std::unique_lock<std::mutex> lk(g_held.mu);
        ASSERT_TRUE(g_held.cv.wait_for(lk, std::chrono::seconds(30), [] { return g_held.in; }))
            << "the download did not begin";
    }
    const struct {
        const char *what;
        const char *answer;  // of the password call (nullptr: it is registered)
        // Each call of the permit hook makes one attempt. The 22nd refusal in a row is the one
        // that raises GW_EXT_P2P_PWD_FAIL when no download is running, so 22 calls reach the point
        // where the upgrade state could be overwritten.
        int calls, result;
    } rows[] = {{"registered", nullptr, 1, 0},
                {"refused past its limit", " --error REMOTE_API_RUN_UNKNOW_FAILED --times 22", 22, -1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        iot_gw_reset_cb(0);
        clear_answers();
        if (r.answer) answer(std::string(kPwApi) + r.answer);
        for (int i = 0; i < r.calls; ++i) EXPECT_EQ(iot_permit_mqtt_connect_cb(), r.result) << i;
        EXPECT_EQ(get_gw_ext_stat(), GW_EXT_GW_UPGRADE) << "the password update ended the upgrade state";
    }
    {
        std::lock_guard<std::mutex> lk(g_held.mu);
        g_held.go = true;
    }
    g_held.cv.notify_all();
    // "go" has to be set before this wait, or the held callback would never return and the upgrade
    // would still be running at the timeout. The normal state is expected only once the download
    // has ended.
    EXPECT_TRUE(wait_until([] { return !gw_upgrade_running(); }, 30000)) << "the download did not end";
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_NORMAL);
    kvs_delete("gw_ug_end");  // the upgrade's end, for the cloud
    gw_upgrade_restart_for_test();
}

// The hook registers once per call, unlike kova_ipc_p2p_get_pw() with its 20 tries. Refusals 1 to
// 21 leave the status alone, the 22nd raises it, and the 23rd call meets no scripted refusal,
// registers, and brings the status back to normal.
TEST_F(IpcCloud, PermitHookRegistersFirstAndRaisesStatus7AfterOver20Refusals) {
    answer(std::string(kPwApi) + " --error REMOTE_API_RUN_UNKNOW_FAILED --times 22");
    for (int i = 1; i <= 21; ++i) {
        EXPECT_EQ(iot_permit_mqtt_connect_cb(), -1) << i;
        EXPECT_NE(get_gw_ext_stat(), GW_EXT_P2P_PWD_FAIL) << i;
    }
    EXPECT_EQ(iot_permit_mqtt_connect_cb(), -1);
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_P2P_PWD_FAIL);
    EXPECT_EQ(kv(P2P_PWD_KEY), std::string("") + '\0');
    EXPECT_EQ(iot_permit_mqtt_connect_cb(), 0);
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_NORMAL);
    const std::string pw = kv(P2P_PWD_KEY);
    // Eight characters and the stored terminator; the terminator is cut off before the password is
    // compared with the form and with the cloud.
    ASSERT_EQ(pw.size(), 9u);
    EXPECT_TRUE(std::regex_match(pw.substr(0, 8), kPwForm));
    EXPECT_EQ(device_member("p2pPassword"), pw.substr(0, 8));
    EXPECT_EQ(calls(kPwApi).size(), 23u);
    // Permitted from now on without asking the cloud.
    EXPECT_EQ(iot_permit_mqtt_connect_cb(), 0);
    EXPECT_EQ(calls(kPwApi).size(), 23u);

    // A reset empties the three records; the next connection registers a
    // new password first.
    kova_ipc_check_p2p_auth_update();
    // Makes sure the configuration record has content first, as otherwise finding it empty after
    // the reset would prove nothing.
    ASSERT_NE(kv(P2P_AUTH_INFO_KEY), std::string("") + '\0');
    EXPECT_EQ(iot_gw_reset_cb(0), 0);
    EXPECT_EQ(kv(P2P_AUTH_INFO_KEY), std::string("") + '\0');
    EXPECT_EQ(kv(P2P_PWD_KEY), std::string("") + '\0');
    EXPECT_EQ(kv(P2P_TYPE_KEY), std::string("") + '\0');
    EXPECT_EQ(iot_permit_mqtt_connect_cb(), 0);
    EXPECT_EQ(calls(kPwApi).size(), 24u);
    const std::string pw2 = kv(P2P_PWD_KEY);
    EXPECT_EQ(device_member("p2pPassword"), pw2.substr(0, 8));
}

// ---- MQTT: the permit hook and the handlers through the broker -------------

std::mutex g_mu;
std::vector<int> g_status;

// Callbacks go into the captured log stream, so that they keep their
// order with the MQTT layer's lines.
void rec(const std::string &s) {
    std::lock_guard<std::mutex> lk(ipc_test::g_log_mu);
    ipc_test::g_log_lines.push_back("CALL " + s);
}
// Quotes keep an empty text, shown as "", apart from a null pointer, shown as null, so the handler
// table can expect either one.
std::string q(const char *s) { return s ? std::string("\"") + s + "\"" : "null"; }
void on_echo(const char *url) { rec("echo(" + q(url) + ")"); }
void on_cast(const char *url) { rec("cast(" + q(url) + ")"); }
void on_order(const char *a, const char *m) { rec("order(" + q(a) + "," + q(m) + ")"); }
void on_event(const char *a, int d, const char *ext) { rec("event(" + q(a) + "," + std::to_string(d) + "," + q(ext) + ")"); }
void on_doorbell(const char *e, const char *d) { rec("doorbell(" + q(e) + "," + q(d) + ")"); }
int on_rtc(const char *dev, const char *t, uint32_t len) {
    rec("rtc(" + q(dev) + "," + q(t) + "," + std::to_string(len) + ")");
    return 0;
}
void on_ai(const char *a, const char *m) { rec("ai(" + q(a) + "," + q(m) + ")"); }
// This callback owns the id list and must release it with cJSON_free; the other text callbacks
// here leave their arguments alone. Blanks, tabs and newlines are stripped first, so the
// comparison does not depend on how the list was formatted.
void on_sync(const char *a, char *ids) {
    std::string c;
    for (const char *p = ids; p && *p; ++p)
        if (*p != '\n' && *p != '\t' && *p != ' ') c.push_back(*p);
    rec("sync(" + q(a) + "," + (ids ? q(c.c_str()) : "null") + ")");
    cJSON_free(ids);
}
// Only the printed copy is freed; the data object still belongs to the handler that passed it.
void on_moto(cJSON *data) {
    char *t = cJSON_PrintUnformatted(data);
    rec(std::string("moto(") + (t ? t : "") + ")");
    cJSON_free(t);
}
void on_status(uint8_t s) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_status.push_back(s);
}

// Sets or clears all the callbacks together, so that the same handlers can be run once with
// receivers and once with none.
void slots(bool on) {
    kova_ipc_set_echo_show_cb(on ? on_echo : nullptr);
    kova_ipc_set_chromecast_cb(on ? on_cast : nullptr);
    kova_ipc_set_cloud_storage_order_cb(on ? on_order : nullptr);
    kova_ipc_set_cloud_storage_event_cb(on ? on_event : nullptr);
    kova_ipc_set_doorbell_status_cb(on ? on_doorbell : nullptr);
    kova_ipc_set_rtc_msg_cb(on ? on_rtc : nullptr);
    kova_ipc_set_ai_detect_storage_cb(on ? on_ai : nullptr);
    kova_ipc_set_local_ai_data_sync_cb(on ? on_sync : nullptr);
    kova_ipc_set_moto_msg_cb(on ? on_moto : nullptr);
}

bool device_connected() {
    // Looks through the broker's log for this device's id, so a connection made earlier in the run
    // counts as well. The test therefore checks first that there has been none.
    return g_emu->mosquitto_log().find("as " + g_emu->act().dev_id) != std::string::npos;
}

TEST_F(IpcCloud, MqttConnectsOnlyAfterThePasswordIsRegisteredAndHandlersGetTheCloudsMessages) {
    const std::string dev = g_emu->act().dev_id;
    ASSERT_FALSE(device_connected());
    // The cloud refuses every registration until the test lets it pass.
    answer(std::string(kPwApi) + " --error REMOTE_API_RUN_UNKNOW_FAILED --times -1");
    get_gw_cntl()->nw_stat_cb = on_status;
    // The hooks must be in place before mqc_app_init(), because the client asks the permit hook
    // before it connects and would otherwise have nothing to hold it back.
    mqc_set_camera_hooks(iot_permit_mqtt_connect_cb, iot_register_extra_mqt_cb);
    ASSERT_EQ(mqc_app_init(nullptr), 0);
    // Two refused registrations show that the client keeps asking by itself, and that it has still
    // not connected after the first refusal.
    ASSERT_TRUE(wait_until([&] { return calls(kPwApi).size() >= 2; }, 60000));
    EXPECT_FALSE(device_connected()) << g_emu->mosquitto_log();
    EXPECT_EQ(get_mqc_conn_stat(), 0);
    clear_answers();
    ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 60000)) << ipc_test::log_text();
    EXPECT_TRUE(device_connected());
    const std::vector<std::string> pw_calls = calls(kPwApi);
    ASSERT_FALSE(pw_calls.empty());
    EXPECT_EQ(pw_calls.back(), "ok");
    // Success may appear only as the last entry: once registered, the client connects without
    // registering again. Writing i + 1 < size avoids the wrap-around of size() - 1 on an empty
    // list.
    for (size_t i = 0; i + 1 < pw_calls.size(); ++i) EXPECT_NE(pw_calls[i], "ok");
    EXPECT_EQ(device_member("p2pPassword") + '\0', kv(P2P_PWD_KEY));

    // Every row of the handler table (the Wi-Fi migrate parser has no
    // protocol number) through the broker, those with callbacks first, then
    // the others. A message of an unknown protocol after each row marks the
    // row's end in the one ordered stream of log lines and callbacks (both
    // come from the MQTT thread, one message at a time).
    for (bool with_slots : {true, false}) {
        slots(with_slots);
        std::vector<const mqt_row *> rows;
        std::string lines;
        // Markers count from 9001 in the first pass and from 9501 in the second. The split below
        // looks for "MQ Not Find 9", so no row's protocol number may begin with 9; the 999 row is
        // skipped a few lines down.
        int marker = with_slots ? 9000 : 9500;
        for (const mqt_row &r : kMqtRows) {
            if (r.protocol == 999 || r.slots != with_slots) continue;
            rows.push_back(&r);
            lines += std::to_string(r.protocol) + "\t" + r.data + "\n";
            lines += std::to_string(++marker) + "\t{}\n";
        }
        const std::string file = root_.dir() + "/rows.txt";
        {
            std::ofstream f(file);
            f << lines;
        }
        // Cleared just before sending, so that the first segment holds nothing but what the first
        // row caused.
        ipc_test::clear_log();
        int st = 0;
        const std::string out = run(kPy + " -B " + kSrc + "/tests/ipc_cloud/send_rows.py " + g_emu->state() + " " +
                                        dev + " " + file,
                                    &st);
        ASSERT_EQ(st, 0) << out;
        // The blank at the end keeps a marker from matching a longer number that starts with the
        // same digits. Messages are handled one at a time, so once the last marker is logged,
        // every row before it is done.
        const std::string last = "MQ Not Find " + std::to_string(marker) + " ";
        ASSERT_TRUE(wait_until([&] { return ipc_test::logged(last); }, 60000)) << ipc_test::log_text();

        // Split the stream at the markers: one segment per row.
        std::vector<std::vector<std::string>> seg(1);
        {
            std::lock_guard<std::mutex> lk(ipc_test::g_log_mu);
            for (const std::string &l : ipc_test::g_log_lines) {
                if (l.find("MQ Not Find 9") != std::string::npos) {
                    // Each marker closes one row and opens the next segment, so n rows give n + 1
                    // segments. The last one holds whatever was logged after the final marker and
                    // is not compared.
                    seg.emplace_back();
                    continue;
                }
                seg.back().push_back(l);
            }
        }
        ASSERT_GE(seg.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            const mqt_row &r = *rows[i];
            std::string want = r.call ? r.call : "";
            const std::string fixed_id = "kvdev0000000000001";
            // The table is written with a fixed device id, which is replaced by the id the
            // emulator gave this run.
            if (want.find(fixed_id) != std::string::npos) want.replace(want.find(fixed_id), fixed_id.size(), dev);
            std::vector<std::string> got;
            bool failed = false, with_ret = false;
            const std::string fail = "MQ Not Find " + std::to_string(r.protocol) + " Or Handler Err";
            const std::string tail = "op_ret:" + std::to_string(r.ret);
            for (const std::string &l : seg[i]) {
                if (l.rfind("CALL ", 0) == 0) got.push_back(l.substr(5));
                if (l.find(fail) == std::string::npos) continue;
                failed = true;
                // The character after the number must not be a digit, or an expected -2 would also
                // match a logged -20. At the very end of the line, indexing a std::string yields a
                // zero byte, which is not a digit.
                const size_t at = l.find(tail);
                with_ret = with_ret ||
                           (at != std::string::npos && !std::isdigit(static_cast<unsigned char>(l[at + tail.size()])));
            }
            // A row without an expected call must produce no callback at all, and the others
            // exactly one: the first must match and a second is refused by the next check.
            EXPECT_EQ(got.empty() ? "" : got[0], want) << r.name;
            EXPECT_LE(got.size(), 1u) << r.name;
            // The layer logs a handler's failure with its result.
            EXPECT_EQ(failed, r.ret != 0) << r.name;
            if (r.ret != 0) {
                EXPECT_TRUE(with_ret) << r.name;
            }
        }
    }
    // The callbacks are process-wide, so they are cleared before the test ends.
    slots(false);
}

}  // namespace
