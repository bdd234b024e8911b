// Descriptor mode and the release of libuv handles.
#include "kova_p2p_misc.h"

#include <fcntl.h>

#include <cstdlib>

#include "kova_p2p_log.h"

#define MISC_SRC "src/kova_misc"

extern "C" {

// The handle must come from malloc, and libuv must be done with it, which for a closed handle
// means its close callback has been reached.
void kova_p2p_misc_release_uv_handle(void *handle) { free(handle); }

void kova_p2p_misc_set_blocking(int fd, int blocking) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) {
        P2P_LOGE(MISC_SRC, "get nonblock failed\n");
        return;
    }
    // The other status flags are kept.
    fl = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    if (fcntl(fd, F_SETFL, fl) < 0) P2P_LOGE(MISC_SRC, "set nonblock failed\n");
}

}  // extern "C"
