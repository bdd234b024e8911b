// SD recording index and the card format: not built yet.
#include "app_log.h"
#include "app_pending.h"

extern "C" int FormatSDCard(void) {
    APP_ERR("not there yet: card not formatted");
    return -1;
}
