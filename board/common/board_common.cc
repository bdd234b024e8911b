// Randomness and the serial line settings, the same on every board.
#include "board_common.h"

#include <sys/random.h>
#include <sys/types.h>

#include <cerrno>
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
