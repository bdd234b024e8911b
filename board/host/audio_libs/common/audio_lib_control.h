// Host board audio libraries: what every library shares. Entry points are
// exported with KOVA_AUDIO_EXPORT (everything else is hidden); each library
// also exports a control symbol for tests:
//
//   int KovaAudioLib_SetFault(const char *entry, int nth);
//
// The nth call (1 = the next) of the named entry from now fails as that
// entry fails (a buffer size 0, a null handle, a non-zero or zero result as
// the entry's contract says); nth 0 removes the fault. The faults are the
// only state a library keeps outside its instances, and only tests set them.
#ifndef AUDIO_LIB_CONTROL_H
#define AUDIO_LIB_CONTROL_H

#include <cstdio>
#include <cstring>
#include <mutex>

#define KOVA_AUDIO_EXPORT extern "C" __attribute__((visibility("default")))

namespace audio_lib {

struct FaultTable {
    static constexpr int kMax = 16;
    struct Item {
        char entry[32];
        int left;  // calls to go before the failing one; 0 free slot
    } items[kMax] = {};
    std::mutex mu;

    int set(const char *entry, int nth) {
        if (!entry || nth < 0 || std::strlen(entry) >= sizeof items[0].entry) return -1;
        std::lock_guard<std::mutex> lk(mu);
        for (Item &i : items)
            if (i.left && std::strcmp(i.entry, entry) == 0) i.left = 0;
        if (nth == 0) return 0;
        for (Item &i : items) {
            if (i.left == 0) {
                std::snprintf(i.entry, sizeof i.entry, "%s", entry);
                i.left = nth;
                return 0;
            }
        }
        return -1;
    }
    // True when this call of entry is to fail.
    bool hit(const char *entry) {
        std::lock_guard<std::mutex> lk(mu);
        for (Item &i : items) {
            if (i.left && std::strcmp(i.entry, entry) == 0) {
                if (--i.left == 0) return true;
                return false;
            }
        }
        return false;
    }
};

FaultTable &faults();

// Reports an entry whose body comes with its stage.
inline void not_there(const char *entry) { std::fprintf(stderr, "%s: not there yet\n", entry); }

}  // namespace audio_lib

// One definition per library (in its source file).
#define KOVA_AUDIO_LIB_CONTROL                                                          \
    namespace audio_lib {                                                               \
    FaultTable &faults() {                                                              \
        static FaultTable t;                                                            \
        return t;                                                                       \
    }                                                                                   \
    }                                                                                   \
    KOVA_AUDIO_EXPORT int KovaAudioLib_SetFault(const char *entry, int nth) {           \
        return audio_lib::faults().set(entry, nth);                                     \
    }

#endif
