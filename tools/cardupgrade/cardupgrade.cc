// cardupgrade: the service person's side of the upgrade from the SD card.
//
//   cardupgrade write CARD_DIR KIND=IMAGE... [--chip TEXT]
//       copies each image onto the card under its fixed name and writes
//       "UPGRADE.txt" selecting exactly those images (KIND: app, rootfs,
//       kernel, uboot, deviceinfo).
//   cardupgrade check CARD_DIR [--mtd FILE]
//       reads the card's "UPGRADE.txt" as the station does and checks every
//       selected image: a regular, non-empty file that fits its partition
//       (sizes from a "/proc/mtd" text; without --mtd sizes are not checked).
//   cardupgrade --post ROOT
//       orders the station running on the host board root ROOT to upgrade
//       from its card (card order 2 on its card queue; its pid is in
//       ROOT/run/app.pid).
//
// Exit status: 0 done, 1 a check or the post failed, 2 usage.
#include "app_card_upgrade.h"
#include "board/board.h"
#include "board/board_host.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The station's card-order queue: key number 129, message type 1241, an
// order byte, two argument bytes and five unused bytes.
constexpr int kCardQueueKey = 129;
constexpr long kCardMsgType = 1241;
constexpr uint8_t kOrderUpgrade = 2;
struct CardOrder {
    long type;
    uint8_t order, arg1, arg2, unused[5];
};

int usage() {
    std::fprintf(stderr,
                 "usage: cardupgrade write CARD_DIR KIND=IMAGE... [--chip TEXT]\n"
                 "       cardupgrade check CARD_DIR [--mtd FILE]\n"
                 "       cardupgrade --post ROOT\n"
                 "KIND: app, rootfs, kernel, uboot, deviceinfo\n");
    return 2;
}

bool read_file(const std::string &path, std::string &out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream os;
    os << f.rdbuf();
    out = os.str();
    return !f.bad();
}

bool write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
    f.close();
    return !f.fail();
}

int kind_index(const std::string &kind) {
    for (int i = 0; i < CARD_UPGRADE_IMAGE_COUNT; ++i)
        if (kind == CardUpgradeImageAt(i)->kind) return i;
    return -1;
}

int cmd_write(const std::vector<std::string> &args) {
    if (args.empty()) return usage();
    const std::string card = args[0];
    std::string chip = CARD_UPGRADE_CHIP;
    std::vector<std::pair<int, std::string>> images;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--chip" && i + 1 < args.size()) {
            chip = args[++i];
            continue;
        }
        const size_t eq = args[i].find('=');
        const int k = eq == std::string::npos ? -1 : kind_index(args[i].substr(0, eq));
        if (k < 0 || eq + 1 >= args[i].size()) return usage();
        images.emplace_back(k, args[i].substr(eq + 1));
    }
    if (images.empty()) return usage();
    uint32_t selected = 0;
    for (auto &[k, path] : images) {
        std::string data;
        if (!read_file(path, data)) {
            std::fprintf(stderr, "cardupgrade: cannot read %s\n", path.c_str());
            return 1;
        }
        const std::string dst = card + "/" + CardUpgradeImageAt(k)->name;
        if (!write_file(dst, data)) {
            std::fprintf(stderr, "cardupgrade: cannot write %s\n", dst.c_str());
            return 1;
        }
        selected |= 1u << k;
    }
    char text[512];
    const int n = CardUpgradeFormat(selected, chip.c_str(), text, sizeof text);
    if (n < 0 || !write_file(card + "/UPGRADE.txt", std::string(text, static_cast<size_t>(n)))) {
        std::fprintf(stderr, "cardupgrade: cannot write %s/UPGRADE.txt\n", card.c_str());
        return 1;
    }
    std::printf("%s/UPGRADE.txt: chip %s, %zu image(s)\n", card.c_str(), chip.c_str(), images.size());
    return 0;
}

int cmd_check(const std::vector<std::string> &args) {
    if (args.empty()) return usage();
    const std::string card = args[0];
    std::string mtd;
    bool have_mtd = false;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--mtd" && i + 1 < args.size()) {
            if (!read_file(args[++i], mtd)) {
                std::fprintf(stderr, "cardupgrade: cannot read %s\n", args[i].c_str());
                return 1;
            }
            have_mtd = true;
        } else {
            return usage();
        }
    }
    std::string text;
    if (!read_file(card + "/UPGRADE.txt", text)) {
        std::printf("no UPGRADE.txt on %s\n", card.c_str());
        return 1;
    }
    uint32_t selected = 0;
    switch (CardUpgradeParse(text.data(), text.size(), &selected)) {
    case CARD_UPGRADE_OK: break;
    case CARD_UPGRADE_NO_CHIP: std::printf("UPGRADE.txt: no CHIP in section [upgrade]\n"); return 1;
    case CARD_UPGRADE_CHIP_MISMATCH: std::printf("UPGRADE.txt: CHIP is not %s\n", CARD_UPGRADE_CHIP); return 1;
    default: std::printf("UPGRADE.txt: no image selected\n"); return 1;
    }
    bool ok = true;
    for (int i = 0; i < CARD_UPGRADE_IMAGE_COUNT; ++i) {
        if (!((selected >> i) & 1u)) continue;
        const CardUpgradeImage *row = CardUpgradeImageAt(i);
        const std::string path = card + "/" + row->name;
        struct stat st;
        const char *verdict = "ok";
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            verdict = "missing";
        } else if (st.st_size == 0) {
            verdict = "empty";
        } else if (have_mtd) {
            uint64_t part = 0;
            if (CardUpgradePartitionSize(mtd.data(), mtd.size(), row->partition, &part) != 0)
                verdict = "partition not listed";
            else if (static_cast<uint64_t>(st.st_size) > part)
                verdict = "too large for its partition";
        }
        if (std::strcmp(verdict, "ok") != 0) ok = false;
        std::printf("%s %s -> %s: %s\n", row->key, row->name, row->partition, verdict);
    }
    return ok ? 0 : 1;
}

int cmd_post(const std::string &root) {
    std::string pid_text;
    if (!read_file(root + "/run/app.pid", pid_text)) {
        std::fprintf(stderr, "cardupgrade: no station runs on %s (no run/app.pid)\n", root.c_str());
        return 1;
    }
    const long pid = std::strtol(pid_text.c_str(), nullptr, 10);
    if (pid <= 0) {
        std::fprintf(stderr, "cardupgrade: %s/run/app.pid holds no process id\n", root.c_str());
        return 1;
    }
    const int id = msgget(board_host_msg_key_of(pid, kCardQueueKey), 0);
    if (id < 0) {
        std::fprintf(stderr, "cardupgrade: the station's card queue is not there: %s\n", std::strerror(errno));
        return 1;
    }
    CardOrder m{kCardMsgType, kOrderUpgrade, 0, 0, {}};
    if (msgsnd(id, &m, sizeof m - sizeof m.type, IPC_NOWAIT) != 0) {
        std::fprintf(stderr, "cardupgrade: order not posted: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("upgrade from the card ordered (station %ld)\n", pid);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (cmd == "write") return cmd_write(args);
    if (cmd == "check") return cmd_check(args);
    if (cmd == "--post" && args.size() == 1) return cmd_post(args[0]);
    return usage();
}
