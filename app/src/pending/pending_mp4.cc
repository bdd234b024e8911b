// MP4 recording: not built yet.
#include "app_log.h"
#include "app_pending.h"

// Setup and path building fail with -1, the writers log the size they were given and drop the
// data, and no state is kept between calls.
extern "C" int Mp4Init(void) {
    APP_ERR("not there yet: no MP4 control, no Mp4ProcessThread");
    return -1;
}

extern "C" void MP4RecordStop(void) { APP_ERR("not there yet: no recording to stop"); }

// Logs nothing, unlike its neighbours, since 0 is a true answer and not a failure.
extern "C" int IsMp4Recording(void) {
    return 0;  // nothing can record yet
}

extern "C" void Mp4WriteH264(const uint8_t *nal, uint32_t len, uint32_t nal_type, uint64_t pts) {
    (void)nal;
    (void)pts;
    APP_ERR("not there yet: H.264 unit of %u bytes, type %u, not written", len, nal_type);
}

extern "C" void Mp4WriteJpeg(const uint8_t *picture, uint32_t len, uint64_t pts) {
    (void)picture;
    (void)pts;
    APP_ERR("not there yet: picture of %u bytes not written", len);
}

extern "C" void Mp4WriteAac(const uint8_t *frame, uint32_t len) {
    (void)frame;
    APP_ERR("not there yet: AAC frame of %u bytes not written", len);
}

extern "C" void Mp4WritePcm(const uint8_t *pcm, uint32_t len) {
    (void)pcm;
    APP_ERR("not there yet: PCM frame of %u bytes not written", len);
}

// The record is left unwritten, so a caller must check for -1 before reading its names. Any kind
// but 0 is logged as a picture.
extern "C" int BuildMediaPath(uint32_t kind, MediaPathRecord *record) {
    (void)record;
    APP_ERR("not there yet: no %s name", kind == 0 ? "recording" : "picture");
    return -1;
}
