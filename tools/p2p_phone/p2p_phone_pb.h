// p2p_phone's playback, download and talk-back side (see p2p_phone_pb.cc).
#pragma once

#include <sstream>
#include <string>

#include <cjson/cJSON.h>

namespace p2p_phone_pb {

using EmitFn = void (*)(cJSON *);

// Carries out one input line whose verb is this side's; false for any other
// verb. handle is the session's transport handle (0 while not connected).
bool command(const std::string &verb, std::istringstream &in, int handle, EmitFn emit);
// Told of each channel-0 message as it is read (before it is reported):
// the download's "finished" marks the moment "dl_close ... now" counts from.
void on_answer(uint32_t cmd, uint32_t sub);
// Ends this side's reader threads (before the transport goes).
void stop();

}  // namespace p2p_phone_pb
