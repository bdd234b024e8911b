// Test-only control of the MP4 writer. Not for production code.
#ifndef COMPAT_MP4_TEST_HOOKS_H
#define COMPAT_MP4_TEST_HOOKS_H

#include "compat_mp4.h"
#include "compat_mp4_box.h"

namespace kova_mp4 {

// Options for the "moov" written at MP4Close of a handle from MP4CreateEx.
// False for a handle that is not being written.
bool set_write_options(MP4FileHandle h, const WriteOptions &opt);

}  // namespace kova_mp4

#endif
