// The MP4 file layer seen from C++: reading a whole movie record with the
// reason of a refusal (for tools).
#ifndef COMPAT_MP4_FILE_H
#define COMPAT_MP4_FILE_H

#include "compat_mp4.h"
#include "compat_mp4_box.h"

#include <string>

namespace kova_mp4 {

// Opens a file at a device path and parses its box tree. On failure returns
// false with the reason.
bool read_movie(const char *path, Movie *out, uint64_t *file_size, std::string *err);

}  // namespace kova_mp4

#endif
