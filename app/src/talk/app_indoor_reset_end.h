/*
 * The end of a factory reset as the indoor unit hears it (command 3, the
 * answer to its command 2; every reset tells it). A reset that a power cut
 * stopped before the unit was told is finished at the next start before the
 * serial line is open: the end it owes the unit is noted on the storage
 * then, and sent once the line is up.
 */
#ifndef APP_INDOOR_RESET_END_H
#define APP_INDOOR_RESET_END_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Notes that the indoor unit is owed the end of a reset. 0 or -1. */
int IndoorResetEndOwe(void);
/* Sends an owed end (command 3, 0, 0, 0) through send and forgets it: 1 when
 * sent, 0 when none was owed, -1 when the send failed (it stays owed for the
 * next start). */
int IndoorResetEndSendOwed(int (*send)(uint8_t cmd, uint8_t a1, uint8_t a2, uint8_t a3));

#ifdef __cplusplus
}
#endif

#endif
