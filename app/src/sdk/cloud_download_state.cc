// Whether the cloud's firmware download runs: set by the download's
// callbacks, read by the upgrade from the card. Alone in its file, so that
// the card's code links without the SDK glue.
#include "app_sdk.h"

#include <atomic>

namespace {
std::atomic<int> g_active{0};
}

extern "C" void CloudDownloadSetActive(int active) { g_active.store(active ? 1 : 0); }

extern "C" int CloudDownloadActive(void) { return g_active.load(); }
