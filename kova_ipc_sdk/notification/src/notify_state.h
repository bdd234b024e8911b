// State the notification calls and the notification module share, and the
// records they append to the "notify" log sequence.
#ifndef KOVA_NOTIFY_STATE_H
#define KOVA_NOTIFY_STATE_H

#include <stdint.h>

#include "log_seq.h"
#include "notify_backend.h"

namespace kova_notify {

const notify_backend &backend();
// The "notify" sequence (created on first use); null when it cannot be.
log_seq *seq();

void rec_int(uint8_t number, int32_t value);
void rec_time(uint8_t number, uint32_t posix);
void rec_str(uint8_t number, const char *text);
// An error record, after which the sequence is reset so that the next
// failure is recorded too.
void err_int(uint8_t number, int32_t value);
void err_str(uint8_t number, const char *text);

// Fetches the storage configuration unless a fresh one is held (the cloud's
// answer also sets the clock); OPRT_OK once one is held.
op_ret storage_config_ready();
// The storage configuration with the object uploaded last: the reference a
// held notification keeps to its picture.
notify_storage last_storage();
// The picture's presigned address as the raw DP dp_id; time (UTC, 0 for
// none) goes with the DP as its event time.
op_ret snapshot_send(uint8_t dp_id, const notify_storage &st, uint32_t timeout_s, uint32_t time);
// The same published once (see notify_backend's raw_dp_send): waits at
// most wait_s for the acknowledgement; OPRT_OK acknowledged,
// NOTIFY_BELL_SENT out and MQTT's to deliver on that connection, an error
// when it never went out. done (may be null) hears the outcome once when it
// went out (OPRT_DP_CONN_REPLACED: its connection ended before the
// acknowledgement).
op_ret snapshot_send_once(uint8_t dp_id, const notify_storage &st, uint32_t wait_s, uint32_t time,
                          notify_bell_done done, void *arg);

}  // namespace kova_notify

#endif
