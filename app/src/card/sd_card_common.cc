// The card's state from the mount table, its node, mounting, the format
// command, the card functions of stream storage and its start.
#include "app_device_state.h"
#include "app_log.h"
#include "app_sd_card.h"
#include "app_settings.h"
#include "board/board.h"
#include "kova/media_types.h"
#include "kova_ss_card_hooks.h"
#include "kova_stream_storage.h"
#include "media_feed.h"
#include "sd_card_internal.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Works out the card's state from its disk node and the mount table, and mounts, remounts or
// formats the card. One parser of the mount table serves both the state check and the choice of
// node, so both apply the same idea of a usable card. Formatting goes through shell commands,
// which is why node names are checked first. The functions for stream storage at the end reuse
// these steps and are handed over as one table of hooks.
const char kDisk[] = "/dev/mmcblk0";
const char kPartition[] = "/dev/mmcblk0p1";
const char kMounts[] = "/proc/mounts";
const char kCardPrefix[] = "/dev/mmcblk";
// The card's node is at most this long ("/dev/mmcblk0p1" is 14).
constexpr size_t kNodeMaxLen = SD_NODE_MAX - 1;
// A mount table is a few lines on the device; this bounds a broken one.
constexpr size_t kMountsMax = 1u << 20;
constexpr uint32_t kMaxEventsPerDay = 500;

// Not recursive: SdFormatNode runs with it already held and must not lock it again, and a caller
// of RemountSD or SdCardFormatCommand must not hold it.
std::mutex g_sd_mutex;

// The next white-space separated field of a line.
std::string_view next_field(std::string_view &line) {
    // Cuts the field off the front of line, so repeated calls walk the columns. A line that has
    // run out gives empty fields, which match no mount point.
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(b);
    size_t e = line.find_first_of(" \t");
    std::string_view f = line.substr(0, e);
    line.remove_prefix(e == std::string_view::npos ? line.size() : e);
    return f;
}

// Compares whole options between commas, so "errors=remount-ro" is not taken for "ro".
bool option_set(std::string_view options, std::string_view name) {
    while (!options.empty()) {
        size_t c = options.find(',');
        if (options.substr(0, c) == name) return true;
        options.remove_prefix(c == std::string_view::npos ? options.size() : c + 1);
    }
    return false;
}

// The whole mount table; false when it cannot be read.
bool read_mounts(std::string &text) {
    FILE *f = board_fopen(kMounts, "r");
    if (!f) return false;
    char buf[4096];
    bool ok = true;
    for (;;) {
        size_t n = fread(buf, 1, sizeof buf, f);
        text.append(buf, n);
        // A short read means the end of the table or an error, and ferror tells the two apart. A
        // full buffer means there may be more.
        if (n < sizeof buf) {
            ok = !ferror(f);
            break;
        }
        if (text.size() > kMountsMax) {
            ok = false;
            break;
        }
    }
    fclose(f);
    return ok;
}

bool node_exists(const char *node) { return board_access(node, F_OK) == 0; }

}  // namespace

std::mutex &SdMutex() { return g_sd_mutex; }

// The prefix has 11 characters and at least one more must follow: "/dev/mmcblk0p1" passes with the
// tail "0p1". Letting only letters and digits through keeps spaces and shell signs out of the
// command lines built from the name.
bool SdNodeValid(const char *node) {
    if (!node) return false;
    const size_t n = std::strlen(node);
    const size_t p = sizeof kCardPrefix - 1;
    if (n <= p || n > kNodeMaxLen || std::strncmp(node, kCardPrefix, p) != 0) return false;
    for (size_t i = p; i < n; ++i)
        if (!std::isalnum(static_cast<unsigned char>(node[i]))) return false;
    return true;
}

int SdMountCard(const char *node) {
    // The result is ignored, because having nothing mounted there yet is a normal case. Without
    // this step a repeated call could stack a second mount on the same point.
    board_umount(SD_MOUNT_POINT);
    board_mkdir(SD_MOUNT_POINT, 0777);
    if (board_mount(node, SD_MOUNT_POINT, "vfat", 0, nullptr) != 0) {
        APP_ERR("%s not mounted on %s: %s", node, SD_MOUNT_POINT, strerror(errno));
        return -1;
    }
    return 0;
}

// Usable means that the newest mount on the card's point is a vfat card node with "rw" and without
// "ro". The node is written only for a usable card; otherwise it is left empty. A null or too
// small node buffer gives SD_STATE_BAD even when the mount itself is good.
extern "C" int SdMountTableStatus(const char *text, size_t len, char *node, size_t node_size) {
    if (node && node_size) node[0] = '\0';
    if (!text) return SD_STATE_BAD;
    std::string_view rest(text, len);
    std::string_view device, fstype, options;
    bool found = false;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        std::string_view d = next_field(line), mp = next_field(line), fs = next_field(line), op = next_field(line);
        // The newest mount on the point is the one in use.
        if (mp == SD_MOUNT_POINT) {
            device = d;
            fstype = fs;
            options = op;
            found = true;
        }
    }
    if (!found) return SD_STATE_BAD;
    // The views are not null-terminated, so the name is copied before it is used as a C string.
    const std::string dev(device);
    if (!SdNodeValid(dev.c_str()) || fstype != "vfat" || !option_set(options, "rw") || option_set(options, "ro"))
        return SD_STATE_BAD;
    if (!node || node_size <= dev.size()) return SD_STATE_BAD;
    std::memcpy(node, dev.c_str(), dev.size() + 1);
    return SD_STATE_USABLE;
}

// Opening the disk node tells an absent card from one that is present but not usable. An
// unreadable mount table gives SD_STATE_UNKNOWN, not SD_STATE_BAD, since nothing was learned about
// the mount.
extern "C" int CheckSDCardState(void) {
    int fd = board_open(kDisk, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SD_STATE_NO_DEVICE;
    board_close(fd);
    std::string text;
    if (!read_mounts(text)) return SD_STATE_UNKNOWN;
    char node[SD_NODE_MAX];
    if (SdMountTableStatus(text.data(), text.size(), node, sizeof node) != SD_STATE_USABLE) return SD_STATE_BAD;
    // The table can still list a node that has since disappeared, so the node itself must exist
    // too.
    return node_exists(node) ? SD_STATE_USABLE : SD_STATE_BAD;
}

// Prefers the node in use, then the first partition, then the whole disk for a card without a
// partition node. On failure buf holds an empty string, also when the name and its null do not fit
// in len.
extern "C" int FindCardNode(char *buf, size_t len) {
    if (!buf || len == 0) return -1;
    buf[0] = '\0';
    std::string text;
    char node[SD_NODE_MAX];
    const char *pick = nullptr;
    if (read_mounts(text) && SdMountTableStatus(text.data(), text.size(), node, sizeof node) == SD_STATE_USABLE &&
        node_exists(node))
        pick = node;
    else if (node_exists(kPartition))
        pick = kPartition;
    else if (node_exists(kDisk))
        pick = kDisk;
    if (!pick || std::strlen(pick) >= len) return -1;
    std::strcpy(buf, pick);
    return 0;
}

extern "C" void RemountSD(void) {
    std::lock_guard<std::mutex> lk(SdMutex());
    char node[SD_NODE_MAX];
    if (FindCardNode(node, sizeof node) != 0 || DeviceState.sd_state.load() == SD_STATE_UNKNOWN) return;
    SdMountCard(node);
    printf("sd unknown %s\n", node);
}

namespace {

// Runs one tool line through the seam; true when it exited with 0.
bool run_step(const char *cmd) {
    printf("execute: %s\n", cmd);
    // The value is a wait status, not an exit code: -1 means the command could not be run, and a
    // tool killed by a signal has no exit code to trust.
    const int st = board_system(cmd);
    if (st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) return true;
    APP_ERR("\"%s\" failed (status %d)", cmd, st);
    return false;
}

// True when the mount table has something mounted on the card's point.
bool point_mounted() {
    std::string text;
    if (!read_mounts(text)) return true;  // unknown: not safe to format
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        next_field(line);
        if (next_field(line) == SD_MOUNT_POINT) return true;
    }
    return false;
}

}  // namespace

int SdFormatNode(const char *node) {
    if (!SdNodeValid(node)) {
        APP_ERR("no card node: the card is not formatted");
        return -1;
    }
    printf("sd format begin\n");
    char cmd[160];
    // Each step is checked: a card that stayed mounted, a mkfs.vfat that
    // failed or a mount that did not take is a failed format, never a done
    // one.
    snprintf(cmd, sizeof cmd, "umount %s", SD_MOUNT_POINT);
    // The table is read again after umount, because one umount removes only the top mount: with
    // two stacked on the point, the second stays and the format is refused. mkfs.vfat must not run
    // on a mounted card.
    if (point_mounted() && (!run_step(cmd) || point_mounted())) {
        APP_ERR("%s is still mounted: the card is not formatted", SD_MOUNT_POINT);
        return -1;
    }
    snprintf(cmd, sizeof cmd, "mkfs.vfat %s", node);
    if (!run_step(cmd)) {
        APP_ERR("%s not formatted", node);
        return -1;
    }
    board_mkdir(SD_MOUNT_POINT, 0777);
    // Mounted as vfat because that is what mkfs.vfat has just made and the only type the state
    // check accepts.
    snprintf(cmd, sizeof cmd, "mount -t vfat %s %s", node, SD_MOUNT_POINT);
    if (!run_step(cmd)) {
        APP_ERR("%s formatted but not mounted on %s", node, SD_MOUNT_POINT);
        return -1;
    }
    printf("sd format end\n");
    return 0;
}

extern "C" int SdCardFormatCommand(void) {
    // The card thread must not remount while the card is being formatted.
    std::lock_guard<std::mutex> lk(SdMutex());
    // The node is chosen under the same lock as the format, so RemountSD cannot mount a card
    // between the choice and mkfs.vfat.
    char node[SD_NODE_MAX];
    if (FindCardNode(node, sizeof node) != 0) {
        APP_ERR("no card node: the card is not formatted");
        return -1;
    }
    return SdFormatNode(node);
}

extern "C" int InitStreamStorage(const char *path) {
    printf("Dbg:Init Stream_Storage SD:%s\r\n", path ? path : "");
    int r = kova_ipc_ss_init(path, &g_stream_media_info, kMaxEventsPerDay);
    if (r != 0) {
        printf("Err:Init Main Video Stream_Storage Fail. %d\r\n", r);
        return -1;
    }
    return 0;
}

// ---- The card functions of stream storage -----------------------------------

extern "C" int check_sd_card_mount(void) { return CheckSDCardState(); }

extern "C" const char *get_sd_mount_path(void) { return SD_MOUNT_POINT; }

extern "C" int get_sd_card_capacity(uint32_t *total_kb, uint32_t *used_kb, uint32_t *free_kb) {
    // Figures the caller does not want land in this one dummy, so the code below can write through
    // all three pointers. After a failed statfs the wanted ones read 0.
    uint32_t dummy;
    if (!total_kb) total_kb = &dummy;
    if (!used_kb) used_kb = &dummy;
    if (!free_kb) free_kb = &dummy;
    *total_kb = *used_kb = *free_kb = 0;
    struct statfs st;
    if (board_statfs(SD_MOUNT_POINT, &st) != 0) {
        printf("statfs failed!\n");
        return -1;
    }
    // The same figures as the capacity data point: counted in fragments.
    SdCapacity c = SdCapacityOf(&st);
    *total_kb = c.total_kb;
    *used_kb = c.used_kb;
    *free_kb = c.free_kb;
    printf("sd capacity: total: %u KB, used %u KB, free %u KB\n", c.total_kb, c.used_kb, c.free_kb);
    return 0;
}

// The record switch comes first: when it is off the mode is 0 whatever the setting says. When it
// is on, a setting other than 0 gives 2, and 0 gives 1.
extern "C" int get_sd_record_write_mode(void) {
    if (SdRecordSwitch() == 0) return 0;
    return SettingReadNumber("kova_sd_record_mode") != 0 ? 2 : 1;
}

extern "C" int remount_sd_card(void) {
    if (CheckSDCardState() == SD_STATE_USABLE) {
        printf("sd don't need to remount!\n");
        return 0;
    }
    printf("remount_sd_card ..... \n");
    char node[SD_NODE_MAX];
    if (FindCardNode(node, sizeof node) != 0 || !SdNodeValid(node)) {
        printf("remount_sd_card failed\n");
        return -1;
    }
    char cmd[128];
    // With ';' between them a failed umount does not stop the mount, and the shell's exit code is
    // that of mount, which board_pclose hands back below.
    snprintf(cmd, sizeof cmd, "umount %s;sleep 1;mount -t auto %s %s;", node, node, SD_MOUNT_POINT);
    FILE *fp = board_popen(cmd, "r");
    if (!fp) {
        printf("remount_sd_card failed\n");
        return -1;
    }
    char line[256];
    if (fgets(line, sizeof line, fp)) printf("%s", line);
    return board_pclose(fp) == 0 ? 0 : -1;
}

extern "C" void SdCardRegisterHooks(void) {
    // Static, so the table outlives this call and the pointer passed on stays valid.
    static const KovaSsCardHooks hooks = {check_sd_card_mount, get_sd_mount_path, get_sd_card_capacity,
                                          get_sd_record_write_mode, remount_sd_card};
    kova_ipc_ss_set_card_hooks(&hooks);
}
