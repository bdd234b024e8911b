/*
 * The board seam: everything the station needs from the device that is not
 * its own code (files at device paths, shell tools, reboot, clocks, serial
 * ports, the SD card, the Ethernet link, kernel media devices).
 *
 * Code keeps the device's absolute paths ("/DeviceInfo/device.conf",
 * "/mnt/sdcard/DVR", "/dev/ttyS2") and passes them here unchanged. On the
 * device the calls are plain system calls; on the host board every absolute
 * path lives under the board root (KOVA_BOARD_ROOT), shell tools are the
 * host board's stand-ins, and reboot ends the process with status 86.
 *
 * Results: calls returning int give 0 (or a descriptor / count) on success
 * and -1 with errno set on failure, like the system calls they replace,
 * unless noted.
 */
#ifndef BOARD_BOARD_H
#define BOARD_BOARD_H

#include <dirent.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Board root and path mapping ------------------------------------- */

/* The directory device paths live under: "" on the device, the value of
 * KOVA_BOARD_ROOT on the host board (default "run/board" under the current
 * directory). The result stays valid until board_set_root. */
const char *board_root(void);

/* Changes the board root (host board; tests use a temporary directory).
 * NULL returns to the environment's KOVA_BOARD_ROOT. */
void board_set_root(const char *root);

/* Maps a device path to the path used on this machine. Relative paths are
 * kept as they are. On the host board an absolute path becomes root + path,
 * except the pass-through list (/dev/null, /dev/zero, /dev/urandom,
 * /dev/random, /dev/tty, /dev/pts/..., /proc/self/..., /proc/<pid>/...).
 * A path whose ".." components would leave the root is refused.
 * Returns 0, or -1 with errno EACCES (escape), ENAMETOOLONG or EINVAL. */
int board_map_path(const char *dev_path, char *out, size_t out_size);

/* ---- File calls at device paths --------------------------------------- */

FILE *board_fopen(const char *path, const char *mode);
int board_open(const char *path, int flags, ...); /* mode_t when O_CREAT */
int board_close(int fd);
DIR *board_opendir(const char *path);
int board_stat(const char *path, struct stat *st);
int board_lstat(const char *path, struct stat *st);
int board_access(const char *path, int mode);
int board_mkdir(const char *path, mode_t mode);
/* mkdir -p: every missing parent made; an existing directory is success. */
int board_mkdirs(const char *path, mode_t mode);
int board_unlink(const char *path);
int board_remove(const char *path);
int board_rename(const char *from, const char *to);
int board_rmdir(const char *path);
int board_truncate(const char *path, off_t len);
int board_chmod(const char *path, mode_t mode);
/* statfs; on the host board a mount point whose figures a test has set
 * (board_host_set_statfs) reports those figures. */
int board_statfs(const char *path, struct statfs *st);
key_t board_ftok(const char *path, int proj_id);
void *board_dlopen(const char *path, int flags);

/* ---- Shell tools -------------------------------------------------------- */

/* system(): the command line is given in its device form. On the host board
 * it is appended to the command log, absolute paths in it are mapped and it
 * runs with the host board's stand-in tools first on PATH.
 * Returns what system() returns (a wait status), -1 when it cannot start. */
int board_system(const char *cmd);
/* popen()/pclose() with the same treatment of the command line. */
FILE *board_popen(const char *cmd, const char *mode);
int board_pclose(FILE *fp);

/* ---- Power -------------------------------------------------------------- */

/* Restarts the device. On the host board: the reason is appended to
 * run/reboot.log under the root and the process ends with status 86. */
void board_reboot(const char *reason) __attribute__((noreturn));
#define BOARD_REBOOT_EXIT_STATUS 86

/* ---- Clocks and sleep ------------------------------------------------- */

/* Monotonic time since an arbitrary start, and the wall clock (posix). */
uint64_t board_monotonic_ns(void);
uint64_t board_monotonic_us(void);
uint64_t board_monotonic_ms(void);
uint64_t board_wall_ns(void);
uint64_t board_wall_ms(void);
/* Sets the wall clock (settimeofday on the device; the host board keeps an
 * offset and never changes the machine's clock). */
int board_set_wall_ms(uint64_t posix_ms);
void board_sleep_ms(uint32_t ms);
void board_sleep_us(uint64_t us);

/* A sleep another thread can end early. The sleeper reads *word (as seen)
 * while it holds the lock guarding its condition, lets the lock go, and
 * calls board_wait_ms(word, seen, ms): it returns once ms have passed on the
 * monotonic clock, once *word differs from seen, or early for no reason
 * (callers re-check their condition and their deadline). board_wake(word)
 * changes *word and ends every wait on it. */
void board_wait_ms(uint32_t *word, uint32_t seen, uint32_t ms);
void board_wake(uint32_t *word);

/* A replacement clock for tests. Any member may be NULL (the real one is
 * used). board_set_clock(NULL) restores the real clocks. wait_ns ends when
 * ns pass, when *word no longer holds seen, or whenever the clock moves;
 * wake is called after *word changed. A replacement clock with sleep_ns but
 * no wait_ns is slept on in slices of at most 10 ms. */
typedef struct board_clock_ops {
    uint64_t (*monotonic_ns)(void *ctx);
    uint64_t (*wall_ns)(void *ctx);
    void (*sleep_ns)(void *ctx, uint64_t ns);
    void *ctx;
    void (*wait_ns)(void *ctx, uint64_t ns, const uint32_t *word, uint32_t seen);
    void (*wake)(void *ctx);
    /* board_set_wall_ms on a replacement wall clock: the clock shows posix_ms
     * from then on, as it would after settimeofday. */
    int (*set_wall_ms)(void *ctx, uint64_t posix_ms);
} board_clock_ops;
void board_set_clock(const board_clock_ops *ops);

/* ---- Randomness --------------------------------------------------------- */

/* Fills buf from the system's entropy source (getrandom). 0 or -1. */
int board_random(void *buf, size_t len);

/* ---- Serial ports ----------------------------------------------------- */

/* Opens a serial port ("/dev/ttyS2") for reading and writing and sets its
 * whole line up: the given baud rate, 8 data bits, no parity, 1 stop bit,
 * receiver on, modem lines ignored, no flow control, parity errors ignored,
 * no CR/NL translation or output processing, raw local modes. Callers set
 * nothing more on the line.
 * On the host board the port is a pseudo-terminal whose other end is linked
 * at <root><dev_path> by whoever plays the peer (board_host_serial_create).
 * Returns the descriptor or -1. */
int board_serial_open(const char *dev_path, int baud);

/* ---- SD card ---------------------------------------------------------- */

/* 1 when the card's block device ("/dev/mmcblk0") is present, else 0. */
int board_sd_present(void);
/* mount(2) and umount(2) through the seam (the host board edits its mount
 * table, "/proc/mounts" under the root). */
int board_mount(const char *source, const char *target, const char *fstype,
                unsigned long flags, const void *data);
int board_umount(const char *target);

/* ---- Network ---------------------------------------------------------- */

/* Ethernet link state of an interface ("eth0"): 1 up, 0 down, -1 error.
 * On the host board: the cable (board_host_set_eth_link) while the
 * interface is up ("ifconfig eth0 down" takes the link away). */
int board_eth_link(const char *ifname);

/* A raw packet socket that receives every frame of an interface ("wlan0"
 * in monitor mode): AF_PACKET, SOCK_RAW, ETH_P_ALL, bound to the interface
 * with SO_BINDTODEVICE. On the host board the machine's network is never
 * seen: the socket is one end of a datagram pair whose other end a test or
 * a peer feeds (board_host_packet_peer), one datagram per frame; the
 * interface must exist on the board (ENODEV otherwise).
 * Returns the descriptor or -1. */
int board_packet_socket(const char *ifname);

/* sendto(2) for datagram sockets. On the host board a broadcast or
 * multicast destination (255.255.255.255, the broadcast address of one of
 * the machine's interfaces, 224.0.0.0/4) never leaves the machine: the
 * datagram goes to 127.0.0.1 at the same port instead, and each such
 * destination is appended to "run/datagrams.log" under the root, one line
 * "<address>:<port> <length>" per datagram. A process running inside the
 * network namespace that KOVA_BOARD_NETNS names (one a test made, checked
 * against /run/netns/<name>) sends them as addressed, still logged. Other
 * destinations are sent as addressed. Returns what sendto returns. */
ssize_t board_sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *dest,
                     socklen_t dest_len);

/* bind(2). On the host board a bind to an IPv4 address that no interface
 * of the machine holds (the station's address as the Wi-Fi stand-ins give
 * it) binds to 127.0.0.1 instead, at the same port, so that what the
 * station sends from it stays on the machine; inside the test namespace of
 * KOVA_BOARD_NETNS addresses are bound as given. */
int board_bind(int fd, const struct sockaddr *addr, socklen_t len);

/* The IPv4 address (host byte order) of a host name. The device asks the
 * system's resolver. The host board sends no name to any resolver:
 * "localhost" and every "*.localhost" name (the storage hosts of the local
 * cloud, "<bucket>.s3.localhost") are 127.0.0.1, any other name is unknown.
 * Returns 0, or -1 for an unknown name. */
int board_resolve(const char *host, uint32_t *addr);

/* ---- System V IPC ------------------------------------------------------- */

/* The key for the process's n-th System V message queue. On the host board
 * the keys are moved to a base taken from KOVA_BOARD_MSGKEY_BASE (or the
 * process id) so that test runs in parallel do not share queues. */
key_t board_msg_key(int n);

/* ---- Kernel media devices --------------------------------------------- */

/* ioctl, mmap and munmap on descriptors from board_open. On the host board
 * the SoC's device nodes ("/dev/mi_*", "/dev/msys", "/dev/mem",
 * "/dev/isp_fe", "/dev/ispmid_cusapi") are served by simulated devices. */
int board_ioctl(int fd, unsigned long request, void *arg);
void *board_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset);
int board_munmap(void *addr, size_t len);

/* ---- Thread scheduling ------------------------------------------------ */

/* Sets the calling thread's real-time round-robin priority. Returns 0, or -1
 * when the system refuses (for instance without the privilege); callers fall
 * back to normal scheduling. */
int board_thread_set_rr(int priority);

#ifdef __cplusplus
}
#endif

#endif /* BOARD_BOARD_H */
