// An independent walk over the recovery journal of an intact recording for
// the tests: where each record lies and what it says, read from the bytes
// as the writer lays them out (28-byte big-endian header: "kjr", kind, file
// id, sequence, track, duration, payload size, CRC), so that tests can
// damage exact records.
#ifndef COMPAT_TEST_JOURNAL_WALK_H
#define COMPAT_TEST_JOURNAL_WALK_H

#include <cstdint>
#include <cstring>
#include <vector>
#include <kova/byte_order.h>

namespace compat_test {

struct JournalRecordAt {
    uint64_t at = 0;  // the header's first byte
    char kind = 0;    // 'M' set-up, 'S' sample, 'K' sync sample
    uint32_t sequence = 0, track = 0, duration = 0, size = 0;
};

// The records from `from` (the first one, right after the "mdat" header)
// up to `to` (where "moov" begins, or the end of an unfinished file).
inline std::vector<JournalRecordAt> journal_records(const std::vector<uint8_t> &f, uint64_t from, uint64_t to) {
    std::vector<JournalRecordAt> out;
    for (uint64_t at = from; at + 28 <= to && at + 28 <= f.size();) {
        const uint8_t *p = f.data() + at;
        if (std::memcmp(p, "kjr", 3) != 0) break;
        JournalRecordAt r;
        r.at = at;
        r.kind = static_cast<char>(p[3]);
        r.sequence = kova::load_be32(p + 8);
        r.track = kova::load_be32(p + 12);
        r.duration = kova::load_be32(p + 16);
        r.size = kova::load_be32(p + 20);
        out.push_back(r);
        at += 28 + uint64_t{r.size};
    }
    return out;
}

}  // namespace compat_test

#endif
