// Object storage end to end against the cloud emulator: per provider a
// configuration, the storage host's CA fetched from the cloud, a PUT stored
// byte for byte, and refusals of a bad signature, token or clock; an
// encrypted picture decrypted by the emulator and by openssl.
#include "cloud_emu_fixture.h"
#include "test_board.h"

#include "cloud_storage.h"
#include "cloud_storage_test_hooks.h"
#include "gw_active.h"
#include "mem_pool.h"
#include "uni_msg_queue.h"
#include "uni_time.h"

#include <cstdlib>

using namespace cloud_emu_test;

namespace {

// Runs the upload code as a registered device against a running emulator that all tests of the
// suite share. Suite setup starts the emulator and copies the device's identity and the service
// address into the gateway state; after that a test picks a provider, fetches a configuration and
// uploads with it. What arrived is read back through the emulator's command line and compared with
// what was sent. A direct upload succeeds only after the CA of its storage host has been
// requested, so that request has to come first.
const char kUuid[] = "kova0storage0live";
const char kAuth[] = "AuthKeyStorageLive0123456789abcd";

class ObjectStorage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        emu_ = new Emulator(kUuid, kAuth, "objstore");
        ASSERT_TRUE(emu_->start());
        g_emu = emu_;
        g_ca_pem = slurp(emu_->act().ca);
        // The emulator's address is read from its state directory, so this can happen only after
        // it has started.
        cJSON *ports = cJSON_Parse(slurp(emu_->state() + "/ports.json").c_str());
        const std::string url = json_str(ports, "url");
        cJSON_Delete(ports);
        gw_cntl *g = get_gw_cntl();
        std::snprintf(g->gw_if.id, sizeof g->gw_if.id, "%s", emu_->act().dev_id.c_str());
        std::snprintf(g->gw_ai.key, sizeof g->gw_ai.key, "%s", emu_->act().sec_key.c_str());
        std::snprintf(g->gw_ai.hs_url, sizeof g->gw_ai.hs_url, "%s", url.c_str());
        // The API host is trusted through the test cloud's CA; storage
        // hosts only through the CAs the list fetches.
        cloud_storage_set_fallback_ca(load_emu_ca);
        cloud_storage_ca_install();
    }
    static void TearDownTestSuite() {
        // The CA callbacks are taken out before the emulator is stopped and deleted, so none of
        // them is left installed for later suites.
        cloud_storage_reset_for_test();
        cloud_storage_set_fallback_ca(nullptr);
        kova_tls_set_ca_cache(nullptr, nullptr);
        if (emu_) emu_->stop();
        delete emu_;
        emu_ = nullptr;
        g_emu = nullptr;
    }
    void SetUp() override { cloud_storage_reset_for_test(); }

    // Switches the emulator to the provider and then fetches the configuration as the device
    // would. The value is JSON inside shell quotes, hence the double quotes within single ones.
    // Comparing the provider in the reply shows that the switch took effect.
    static std::unique_ptr<cloud_storage_cfg> config(const char *provider) {
        int st = 0;
        emu_->emu(std::string("set storageProvider '\"") + provider + "\"'", &st);
        EXPECT_EQ(st, 0);
        auto c = std::make_unique<cloud_storage_cfg>();
        std::memset(c.get(), 0, sizeof *c);
        EXPECT_EQ(cloud_get_storage_config(c.get(), 1), 0);
        EXPECT_STREQ(c->provider, provider);
        return c;
    }
    // Must agree with the host that the upload address uses, because the CA is requested for this
    // name.
    static std::string host_of(const cloud_storage_cfg &c) {
        return std::strcmp(c.provider, "azure") == 0 ? std::string(c.ak) + c.endpoint
                                                     : std::string(c.bucket) + "." + c.endpoint;
    }
    // The old output file is removed first, since a failed download would otherwise return the
    // object fetched before it.
    static std::string fetch(const std::string &key) {
        const std::string out = emu_->dir() + "/fetched";
        ::unlink(out.c_str());
        emu_->emu("objects --get " + key + " --out " + out);
        return slurp(out);
    }

    static Emulator *emu_;
};

Emulator *ObjectStorage::emu_ = nullptr;

// The content is binary and repeatable, and includes zero bytes. The seed shifts it, so objects
// with different seeds differ.
std::string bytes(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 31 + seed) & 0xff);
    return s;
}

op_ret put(cloud_storage_cfg *c, uint32_t idx, const std::string &name, const std::string &data,
           const char *type = "media/av") {
    return cloud_put_data_to_file(c, "https", idx, name.c_str(), type, reinterpret_cast<const uint8_t *>(data.data()),
                                  uint32_t(data.size()));
}

TEST_F(ObjectStorage, EachProviderStoresAndRefuses) {
    for (const char *provider : {"s3", "oss", "azure"}) {
        SCOPED_TRACE(provider);
        auto c = config(provider);
        const std::string name = std::string(provider) + "_0001.media";
        const std::string data = bytes(70000, provider[0]);
        // Without the storage host's CA the upload cannot be trusted.
        EXPECT_EQ(put(c.get(), CLOUD_PATH_MEDIA, name, data), -5);
        // Nothing else changes between the refused upload above and the accepted one below, so the
        // difference is due to the CA.
        ASSERT_EQ(cloud_require_new_ca(host_of(*c).c_str(), CLOUD_CA_STORAGE), 0);
        ASSERT_EQ(put(c.get(), CLOUD_PATH_MEDIA, name, data), 0);
        // The upload itself writes the object key, joined from the configured path and the name,
        // and the later fetch relies on it.
        EXPECT_EQ(std::string(c->object_key), std::string(c->media_path) + "/" + name);
        EXPECT_TRUE(fetch(c->object_key) == data) << c->object_key;

        // The damage goes into a copy, which keeps the original usable for the clock cases.
        auto bad = std::make_unique<cloud_storage_cfg>(*c);
        if (std::strcmp(provider, "azure") == 0) {
            std::string t = bad->token;
            t[t.size() - 3] = t[t.size() - 3] == 'A' ? 'B' : 'A';  // the SAS signature
            std::snprintf(bad->token, sizeof bad->token, "%s", t.c_str());
            EXPECT_EQ(put(bad.get(), CLOUD_PATH_MEDIA, "bad_sas", data), -5);
            // Azure uploads carry no signature made from the device's key and time, so the cases
            // below do not apply.
            continue;
        }
        bad->sk[0] = bad->sk[0] == 'x' ? 'y' : 'x';
        EXPECT_EQ(put(bad.get(), CLOUD_PATH_MEDIA, "bad_sig", data), -5) << "signature";
        *bad = *c;
        // The secret was restored by the copy above, so the token is the one wrong part.
        bad->token[0] = bad->token[0] == 'x' ? 'y' : 'x';
        EXPECT_EQ(put(bad.get(), CLOUD_PATH_MEDIA, "bad_token", data), -5) << "token";
        const uint32_t now = uni_time_get_posix();
        uni_time_set_posix(now - 3600, 1);
        EXPECT_EQ(put(c.get(), CLOUD_PATH_MEDIA, "bad_clock", data), -5) << "clock";
        // Adds the hour to the current reading instead of setting the saved time, which keeps the
        // seconds that passed during the upload. The upload that follows shows that the clock
        // alone caused the refusal.
        uni_time_set_posix(uni_time_get_posix() + 3600, 1);
        EXPECT_EQ(put(c.get(), CLOUD_PATH_MEDIA, "good_clock", data), 0);
    }
}

TEST_F(ObjectStorage, PictureDecryptedByTheEmulatorAndOpenssl) {
    auto c = config("s3");
    ASSERT_EQ(cloud_require_new_ca(host_of(*c).c_str(), CLOUD_CA_NOTIFY), 0);
    const std::string pic = bytes(12345, 9);
    uint8_t *enc = nullptr;
    uint32_t len = 0;
    // With a null key the device's own key is used; the check with openssl below confirms which
    // one that is.
    ASSERT_EQ(cloud_encrypt_pic_with_random_iv(reinterpret_cast<const uint8_t *>(pic.data()), uint32_t(pic.size()),
                                               &enc, &len, nullptr),
              0);
    const std::string blob(reinterpret_cast<char *>(enc), len);
    std::free(enc);
    ASSERT_EQ(put(c.get(), CLOUD_PATH_DETECT, "1700000000.jpeg", blob, "media/jpeg"), 0);
    const std::string out = emu_->dir() + "/plain.jpeg";
    int st = 0;
    emu_->emu(std::string("objects --get ") + c->object_key + " --decrypt " + emu_->act().dev_id + " --out " + out,
              &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(slurp(out) == pic);

    // The second check uses none of the project's decryption: the key comes from the emulator's
    // records and openssl does the work.
    cJSON *devs = cJSON_Parse(slurp(emu_->state() + "/devices.json").c_str());
    const std::string key = json_str(cJSON_GetObjectItem(devs, emu_->act().dev_id.c_str()), "encryptKey");
    cJSON_Delete(devs);
    ASSERT_EQ(key.size(), 16u);
    // The bytes are taken as unsigned, as a negative char such as 0x80 would print as ffffff80 and
    // be cut to ff.
    auto hex = [](const std::string &s) {
        std::string h;
        char b[3];
        for (unsigned char ch : s) {
            std::snprintf(b, sizeof b, "%02x", ch);
            h += b;
        }
        return h;
    };
    const std::string cipher = emu_->dir() + "/cipher.bin", plain = emu_->dir() + "/openssl.out";
    {
        // The inner scope closes the file, so its content is on disk before openssl reads it.
        std::ofstream f(cipher, std::ios::binary);
        // openssl must get the ciphertext without the 64-byte header. The 12345 bytes are padded
        // to 12352, so the blob is 12416 long.
        f.write(blob.data() + 64, std::streamsize(blob.size() - 64));
    }
    run("openssl enc -d -aes-128-cbc -K " + hex(key) + " -iv " + hex(blob.substr(4, 16)) + " -in " + cipher +
            " -out " + plain,
        &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(slurp(plain) == pic);
}

// A "logQry": the board's log goes to the log path of the notification
// storage, its secrets masked.
TEST_F(ObjectStorage, LogQueryUploadsTheLog) {
    kova_test::TempBoardRoot root;
    // Called for its effect on the emulator; the returned configuration is not needed.
    config("s3");
    root.write("/tmp/kova.log", "line one\n{\"token\":\"topsecret\"}\nline three\n");
    msg_data_t msg{};
    // The length of 3 includes the terminator of the text.
    msg.data = Malloc(3);
    std::memcpy(msg.data, "u1", 3);
    msg.len = 3;
    __gw_upload_log_cb(&msg);
    const std::string list = emu_->emu("objects");
    // The rest of the name after the device id is not known here, so the object is found by its
    // prefix. The offset of 7 used below skips the quoted member name, the colon and the opening
    // quote.
    const size_t at = list.find("\"key\":\"/log/" + emu_->act().dev_id + "_");
    ASSERT_NE(at, std::string::npos) << list;
    const size_t end = list.find('"', at + 7);
    const std::string key = list.substr(at + 7, end - at - 7);
    EXPECT_NE(list.find("application/txt"), std::string::npos);
    const std::string text = fetch(key);
    // Finding the last line shows that masking the secret did not drop the text after it.
    EXPECT_NE(text.find("line three"), std::string::npos) << text;
    EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
}

}  // namespace
