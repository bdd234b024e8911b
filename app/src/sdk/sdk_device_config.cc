// The device identity and the record the application gives the SDK.
#include "app_sdk.h"

#include "app_log.h"
#include "app_sdk_test_hooks.h"
#include "board/board.h"
#include "settings/config_file_parse.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char kStoragePath[] = "/DeviceInfo/kova/";
const char kUpgradeFilePath[] = "/dev/DSTN517_APP.bin";
const char kSdPath[] = "/mnt/sdcard/";
const char kProductKey[] = "m2xq7wplz9dkr4ve";
const char kDefaultUuid[] = "kova8d41f0b7c2e95a36";
const char kDefaultAuthkey[] = "Zt4HqW8mLx2PcR6vNb9JkF3sYd7GeA5u";
const char kFwVersion[] = "2.2.16";
const char kIdentityFile[] = "/DeviceInfo/device.conf";
const char kVersionFile[] = "/etc/Fw.conf";

SdkDeviceConfig g_config;
// Set once the record is whole; it is never changed afterwards, so readers
// that see the flag read it without a lock.
std::atomic<bool> g_config_filled{false};

template <size_t N>
void copy_text(char (&dst)[N], const char *src) {
    std::snprintf(dst, N, "%s", src);
}

// The identity file's value of `key` when there is one that the SDK can
// take whole (1..max characters); otherwise the compiled-in value.
template <size_t N>
void choose_identity(char (&dst)[N], const char *key, size_t max, const char *fallback) {
    char value[CONFIG_LINE_MAX + 1] = {};
    if (ConfigGetValue(kIdentityFile, "Kova", key, value, sizeof value) == 0) {
        size_t n = std::strlen(value);
        if (n >= 1 && n <= max) {
            copy_text(dst, value);
            return;
        }
        // A cut identity would register as another device; the known
        // default at least lets the station come up.
        APP_ERR("%s in %s has %zu characters (1 to %zu allowed): default used", key, kIdentityFile, n, max);
    }
    copy_text(dst, fallback);
}

}  // namespace

extern "C" void LoadDeviceIdentity(SdkDeviceConfig *config) {
    choose_identity(config->uuid, "UUID", SDK_UUID_MAX, kDefaultUuid);
    printf("UUID is %s\n", config->uuid);
    choose_identity(config->authkey, "AUTHKEY", SDK_AUTHKEY_MAX, kDefaultAuthkey);
    // The key is a secret: the log shows only that one was chosen and its
    // length, never the key.
    printf("AUTHKEY is %.4s... (%zu characters)\n", config->authkey, std::strlen(config->authkey));
}

extern "C" int WriteFirmwareVersionFile(void) {
    FILE *f = board_fopen(kVersionFile, "w");
    if (!f) {
        APP_ERR("%s not written: %s", kVersionFile, std::strerror(errno));
        return -1;
    }
    // The version text with its terminating zero byte, no line end.
    size_t n = std::strlen(kFwVersion) + 1;
    bool ok = std::fwrite(kFwVersion, 1, n, f) == n;
    if (std::fclose(f) != 0) ok = false;
    if (!ok) APP_ERR("%s not written whole", kVersionFile);
    return ok ? 0 : -1;
}

// Fills the record once; the first caller's identity holds.
void SdkDeviceConfigFill() {
    if (g_config_filled.load(std::memory_order_acquire)) return;
    SdkDeviceConfig c;
    std::memset(&c, 0, sizeof c);
    copy_text(c.storage_path, kStoragePath);
    copy_text(c.upgrade_file_path, kUpgradeFilePath);
    copy_text(c.sd_path, kSdPath);
    copy_text(c.product_key, kProductKey);
    copy_text(c.fw_version, kFwVersion);
    c.max_p2p_users = SDK_MAX_P2P_USERS;
    LoadDeviceIdentity(&c);
    g_config = c;
    g_config_filled.store(true, std::memory_order_release);
}

extern "C" void SdkDeviceConfigGet(SdkDeviceConfig *out) {
    if (g_config_filled.load(std::memory_order_acquire))
        *out = g_config;
    else
        std::memset(out, 0, sizeof *out);
}

extern "C" const char *SdkDeviceConfigVersion(void) {
    return g_config_filled.load(std::memory_order_acquire) ? g_config.fw_version : nullptr;
}

void SdkDeviceConfigResetForTest() {
    g_config_filled.store(false);
    std::memset(&g_config, 0, sizeof g_config);
}
