/*
 * Host board controls for tests, tools and the runner. Only meaningful on the
 * host board; the device build does not have them.
 */
#ifndef BOARD_BOARD_HOST_H
#define BOARD_BOARD_HOST_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The folder of the stand-in tools (board/host/bin in the source tree). */
const char *board_host_bin_dir(void);

/* Lays a fresh board root at dir from the template: the device's folders and
 * files (DeviceInfo, customer, etc, sys/class/gpio, proc/mounts, proc/mtd, mnt/sdcard,
 * dev, run) and the host board's state (.board/). The checksum list
 * "/customer/StationMD5" is made over the customer files. An existing dir is
 * emptied first, but only when it is empty or an earlier board root (it holds
 * .board/); otherwise -1 with ENOTEMPTY. 0 or -1. */
int board_host_lay_root(const char *dir);

/* Puts the SD card into the slot (1) or takes it out (0). While the card
 * driver is loaded its nodes "/dev/mmcblk0" and "/dev/mmcblk0p1" follow the
 * card; loading the driver later ("insmod .../kdrv_sdmmc.ko") makes them.
 * A card taken out while mounted stays in the mount table, as on the device. */
int board_host_set_sd_card(int inserted);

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

/* The feeding end of an interface's packet socket (board_packet_socket):
 * each datagram written to it is received there as one captured frame.
 * The pair is made by whichever side asks first and lives as long as the
 * process; each call returns a new descriptor the caller closes. -1 on
 * error. */
int board_host_packet_peer(const char *ifname);

/* The key board_msg_key(n) gives in the process with the given pid (a
 * tool that posts to a running station's queue asks for it), with the same
 * KOVA_BOARD_MSGKEY_BASE in the environment. */
key_t board_host_msg_key_of(long pid, int n);

/* Path of the command log under the root ("run/commands.log"). */
const char *board_host_command_log(void);

/* Path of the stand-in tools' log under the root ("run/tools.log"): one line
 * per run, the tool's name and its arguments in device form. */
const char *board_host_tools_log(void);

/* The host board's state that the stand-in tools keep (under <root>/.board/):
 *   fail/<tool>          fault file: the tool fails with the status it holds
 *   delay/<tool>         the seconds the tool takes before it runs (cut
 *                        short when the file is removed)
 *   net/<if>/carrier     Ethernet link (board_eth_link)
 *   net/<if>/{up,hwaddr,addr,mask,bcast}   ifconfig's view of an interface
 *   net/wlan0/{mode,channel,essid,bssid,quality}   iwconfig's view (exists
 *                        while a Wi-Fi driver is loaded)
 *   net/<if>/lease       udhcpc's lease ("ip=", "mask=", "router=" lines)
 *   dhcp/offer-<if>      optional "ip mask router" the DHCP server offers;
 *   dhcp/none            present: no DHCP server answers (the router away);
 *                        udhcpc asks at each of its tries (-t, -T seconds
 *                        apart) and fails when none was answered
 *   dhcp/try-ms          optional milliseconds one udhcpc try waits on the
 *                        host instead of its -T seconds (0: none)
 *   wifi/aps             access points in reach: "BSSID CHANNEL A/B SSID..."
 *   wifi/refuse          SSIDs (one a line) whose access points refuse the
 *                        station's join (wpa_supplicant does not associate)
 *   usb/devices          USB devices lsusb lists: "vvvv:pppp description"
 *   modules              loaded kernel modules, one per line
 *   sd/inserted, sd/fstype   the card in the slot and its file system
 *   flash/<mtd>.img      what flashcp wrote to a flash partition (the partitions
 *                        and their sizes are the root's /proc/mtd)
 *   slow/flashcp         optional milliseconds each flashcp write takes: the
 *                        partition is erased, then written piece by piece,
 *                        and a reboot of the station stops it part written
 *   daemons/<name>       background tools "running" (hostapd, udhcpd,
 *                        wpa_supplicant, udhcpc), cleared by killall */

#ifdef __cplusplus
}
#endif

#endif /* BOARD_BOARD_HOST_H */
