// What the station program's tools and tests reach on the host board beside
// its public calls: the device state the indoor unit and the cloud set, the
// online flag, and the video path with its encoder-thread hooks (stop the
// thread, the counts of frames it fed). Only tests, tools and benchmarks
// include this (they link kova_app_test_hooks).
#ifndef APP_TEST_HOOKS_H
#define APP_TEST_HOOKS_H

#include "app_device_state.h"
#include "app_time_task.h"
#include "app_video_internal.h"

#endif
