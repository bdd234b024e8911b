// Recording stand-ins for the SD card's driver calls and the card thread's
// start, for the tests of the command table, the settings and the
// countdowns: they check that the card is handed over and taken back, not
// what the driver does (tests/app/sd_card_test.cc runs the real ones on a
// board root).
#include "app_sd_card.h"
#include "fake_calls.h"

using fake::record_call;

extern "C" {

int CardPlugEventThreadStart(void) {
    record_call("CardPlugEventThreadStart");
    return -1;
}
void ConnectSDCard(void) { record_call("ConnectSDCard"); }
void DisconnectSDCard(void) { record_call("DisconnectSDCard"); }

}  // extern "C"
