// An independent walk over an MP4 file's box tree for the tests: every box
// with its place, so tests can cut or alter a file at exact positions.
#ifndef COMPAT_TEST_BOX_WALK_H
#define COMPAT_TEST_BOX_WALK_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include <kova/byte_order.h>

namespace compat_test {

struct BoxAt {
    std::string path;  // "moov/trak[2]/mdia/minf/stbl/stsz"
    std::string type;
    size_t at = 0;     // offset of the size field
    size_t size = 0;   // whole box
};

// Bytes between a box's header and its first child, for the boxes that
// hold children.
inline int child_skip(const std::string &t) {
    static const char *plain[] = {"moov", "trak", "mdia", "minf", "dinf", "stbl", "edts", "udta"};
    for (const char *p : plain)
        if (t == p) return 0;
    if (t == "stsd" || t == "dref") return 8;
    if (t == "avc1" || t == "mp4v") return 78;
    if (t == "mp4a") return 28;
    return -1;
}

inline void walk_boxes(const uint8_t *b, size_t from, size_t to, const std::string &prefix,
                       std::vector<BoxAt> *out) {
    size_t pos = from;
    int trak = 0;
    while (pos + 8 <= to) {
        size_t size = kova::load_be32(b + pos);
        if (size < 8 || pos + size > to) return;
        BoxAt box;
        box.type.assign(reinterpret_cast<const char *>(b + pos + 4), 4);
        box.path = prefix + box.type;
        if (box.type == "trak") box.path += "[" + std::to_string(++trak) + "]";
        box.at = pos;
        box.size = size;
        out->push_back(box);
        int skip = child_skip(box.type);
        if (skip >= 0) walk_boxes(b, pos + 8 + skip, pos + size, box.path + "/", out);
        pos += size;
    }
}

inline std::vector<BoxAt> walk_boxes(const std::vector<uint8_t> &file) {
    std::vector<BoxAt> out;
    walk_boxes(file.data(), 0, file.size(), "", &out);
    return out;
}

inline const BoxAt *find_box(const std::vector<BoxAt> &boxes, const std::string &path) {
    for (const BoxAt &b : boxes)
        if (b.path == path) return &b;
    return nullptr;
}

}  // namespace compat_test

#endif
