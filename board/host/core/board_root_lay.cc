// Host board: laying a fresh board root from the template.
//
// The template (board/host/template) holds plain-text files only. What is
// derived from it is made here: the checksum list over the customer files,
// the firmware version file with its terminating zero byte, the device
// copies of flashcp and busybox that the firmware burner copies to /dev,
// and the build's binary installation data (board_generated/) laid over it.
#include "board/board.h"
#include "board/board_host.h"
#include "board_host_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool fail_with(const std::error_code &ec) {
    errno = ec ? ec.value() : EIO;
    return false;
}

// Copies the template; ".keep" files only hold their folder in the source
// tree and are not copied.
bool copy_template(const fs::path &tmpl, const fs::path &root) {
    std::error_code ec;
    fs::recursive_directory_iterator it(tmpl, ec), end;
    if (ec) return fail_with(ec);
    for (; it != end; it.increment(ec)) {
        if (ec) return fail_with(ec);
        const fs::path rel = fs::relative(it->path(), tmpl, ec);
        if (ec) return fail_with(ec);
        const fs::path dst = root / rel;
        if (it->is_directory(ec)) {
            fs::create_directories(dst, ec);
        } else if (it->path().filename() == ".keep") {
            fs::create_directories(dst.parent_path(), ec);
        } else if (it->is_symlink(ec)) {
            fs::copy_symlink(it->path(), dst, ec);
        } else {
            fs::create_directories(dst.parent_path(), ec);
            if (!ec) fs::copy_file(it->path(), dst, fs::copy_options::overwrite_existing, ec);
        }
        if (ec) return fail_with(ec);
    }
    return true;
}

// "md5sum -c" list of every customer file, with device paths, sorted.
bool write_checksum_list(const fs::path &root) {
    const fs::path customer = root / "customer";
    std::error_code ec;
    std::vector<std::string> rels;
    if (fs::exists(customer, ec)) {
        for (fs::recursive_directory_iterator it(customer, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec) && it->path().filename() != "StationMD5")
                rels.push_back(fs::relative(it->path(), customer, ec).generic_string());
        if (ec) return fail_with(ec);
    }
    std::sort(rels.begin(), rels.end());
    std::string list;
    for (const std::string &rel : rels) {
        std::string data;
        if (!board_host_read_file((customer / rel).string(), data)) return false;
        list += board_host_md5_hex(data) + "  /customer/" + rel + "\n";
    }
    return board_host_write_file((customer / "StationMD5").string(), list);
}

// A device-side copy of a stand-in tool: it hands over to the stand-in, so
// copying it elsewhere (as the burner does) keeps it working.
bool write_tool_copy(const fs::path &root, const char *dev_path, const char *tool) {
    std::string text = std::string("#!/bin/sh\n# The device's ") + tool +
                       ", played by the host board's stand-in.\n"
                       "exec \"${KOVA_BOARD_BIN:?host board stand-ins not on the environment}/" +
                       tool + "\" \"$@\"\n";
    const std::string path = (root / (dev_path + 1)).string();
    if (!board_host_write_file(path, text)) return false;
    std::error_code ec;
    fs::permissions(path, fs::perms(0755), ec);
    return !ec || fail_with(ec);
}

}  // namespace

extern "C" int board_host_lay_root(const char *dir) {
    if (!dir || !*dir) {
        errno = EINVAL;
        return -1;
    }
    const char *tmpl_env = std::getenv("KOVA_BOARD_TEMPLATE");
    fs::path tmpl = (tmpl_env && *tmpl_env) ? fs::path(tmpl_env) : fs::path(KOVA_BOARD_HOST_TEMPLATE);
    std::error_code ec;
    fs::path root = fs::absolute(fs::path(dir), ec).lexically_normal();
    if (ec || root == root.root_path() || root.empty()) {
        errno = EINVAL;
        return -1;
    }
    // Only an empty folder or an earlier board root is emptied: a mistyped
    // path must not wipe someone's files.
    if (fs::exists(root, ec) && !fs::is_empty(root, ec) && !fs::exists(root / ".board", ec)) {
        errno = ENOTEMPTY;
        return -1;
    }
    fs::remove_all(root, ec);
    fs::create_directories(root, ec);
    if (ec) {
        errno = ec.value();
        return -1;
    }
    if (!copy_template(tmpl, root)) return -1;
#ifdef KOVA_BOARD_HOST_GENERATED
    // Installation data made at build time (binary files such as the black
    // key frames) belongs to the board's own template; a template given in
    // the environment stands alone.
    if (!(tmpl_env && *tmpl_env) && fs::exists(KOVA_BOARD_HOST_GENERATED, ec) &&
        !copy_template(KOVA_BOARD_HOST_GENERATED, root))
        return -1;
#endif
    for (const char *d : {"run", ".board/fail", ".board/flash", "mnt/sdcard", "dev", "proc", "tmp",
                          "DeviceInfo/kova", "DeviceInfo/kova.cfgs"}) {
        fs::create_directories(root / d, ec);
        if (ec) {
            errno = ec.value();
            return -1;
        }
    }
    // The firmware version file as the station writes it: text and its zero.
    static const char kFirmware[] = "2.2.16";
    if (!board_host_write_file((root / "etc/Fw.conf").string(), std::string(kFirmware, sizeof kFirmware)))
        return -1;
    if (!write_tool_copy(root, "/usr/bin/flashcp", "flashcp") || !write_tool_copy(root, "/bin/busybox", "busybox"))
        return -1;
    return write_checksum_list(root) ? 0 : -1;
}
