// Playback and download slots (filled in below).
#include "ss_state.h"

namespace kova_ss {

bool event_in_use_by_slots(const std::string &) { return false; }
void pb_stop_all_slots() {}

}  // namespace kova_ss
