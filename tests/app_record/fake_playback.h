// What the player hands the session: every frame, in order.
#ifndef APP_RECORD_FAKE_PLAYBACK_H
#define APP_RECORD_FAKE_PLAYBACK_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fake_pb {

struct Frame {
    bool video = false;
    int client = 0;
    uint32_t codec = 0, frame_type = 0, sample_rate = 0, data_bits = 0, channels = 0;
    uint64_t pts = 0, timestamp = 0;
    std::vector<uint8_t> data;
};

std::vector<Frame> frames();
size_t count();
void clear();
size_t finishes();

}  // namespace fake_pb

#endif
