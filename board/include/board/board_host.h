/*
 * Host board controls for tests, tools and the runner. Only meaningful on the
 * host board; the device build does not have them.
 */
#ifndef BOARD_BOARD_HOST_H
#define BOARD_BOARD_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The folder of the stand-in tools (board/host/bin in the source tree). */
const char *board_host_bin_dir(void);

/* Lays a fresh board root at dir from the template: the device's folders and
 * files (DeviceInfo, customer, etc, sys/class/gpio, proc/mounts, mnt/sdcard,
 * dev, run). An existing dir is emptied first. 0 or -1. */
int board_host_lay_root(const char *dir);

/* Sets the figures board_statfs reports for a mount point ("/mnt/sdcard"),
 * in KiB. total_kb 0 removes the override. */
int board_host_set_statfs(const char *mount_point, uint64_t total_kb, uint64_t free_kb);

/* Makes the named stand-in tool fail with the given exit status from its next
 * run on (status 0 removes the fault). */
int board_host_set_tool_fault(const char *tool, int exit_status);

/* Creates a pseudo-terminal pair and links its device end at <root><dev_path>
 * so that board_serial_open(dev_path) opens it. Returns the descriptor of the
 * peer end (the indoor unit's side), or -1. */
int board_host_serial_create(const char *dev_path);

/* Sets the Ethernet link state that board_eth_link reports. */
int board_host_set_eth_link(const char *ifname, int up);

/* Path of the command log under the root ("run/commands.log"). */
const char *board_host_command_log(void);

#ifdef __cplusplus
}
#endif

#endif /* BOARD_BOARD_HOST_H */
