// The flash upgrade from the card. The images are flashed only when all of
// them are whole: each selected image must be a regular, non-empty file
// that fits its partition, and is copied to the RAM disk ("/dev") and
// compared with the card's file before any partition is written. flashcp
// then reads the copy, so a card pulled during the write cannot feed it a
// partial image. A partition that keeps failing stops the upgrade: the
// images after it (kernel, boot loader) are never written over a broken
// one. The copies in RAM have names of their own: "/dev/DSTN517_APP.bin"
// is the cloud download's image, which the outside burner writes once
// "/OTABurnStart" marks it, so the card upgrade never starts while that
// image is being written or is marked, and never touches it.
#include "app_card_upgrade.h"
#include "app_log.h"
#include "app_sdk.h"
#include "app_sd_card.h"
#include "app_sd_card_test_hooks.h"
#include "board/board.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char kCardDir[] = "/mnt/sdcard/";
const char kRamDir[] = "/dev/card_";
const char kCloudMarker[] = "/OTABurnStart";
const char kProcMtd[] = "/proc/mtd";
// The descriptor is a few lines; anything bigger is not one.
constexpr size_t kDescriptorMax = 64 * 1024;
constexpr size_t kMtdMax = 64 * 1024;
constexpr size_t kBlock = 64 * 1024;

std::mutex g_hook_mu;
std::function<void(const std::string &, uint64_t)> g_copy_hook;

struct Image {
    const CardUpgradeImage *row;
    std::string card_path;
    std::string ram_path;
    uint64_t size;
};

// A whole small file at a device path; false when it cannot be read or is
// larger than max.
bool read_small(const char *path, size_t max, std::string &text) {
    FILE *f = board_fopen(path, "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= max) text.append(buf, n);
    const bool ok = !ferror(f) && text.size() <= max;
    fclose(f);
    return ok;
}

void copy_hook(const std::string &image, uint64_t copied) {
    std::lock_guard<std::mutex> lk(g_hook_mu);
    if (g_copy_hook) g_copy_hook(image, copied);
}

// The selected images with their sizes, each checked against its partition.
bool check_images(uint32_t selected, std::vector<Image> &images) {
    std::string mtd;
    if (!read_small(kProcMtd, kMtdMax, mtd)) {
        APP_ERR("%s cannot be read: the partitions' sizes are unknown", kProcMtd);
        return false;
    }
    for (int i = 0; i < CARD_UPGRADE_IMAGE_COUNT; ++i) {
        if (!((selected >> i) & 1u)) continue;
        const CardUpgradeImage *row = CardUpgradeImageAt(i);
        Image im{row, std::string(kCardDir) + row->name, std::string(kRamDir) + row->name, 0};
        struct stat st;
        if (board_stat(im.card_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            printf("upgrade file not exist %s\r\n", im.card_path.c_str());
            return false;
        }
        if (st.st_size <= 0) {
            APP_ERR("%s is empty", im.card_path.c_str());
            return false;
        }
        uint64_t part = 0;
        if (CardUpgradePartitionSize(mtd.data(), mtd.size(), row->partition, &part) != 0) {
            APP_ERR("%s is not a flash partition of this board", row->partition);
            return false;
        }
        im.size = static_cast<uint64_t>(st.st_size);
        if (im.size > part) {
            APP_ERR("%s (%llu bytes) does not fit %s (%llu bytes)", im.card_path.c_str(),
                    static_cast<unsigned long long>(im.size), row->partition, static_cast<unsigned long long>(part));
            return false;
        }
        images.push_back(im);
    }
    return true;
}

// Copies the card's image to the RAM disk; true when the copy holds exactly
// the size checked before.
bool copy_image(const Image &im) {
    FILE *in = board_fopen(im.card_path.c_str(), "rb");
    if (!in) return false;
    FILE *out = board_fopen(im.ram_path.c_str(), "wb");
    if (!out) {
        fclose(in);
        return false;
    }
    std::vector<char> buf(kBlock);
    uint64_t copied = 0;
    bool ok = true;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), in)) > 0) {
        if (fwrite(buf.data(), 1, n, out) != n) {
            ok = false;
            break;
        }
        copied += n;
        copy_hook(im.card_path, copied);
    }
    ok = ok && !ferror(in);
    fclose(in);
    ok = fclose(out) == 0 && ok;
    return ok && copied == im.size;
}

// The copy and the card's file, byte for byte.
bool same_as_card(const Image &im) {
    FILE *a = board_fopen(im.card_path.c_str(), "rb");
    FILE *b = board_fopen(im.ram_path.c_str(), "rb");
    bool same = a && b;
    std::vector<char> x(kBlock), y(kBlock);
    while (same) {
        const size_t na = fread(x.data(), 1, x.size(), a);
        const size_t nb = fread(y.data(), 1, y.size(), b);
        if (na != nb || std::memcmp(x.data(), y.data(), na) != 0 || ferror(a) || ferror(b)) same = false;
        if (na == 0 || !same) break;
    }
    if (a) fclose(a);
    if (b) fclose(b);
    return same;
}

bool flash(const Image &im) {
    printf("start %s\r\n", im.card_path.c_str());
    char cmd[160];
    snprintf(cmd, sizeof cmd, "/dev/flashcp -v %s %s", im.ram_path.c_str(), im.row->partition);
    for (int attempt = 0; attempt < CARD_UPGRADE_TRIES; ++attempt) {
        const int st = board_system(cmd);
        if (st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) {
            printf("finished %s\r\n", im.card_path.c_str());
            return true;
        }
        printf("Retry %d\r\n", attempt);
    }
    APP_ERR("%s failed %d times: the upgrade stops", im.row->partition, CARD_UPGRADE_TRIES);
    return false;
}

void remove_copies(const std::vector<Image> &images) {
    for (const Image &im : images) board_unlink(im.ram_path.c_str());
}

}  // namespace

void CardUpgradeSetCopyHook(std::function<void(const std::string &, uint64_t)> hook) {
    std::lock_guard<std::mutex> lk(g_hook_mu);
    g_copy_hook = std::move(hook);
}

extern "C" int CardUpgradeCloudBusy(void) {
    if (CloudDownloadActive()) {
        APP_ERR("a firmware download from the cloud runs: the upgrade from the card is refused");
        return 1;
    }
    if (board_access(kCloudMarker, F_OK) == 0) {
        APP_ERR("a cloud image is marked for burning (%s): the upgrade from the card is refused", kCloudMarker);
        return 1;
    }
    return 0;
}

extern "C" int CardUpgrade(void) {
    if (CardUpgradeCloudBusy()) return -1;
    std::string text;
    if (!read_small(CARD_UPGRADE_DESCRIPTOR, kDescriptorMax, text)) {
        APP_ERR("no %s", CARD_UPGRADE_DESCRIPTOR);
        return -1;
    }
    uint32_t selected = 0;
    switch (CardUpgradeParse(text.data(), text.size(), &selected)) {
    case CARD_UPGRADE_OK: break;
    case CARD_UPGRADE_NONE_SELECTED: APP_ERR("no image selected"); return -1;
    case CARD_UPGRADE_NO_CHIP:
    case CARD_UPGRADE_CHIP_MISMATCH:
    default: printf("CHIP MISMATCH!!\r\n"); return -1;
    }
    std::vector<Image> images;
    if (!check_images(selected, images)) return -1;
    board_system("cp /usr/bin/flashcp /dev");
    board_system("cp /bin/busybox /dev");
    for (size_t i = 0; i < images.size(); ++i) {
        if (!copy_image(images[i]) || !same_as_card(images[i])) {
            APP_ERR("%s: the copy in RAM differs from the card: nothing is written", images[i].card_path.c_str());
            remove_copies(images);
            return -1;
        }
    }
    bool ok = true;
    for (const Image &im : images)
        if (!(ok = flash(im))) break;
    remove_copies(images);
    return ok ? 0 : -1;
}
