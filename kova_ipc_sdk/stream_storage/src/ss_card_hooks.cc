// The application's card functions, installed for stream storage.
#include "kova_ss_card_hooks.h"

#include <mutex>

namespace {

// Keeps one copy of the application's card functions behind a mutex, so a reader on another thread
// gets a whole table or -1, never a half-replaced one.
std::mutex g_mu;
KovaSsCardHooks g_hooks{};
bool g_installed = false;

bool complete(const KovaSsCardHooks &h) {
    return h.check_sd_card_mount && h.get_sd_mount_path && h.get_sd_card_capacity && h.get_sd_record_write_mode &&
           h.remount_sd_card;
}

}  // namespace

extern "C" int kova_ipc_ss_set_card_hooks(const KovaSsCardHooks *hooks) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (!hooks) {
        g_hooks = KovaSsCardHooks{};
        g_installed = false;
        return 0;
    }
    // Checked before the copy, so a refused table leaves the earlier one in force.
    if (!complete(*hooks)) return -1;
    g_hooks = *hooks;
    g_installed = true;
    return 0;
}

extern "C" int kova_ipc_ss_get_card_hooks(KovaSsCardHooks *out) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (!g_installed || !out) return -1;
    *out = g_hooks;
    return 0;
}
