// p2p_phone's live view: media channels 1 and 2 into an Annex-B file and an
// audio file (see p2p_phone_live.cc for the input lines).
#pragma once

#include <sstream>
#include <string>

#include <cjson/cJSON.h>

// Handles the live input lines ("media", "stall", "stats"); false for any
// other verb. emit prints (and frees) one output object.
bool live_command(const std::string &verb, std::istringstream &in, int handle, void (*emit)(cJSON *));
// Ends the media readers and closes the files.
void live_stop();
