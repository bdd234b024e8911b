// Randomness, the serial line settings and the wakeable wait, the same on
// every board.
#include "board_common.h"

#include <linux/futex.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstddef>

#include "board/board.h"

extern "C" int board_random(void *buf, size_t len) {
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        ssize_t n = ::getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

speed_t board_serial_speed(int baud) {
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return 0;
    }
}

int board_serial_set_line(int fd, speed_t speed) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return -1;
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    // A line left cooked by someone else is set up whole: cfmakeraw leaves
    // some of these as they stand.
    t.c_iflag |= IGNPAR;
    t.c_iflag &= ~static_cast<tcflag_t>(INPCK | ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY);
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return tcsetattr(fd, TCSANOW, &t);
}

void board_futex_wait_ms(uint32_t *word, uint32_t seen, uint32_t ms) {
    // A relative futex timeout runs on the monotonic clock. A changed word,
    // a signal or a wake all end the wait; the caller re-checks.
    struct timespec ts{static_cast<time_t>(ms / 1000u), static_cast<long>((ms % 1000u) * 1000000u)};
    if (__atomic_load_n(word, __ATOMIC_ACQUIRE) != seen) return;
    ::syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
}

void board_futex_wake(uint32_t *word) {
    __atomic_add_fetch(word, 1u, __ATOMIC_RELEASE);
    ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}
