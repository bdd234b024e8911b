// Host board: laying a fresh board root from the template.
#include "board/board.h"
#include "board/board_host.h"
#include "board_host_internal.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

extern "C" int board_host_lay_root(const char *dir) {
    if (!dir || !*dir) {
        errno = EINVAL;
        return -1;
    }
    const char *tmpl_env = std::getenv("KOVA_BOARD_TEMPLATE");
    fs::path tmpl = (tmpl_env && *tmpl_env) ? fs::path(tmpl_env) : fs::path(KOVA_BOARD_HOST_TEMPLATE);
    std::error_code ec;
    fs::path root(dir);
    if (root == "/" || root.empty()) {
        errno = EINVAL;
        return -1;
    }
    fs::remove_all(root, ec);
    fs::create_directories(root, ec);
    if (ec) {
        errno = ec.value();
        return -1;
    }
    fs::copy(tmpl, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        errno = ec.value();
        return -1;
    }
    for (const char *d : {"run", ".board", "mnt/sdcard", "dev", "proc", "tmp"}) fs::create_directories(root / d, ec);
    return 0;
}
