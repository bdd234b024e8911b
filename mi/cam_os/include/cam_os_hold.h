// OS wrapper, C++ only: scoped read and write holds of a read-write
// semaphore, for the media-interface modules' lock orders.
#ifndef CAM_OS_HOLD_H
#define CAM_OS_HOLD_H

#include "cam_os_wrapper.h"

namespace cam_os {

class ReadHold {
public:
    explicit ReadHold(CamOsRwsem *s) : s_(s) { CamOsRwsemDownRead(s_); }
    ~ReadHold() {
        if (s_) CamOsRwsemUpRead(s_);
    }
    // Gives the hold up before the scope ends.
    void release() {
        if (s_) CamOsRwsemUpRead(s_);
        s_ = nullptr;
    }
    ReadHold(const ReadHold &) = delete;
    ReadHold &operator=(const ReadHold &) = delete;

private:
    CamOsRwsem *s_;
};

class WriteHold {
public:
    explicit WriteHold(CamOsRwsem *s) : s_(s) { CamOsRwsemDownWrite(s_); }
    ~WriteHold() {
        if (s_) CamOsRwsemUpWrite(s_);
    }
    void release() {
        if (s_) CamOsRwsemUpWrite(s_);
        s_ = nullptr;
    }
    WriteHold(const WriteHold &) = delete;
    WriteHold &operator=(const WriteHold &) = delete;

private:
    CamOsRwsem *s_;
};

}  // namespace cam_os

#endif
