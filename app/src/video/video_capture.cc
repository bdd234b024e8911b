// Snapshot requests: the slot's path is set here and its countdown armed;
// the encoder thread writes the next JPEG once the countdown has run out.
#include "app_log.h"
#include "app_record.h"
#include "app_time_task.h"
#include "app_video_internal.h"
#include "board/board.h"

#include <sys/stat.h>

#include <cstdio>

namespace {

const char kAutoSnapshot[] = "/dev/demo_snapshot.jpg";
constexpr uint16_t kCaptureTicks = 60;  // 600 ms

}  // namespace

extern "C" void CapturePicture(uint16_t kind) {
    if (kind == 0) {
        video::CaptureSlotSetPath(0, kAutoSnapshot);
        APP_INFO("===Auto capture");
        TimeTaskSet(TT_PICTURE_A, kCaptureTicks);
        return;
    }
    // until a path is set the request has no outcome to wait for
    video::CaptureSlotClear(1);
    MediaPathRecord rec{};
    if (BuildMediaPath(1, &rec) != 0) {
        APP_ERR("no picture name");
        return;
    }
    rec.directory[sizeof rec.directory - 1] = '\0';
    rec.file_name[sizeof rec.file_name - 1] = '\0';
    struct stat st;
    if (board_stat(rec.directory, &st) != 0 || !S_ISDIR(st.st_mode)) {
        char cmd[96];
        std::snprintf(cmd, sizeof cmd, "mkdir -p %s", rec.directory);
        board_system(cmd);
    }
    char path[video::kCapturePathMax];
    std::snprintf(path, sizeof path, "%s/%s", rec.directory, rec.file_name);
    video::CaptureSlotSetPath(1, path);
    TimeTaskSet(TT_PICTURE_B, kCaptureTicks);
    APP_INFO("%s", rec.directory);
}
