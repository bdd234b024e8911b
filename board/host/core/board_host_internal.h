// Internal helpers shared by the host board's source files.
#ifndef BOARD_HOST_INTERNAL_H
#define BOARD_HOST_INTERNAL_H

#include <string>

#define BOARD_PATH_MAX 4096

// Maps a device path; false (errno set) when it is refused.
bool board_host_map(const char *dev_path, std::string &out);
// Folds "." and ".." of an absolute path; false when it climbs above "/".
bool board_host_normalise(const char *dev_path, std::string &out);
// Path of a host-board state file under "<root>/.board/".
std::string board_host_state_path(const std::string &rel);
// Rewrites the absolute paths in a device-form command line; false when a
// path in it would leave the root.
bool board_host_map_command(const char *cmd, std::string &out);
// mkdir -p on a host path; false (errno set) when it cannot be made.
bool board_host_make_dirs(const std::string &path);
// Writes a whole file (creating parent folders); false on failure.
bool board_host_write_file(const std::string &path, const std::string &text);
// Reads a whole file; false when it cannot be read.
bool board_host_read_file(const std::string &path, std::string &text);
// One mount-table line ("<source> <target> <fstype> rw,relatime 0 0\n").
std::string board_host_mount_line(const std::string &source, const std::string &target, const std::string &fstype,
                                  bool read_only);
// MD5 of the bytes, as 32 lower-case hexadecimal digits.
std::string board_host_md5_hex(const std::string &data);

#endif
