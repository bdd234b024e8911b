/*
 * Host board: the simulated kernel media devices behind board_open,
 * board_ioctl, board_mmap and board_munmap. The board core asks these first;
 * a call that is not for a simulated device goes to the real system.
 */
#ifndef BOARD_BOARD_SIMDEV_H
#define BOARD_BOARD_SIMDEV_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* dev_path is the device form ("/dev/mi_venc"). Returns a descriptor,
 * -1 with errno set, or -2 when the path is not a simulated device. */
int board_simdev_open(const char *dev_path, int flags);
/* Returns 1 and sets *result when fd is a simulated device, else 0. */
int board_simdev_close(int fd, int *result);
int board_simdev_ioctl(int fd, unsigned long request, void *arg, int *result);
/* Returns 1 and sets *result when fd (or the mapping) belongs to a simulated
 * device, else 0. */
int board_simdev_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset,
                      void **result);
int board_simdev_munmap(void *addr, size_t len, int *result);

#ifdef __cplusplus
}
#endif

#endif /* BOARD_BOARD_SIMDEV_H */
