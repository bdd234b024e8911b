// The indoor unit's end of the host board's serial line, held by the test
// itself: the station's port is opened on it, commands go out as frames,
// and the station's frames are read back decoded.
#ifndef TESTS_APP_INDOOR_LINE_PEER_H
#define TESTS_APP_INDOOR_LINE_PEER_H

#include "app_device_state.h"
#include "app_indoor_frame.h"
#include "app_serial_link.h"
#include "board/board_host.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace kova_test {

class IndoorLinePeer {
public:
    // Makes the line and opens the station's end as its indoor port; false
    // when either fails.
    bool open() {
        fd_ = board_host_serial_create("/dev/ttyS2");
        if (fd_ < 0) return false;
        const int station = SerialOpenPort(SERIAL_INDOOR_PORT);
        if (station < 0) return false;
        DeviceState.serial_port[SERIAL_INDOOR_PORT].fd.store(station);
        IndoorRxReset(&rx_);
        return true;
    }
    ~IndoorLinePeer() {
        const int station = DeviceState.serial_port[SERIAL_INDOOR_PORT].fd.exchange(-1);
        if (station >= 0) ::close(station);
        if (fd_ >= 0) ::close(fd_);
    }
    // Sends a command frame (missing values are 0).
    bool send(std::vector<uint8_t> values) {
        values.resize(INDOOR_FRAME_VALUES, 0);
        uint8_t frame[INDOOR_FRAME_SIZE];
        if (IndoorFrameEncode(values.data(), frame) != 0) return false;
        return ::write(fd_, frame, sizeof frame) == static_cast<ssize_t>(sizeof frame);
    }
    // The station's frames that arrive until the line has been quiet for
    // quiet_ms, or until one of command `until` arrived (-1: none).
    std::vector<IndoorCommand> read(int quiet_ms, int until = -1) {
        std::vector<IndoorCommand> out;
        for (;;) {
            IndoorFrame f;
            while (IndoorRxFetch(&rx_, &f) == 1) {
                IndoorCommand c;
                IndoorCommandFromFrame(&f, &c);
                out.push_back(c);
                if (c.cmd == until) return out;
            }
            struct pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, quiet_ms) <= 0) return out;
            uint8_t b[256];
            const ssize_t n = ::read(fd_, b, sizeof b);
            if (n <= 0) return out;
            for (ssize_t i = 0; i < n; ++i) IndoorRxByte(&rx_, b[i]);
        }
    }

private:
    int fd_ = -1;
    IndoorRxState rx_{};
};

}  // namespace kova_test

#endif
