// Firmware download from the cloud into "/dev/DSTN517_APP.bin". The image is
// written to flash later by an outside burner, which starts only when the
// marker "/OTABurnStart" exists; so the marker is made only for a file that
// holds the whole offered image.
#include "app_sdk.h"
#include "sdk_upgrade.h"

#include "app_card_upgrade.h"
#include "app_device_state.h"
#include "app_log.h"
#include "board/board.h"
#include "sdk_ports.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

const char kMarker[] = "/OTABurnStart";
const char kProcMtd[] = "/proc/mtd";
// The partition table is a few short lines.
constexpr size_t kMtdMax = 64 * 1024;

struct Download {
    std::mutex mu;
    FILE *file = nullptr;
    bool active = false;
    bool write_failed = false;
    uint64_t written = 0;
};
Download g_dl;

// Closes the file with its data on the storage; false when that failed.
bool close_synced(FILE *f) {
    bool ok = std::fflush(f) == 0;
    if (ok && fsync(fileno(f)) != 0) ok = false;
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

bool make_marker() {
    FILE *m = board_fopen(kMarker, "w");
    if (!m) return false;
    return close_synced(m);
}

uint64_t file_size(const char *path) {
    struct stat st;
    return board_stat(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The flash partition the image is burned into (the card upgrade's row of
// the same file name), or "" when the table has none.
const char *image_partition(const char *path) {
    const char *name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    for (int i = 0; i < CARD_UPGRADE_IMAGE_COUNT; ++i) {
        const CardUpgradeImage *row = CardUpgradeImageAt(i);
        if (std::strcmp(row->name, name) == 0) return row->partition;
    }
    return "";
}

// What the RAM disk must keep beside the image: the station's own files
// (the doorbell's and the motion path's snapshots, read up to 1 MiB) and
// the copies of the burner's tools that the burn order makes.
constexpr uint64_t kStationRoom = 1024 * 1024;
const char *const kBurnTools[][2] = {{"/usr/bin/flashcp", "/dev/flashcp"}, {"/bin/busybox", "/dev/busybox"}};

uint64_t burn_tools_room() {
    uint64_t need = 0;
    for (const auto &t : kBurnTools) {
        const uint64_t tool = file_size(t[0]), copy = file_size(t[1]);
        if (tool > copy) need += tool - copy;
    }
    return need;
}

// True when an image of `size` bytes fits both the folder it is downloaded
// into (its free space, with the old image's that it replaces, less what
// the station and the burn need there) and the partition it is burned
// into; otherwise nothing is fetched.
bool image_fits(const char *path, uint32_t size) {
    std::string dir(path);
    const size_t slash = dir.rfind('/');
    dir.erase(slash == std::string::npos || slash == 0 ? 1 : slash);
    if (slash == std::string::npos) dir = ".";
    struct statfs fs;
    if (board_statfs(dir.c_str(), &fs) == 0) {
        const uint64_t room = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize) + file_size(path);
        const uint64_t kept = kStationRoom + burn_tools_room();
        if (size + kept > room) {
            APP_ERR("image of %u bytes does not fit %s (%llu bytes free, %llu kept for the station and the "
                    "burner's tools): no download",
                    size, dir.c_str(), static_cast<unsigned long long>(room), static_cast<unsigned long long>(kept));
            return false;
        }
    }
    const char *partition = image_partition(path);
    if (!*partition) return true;
    // Read to its end: a /proc file tells no size.
    std::string mtd;
    if (FILE *f = board_fopen(kProcMtd, "rb")) {
        char buf[1024];
        size_t n;
        while (mtd.size() < kMtdMax && (n = std::fread(buf, 1, sizeof buf, f)) > 0) mtd.append(buf, n);
        std::fclose(f);
    }
    uint64_t part = 0;
    if (CardUpgradePartitionSize(mtd.data(), mtd.size(), partition, &part) != 0) {
        APP_ERR("%s not found in %s: no download", partition, kProcMtd);
        return false;
    }
    if (size > part) {
        APP_ERR("image of %u bytes does not fit %s (%llu bytes): no download", size, partition,
                static_cast<unsigned long long>(part));
        return false;
    }
    return true;
}

}  // namespace

extern "C" void CloudDownloadStopForReset(void) {
    std::lock_guard<std::mutex> lock(g_dl.mu);
    if (!g_dl.active) return;
    // Its next data is refused, so the download fails: the image is removed
    // and never marked for burning.
    APP_ERR("factory reset: the firmware download stops");
    g_dl.write_failed = true;
}

extern "C" void IPC_APP_upgrade_info_cb(const fw_ug *fw) {
    if (!fw) return;
    SdkPorts &p = AppSdkPorts();
    printf("Dbg:Rev Upgrade Info\r");
    printf("Dbg:fw->fw_url:%s\r\n", fw->fw_url);
    printf("Dbg:fw->fw_md5:%s\r\n", fw->fw_md5);
    printf("Dbg:fw->sw_ver:%s\r\n", fw->sw_ver);
    printf("Dbg:fw->file_size:%u\r\n", fw->file_size);
    SdkDeviceConfig cfg;
    SdkDeviceConfigGet(&cfg);
    const char *path = cfg.upgrade_file_path[0] ? cfg.upgrade_file_path : "/dev/DSTN517_APP.bin";
    FILE *f = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_dl.mu);
        if (g_dl.active) {
            // Opening the file again would cut the image being downloaded.
            APP_ERR("a download runs already: offer of %s refused", fw->sw_ver);
            return;
        }
        if (!image_fits(path, fw->file_size)) return;
        DeviceState.indicator_state.store(INDICATOR_DOWNLOADING);
        board_system("echo 1 > /proc/sys/vm/drop_caches");
        // A marker of an earlier download must not name the new, partial file.
        if (board_unlink(kMarker) != 0 && errno != ENOENT) {
            APP_ERR("old %s cannot be removed: %s; no download", kMarker, std::strerror(errno));
            return;
        }
        f = board_fopen(path, "w+b");
        if (!f) {
            APP_ERR("%s cannot be created: %s; no download", path, std::strerror(errno));
            return;
        }
        g_dl.file = f;
        g_dl.active = true;
        CloudDownloadSetActive(1);
        g_dl.write_failed = false;
        g_dl.written = 0;
    }
    int r = p.firmware_upgrade_start(fw, IPC_APP_upgrade_data_cb, IPC_APP_upgrade_finish_cb, f);
    if (r != 0) {
        APP_ERR("download of %s not started: %d", fw->sw_ver, r);
        std::lock_guard<std::mutex> lock(g_dl.mu);
        if (g_dl.active && g_dl.file == f) {
            std::fclose(f);
            board_unlink(path);
            g_dl.file = nullptr;
            g_dl.active = false;
            CloudDownloadSetActive(0);
        }
    }
}

extern "C" op_ret IPC_APP_upgrade_data_cb(const fw_ug *fw, uint32_t total, uint32_t offset, const uint8_t *data,
                                          uint32_t len, uint32_t *remain, void *arg) {
    (void)arg;
    printf("Dbg:Rev File Data\r");
    printf("Dbg:total_len:%d  fw_url:%s\r\n", total, fw ? fw->fw_url : "");
    printf("Dbg:Offset:%d Len:%d\r\n", offset, len);
    AppSdkPorts().upgrade_progress_report(
        static_cast<uint32_t>(static_cast<uint64_t>(offset) * 100 / (static_cast<uint64_t>(total) + 1)));
    if (remain) *remain = 0;
    std::lock_guard<std::mutex> lock(g_dl.mu);
    if (!g_dl.file || g_dl.write_failed) return -1;
    if (len > 0 && (!data || std::fwrite(data, 1, len, g_dl.file) != len || std::fflush(g_dl.file) != 0)) {
        // The card or RAM disk is full: the image would be cut short.
        APP_ERR("image not written at offset %u (%u bytes): %s", offset, len, std::strerror(errno));
        g_dl.write_failed = true;
        return -1;
    }
    g_dl.written += len;
    return 0;
}

extern "C" void IPC_APP_upgrade_finish_cb(const fw_ug *fw, int result, void *arg) {
    (void)arg;
    SdkDeviceConfig cfg;
    SdkDeviceConfigGet(&cfg);
    const char *path = cfg.upgrade_file_path[0] ? cfg.upgrade_file_path : "/dev/DSTN517_APP.bin";
    bool written_ok;
    {
        std::lock_guard<std::mutex> lock(g_dl.mu);
        written_ok = !g_dl.write_failed;
        if (g_dl.file && !close_synced(g_dl.file)) written_ok = false;
        g_dl.file = nullptr;
        g_dl.active = false;
        CloudDownloadSetActive(0);
    }
    printf("Dbg:Upgrade Finish\r");
    printf("Dbg:download_result:%d fw_url:%s\r\n", result, fw ? fw->fw_url : "");
    uint64_t size = file_size(path);
    if (result != 0 || !written_ok || !fw || size != fw->file_size) {
        APP_ERR("download result %d; image %s holds %llu of %u bytes or was not written whole: not marked for "
                "burning",
                result, path, static_cast<unsigned long long>(size), fw ? fw->file_size : 0);
        // The RAM disk's room goes back to the station.
        if (board_unlink(path) != 0 && errno != ENOENT) APP_ERR("%s not removed: %s", path, std::strerror(errno));
        CloudUpgradeNotBurned();
        return;
    }
    AppSdkPorts().upgrade_progress_report(100);
    if (!make_marker()) {
        APP_ERR("%s cannot be made: %s", kMarker, std::strerror(errno));
        CloudUpgradeNotBurned();
    }
}
