// Host board: no simulated media devices are registered yet; every request
// goes to the real system.
#include "board/board_simdev.h"

extern "C" int board_simdev_open(const char *, int) { return -2; }
extern "C" int board_simdev_close(int, int *) { return 0; }
extern "C" int board_simdev_ioctl(int, unsigned long, void *, int *) { return 0; }
extern "C" int board_simdev_mmap(void *, size_t, int, int, int, off_t, void **) { return 0; }
extern "C" int board_simdev_munmap(void *, size_t, int *) { return 0; }
