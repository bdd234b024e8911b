/* Pieces of the seam that the device and the host board share. Private to
 * the board library. */
#ifndef KOVA_BOARD_COMMON_H
#define KOVA_BOARD_COMMON_H

#include <stdint.h>
#include <termios.h>

/* The termios speed code of a baud rate the serial ports take, 0 for any
 * other rate. */
speed_t board_serial_speed(int baud);

/* Puts an open serial line into the state the station's serial protocol
 * needs: the given speed, 8 data bits, no parity, 1 stop bit, receiver on,
 * modem lines ignored, no flow control of either kind, parity errors
 * ignored, no CR/NL translation, no output processing, raw local modes,
 * reads that return once a byte is there. 0 or -1 with errno. */
int board_serial_set_line(int fd, speed_t speed);

/* The real clock's board_wait_ms and board_wake: a futex on the word, the
 * wait measured on the monotonic clock. */
void board_futex_wait_ms(uint32_t *word, uint32_t seen, uint32_t ms);
void board_futex_wake(uint32_t *word);

#endif
