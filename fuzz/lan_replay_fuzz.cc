// The LAN agent's stored replay record and the search for a command's time
// in its text. The first byte chooses: 2 modulo 4, the rest is a stored
// router trial; otherwise even, a stored record and the mark beside it;
// odd, a text whose first 4 bytes are the time looked for.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lan_replay_codec.h"

namespace {

void record(const uint8_t *d, size_t n) {
    auto r = std::make_unique<lan_replay::Record>();
    if (!lan_replay::decode(d, n, *r)) return;
    if (r->n > lan_replay::kFrames || r->m > lan_replay::kStamps) abort();
    std::vector<uint8_t> out(lan_replay::kRecordMax);
    const size_t len = lan_replay::encode(*r, out.data(), out.size());
    // An accepted record is whole: it encodes to the same bytes (its check
    // holds over them, marks and all).
    if (len != n || std::memcmp(out.data(), d, n) != 0) abort();
    auto back = std::make_unique<lan_replay::Record>();
    if (!lan_replay::decode(out.data(), len, *back) || back->n != r->n || back->m != r->m ||
        back->have_newest != r->have_newest || back->newest != r->newest || back->tag != r->tag ||
        back->frames != r->frames)
        abort();
    for (size_t i = 0; i < r->m; ++i)
        if (back->stamps[i].text != r->stamps[i].text || back->stamps[i].time != r->stamps[i].time ||
            back->stamps[i].nblocks != r->stamps[i].nblocks)
            abort();
}

// A stored router trial: accepted ones encode to the same bytes.
void trial(const uint8_t *d, size_t n) {
    lan_replay::Trial t;
    if (!lan_replay::decode_trial(d, n, t)) return;
    std::vector<uint8_t> out(lan_replay::kTrialMax);
    const size_t len = lan_replay::encode_trial(t, out.data(), out.size());
    if (len != n || std::memcmp(out.data(), d, n) != 0) abort();
}

// The mark beside the store: an accepted one with its frames encodes to the
// same bytes.
void mark(const uint8_t *d, size_t n) {
    std::array<uint8_t, lan_replay::kTagLen> tag{};
    std::array<lan_replay::Digest, lan_replay::kFrames> frames{};
    bool have_gen = false;
    uint64_t gen = 0;
    size_t k = 0;
    if (!lan_replay::decode_mark(d, n, tag, &have_gen, &gen, frames.data(), &k)) return;
    if (k > lan_replay::kFrames || n > lan_replay::kMarkMax) abort();
    if (n <= lan_replay::kMarkLen) return;
    uint8_t out[lan_replay::kMarkMax];
    if (lan_replay::encode_mark(tag, gen, out, sizeof out, frames.data(), k) != n || std::memcmp(out, d, n) != 0)
        abort();
}

void spans(const uint8_t *d, size_t n) {
    if (n < 4) return;
    int32_t t;
    std::memcpy(&t, d, 4);
    const std::string text(reinterpret_cast<const char *>(d + 4), n - 4);
    size_t b[3], e[3];
    const size_t k = lan_replay::time_spans(text.data(), text.size(), t, b, e, 3);
    if (k > 3) abort();
    const std::string want = std::to_string(t);
    for (size_t i = 0; i < k; ++i) {
        // Each span lies inside the text and holds the time's digits.
        if (b[i] >= e[i] || e[i] > text.size() || text.compare(b[i], e[i] - b[i], want) != 0) abort();
        if (i && b[i] <= b[i - 1]) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    if (data[0] % 4 == 2) trial(data + 1, size - 1);
    else if (data[0] % 2 == 0) {
        record(data + 1, size - 1);
        mark(data + 1, size - 1);
    }
    else spans(data + 1, size - 1);
    return 0;
}
