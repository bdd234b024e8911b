// Host board: the sound the simulated microphones hear and the speaker
// plays. A signal is described by a text:
//   "tone:<Hz>:<dBFS>"   a sine (dBFS of its peak, e.g. tone:440:-20)
//   "noise:<dBFS>"       white noise (uniform, dBFS of its peak)
//   "silence"
//   "burst:<dBFS>:<on ms>:<period ms>"  white noise for the first on ms of
//                        every period, silence between
//   <file.wav>           16-bit PCM WAV (host path), its first channel,
//                        from its start, resampled to the device rate;
//                        silence after its end
// and an echo by "<gain dB>,<delay ms>" (the speaker's signal mixed into
// the microphone).
#ifndef SIMDEV_AUDIO_H
#define SIMDEV_AUDIO_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace simdev {

class Signal {
public:
    virtual ~Signal() = default;
    virtual int16_t next() = 0;
};

// A signal at rate from its text (seed picks the noise); nullptr with a
// reason in *why when the text is not understood.
std::unique_ptr<Signal> make_signal(const std::string &desc, uint32_t rate, uint32_t seed, std::string *why);

struct Echo {
    bool on = false;
    double gain = 0;     // linear
    uint32_t delay_ms = 0;
    // The reference blocks: the speaker's signal as played (the device's
    // behaviour), silence, or the signal as played that many ms later (for
    // tests of a canceller that is given a wrong reference).
    enum class Reference { kAsPlayed, kNone, kLate } reference = Reference::kAsPlayed;
    uint32_t reference_late_ms = 0;
};
// "<gain dB>,<delay ms>[,ref=none|ref=<late ms>]"; empty text: no echo.
// False when not understood.
bool parse_echo(const std::string &desc, Echo *out);

// A stereo microphone pair (stereo sound mode): "<delay>[,<noise dBFS>]".
// The right microphone hears the source delay samples after the left one
// (a negative delay: before it), and each microphone adds its own white
// noise at that level when given. Empty text: both hear the same.
struct Stereo {
    int delay = 0;
    bool noise = false;
    double noise_dbfs = 0;
};
bool parse_stereo(const std::string &desc, Stereo *out);

// What the speaker (audio-output device 0) played, one sample per sample
// period of the device's rate, silence included, indexed from the board's
// start; the microphones hear it. The last seconds are kept. Guarded by the
// core's lock.
struct SpeakerBus {
    uint32_t rate = 8000;
    uint64_t first = 0;  // index of samples.front()
    std::deque<int16_t> samples;
    void push(int16_t v);
    uint64_t end() const { return first + samples.size(); }
    // The sample at index; 0 outside what is kept or not played yet.
    int16_t at(uint64_t index) const;
};
SpeakerBus &speaker();

// Reads a 16-bit PCM WAV: the first channel and its rate. False when the
// file is not one.
bool read_wav(const std::string &path, std::vector<int16_t> *samples, uint32_t *rate);

}  // namespace simdev

#endif
