// Preparing sound for the speaker at one play rate: which sample values play
// there without saturating, and the making of any sound into them.
//
// How a sample becomes a pulse: the driver conditions it for the rate
// (condition_sample with conditioning_for_rate's shift and offset) and writes
// the result to timer channel 2 in mode 0 as a one-byte count. The 8254
// loads a count on the first input clock after the write, so the line stays
// low for count + 1 clocks (a count of 0 counts 65536); the next sample's
// write comes one period, PIT_CLOCK_HZ / rate clocks (the driver's integer
// divisor), later and pulls the line low again. A count of period - 1 or
// more, or of 0, leaves the line low for the whole period: the sample
// saturates, and the speaker hears no pulse. So a sample plays cleanly when
// its count is 1 to period - 2, a low pulse of 2 to period - 1 clocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "prep/sound_input.h"
#include "player/klangor.h"

namespace prep {

class LineEncoder;

// The sample values that play without saturating at one rate.
struct Window {
    uint16_t rate_hz = 0;
    uint32_t period_clocks = 0;  // timer clocks between two samples
    Conditioning conditioning = {0, 0};
    // The lowest and highest sample value of the window; every value from
    // low to high plays cleanly.
    uint8_t low = 0;
    uint8_t high = 0;
    // What low and high condition into: the window's narrowest and widest
    // pulse is one clock longer.
    uint8_t count_low = 0;
    uint8_t count_high = 0;
};

// For a rate from RATE_MIN_HZ to RATE_MAX_HZ.
Window window_for_rate(uint16_t rate);

// Timer clocks the line is held low for one sample at the window's rate:
// the whole period when the sample saturates.
uint32_t low_clocks(uint8_t sample, const Window& window);
inline bool plays_cleanly(uint8_t sample, const Window& window)
{
    return low_clocks(sample, window) < window.period_clocks;
}

// Samples of a file that saturate at the window's rate.
uint64_t count_saturating(std::span<const uint8_t> samples, const Window& window);

// ---- Sound into sample bytes -------------------------------------------------

// What the encoder did (prep/encoder.h).
struct EncoderStats {
    uint64_t samples = 0;
    uint64_t held = 0;     // in pauses
    uint64_t guarded = 0;  // in blocks the guard did again more mildly
    uint64_t at_edge = 0;  // widths at the window's narrowest or widest
};

// The sound's extremes, from a first pass over it: its peaks go to the
// encoder's peak level either side of the window's middle. A sound whose
// peaks lie within SILENT_SPREAD of their middle (200 dB below a full
// scale of -1 to 1, far below the quietest step of a 32-bit integer
// sample; denormal floating-point samples among them) is silence: it is
// made into the window's middle, not scaled up to its edges.
constexpr double SILENT_SPREAD = 1e-10;
struct Peaks {
    float low = 0;
    float high = 0;
    uint64_t samples = 0;
    void take(std::span<const float> sound);
};

// --level: dB from the peaks' level (0 puts them at the encoder's peak
// level; above 0, what goes beyond is held there).
constexpr double LEVEL_MIN_DB = -40;
constexpr double LEVEL_MAX_DB = 20;
// A level as klangor-prep and the web page take it: a decimal number of dB,
// a sign and a fraction allowed, LEVEL_MIN_DB to LEVEL_MAX_DB.
bool parse_level_db(const char* text, double* level_db);

// Sound at the window's rate made into sample bytes a block at a time: the
// sound centred and scaled by its peaks and the level, each sample then a
// target level of the line, and the encoder (prep/encoder.h) choosing
// the pulse widths. Repeatable: the same sound gives the same bytes.
class Preparer {
public:
    Preparer(const Window& window, const Peaks& peaks, double level_db);
    ~Preparer();
    Preparer(const Preparer&) = delete;
    Preparer& operator=(const Preparer&) = delete;

    void push(std::span<const float> sound);
    // No more sound: the last bytes.
    void finish();

    // The bytes so far, for the caller to take.
    std::vector<uint8_t>& output();
    // Samples held at the peak level (with a level above 0 dB).
    uint64_t clipped() const;
    const EncoderStats& encoder_stats() const;

private:
    double centre_;
    double scale_;
    float limit_;
    uint64_t clipped_ = 0;
    std::vector<float> targets_;
    std::unique_ptr<LineEncoder> encoder_;
};

struct MapResult {
    std::vector<uint8_t> samples;
    // Samples held at the peak level: only with a level above the peaks'
    // (there is no limiter).
    uint64_t limited = 0;
};

// All of a sound at once, as Preparer makes it.
MapResult map_into_window(std::span<const float> sound, const Window& window, double level_db = 0);

struct PrepareStats {
    uint64_t samples = 0;
    uint64_t source_frames = 0;
    uint64_t announced_frames = 0;  // SoundReader::announced_frames
    uint32_t source_rate_hz = 0;
    uint64_t clipped = 0;
    EncoderStats encoder;
    bool written = true;  // false when `write` said stop
};

// Prepares the sound file open at `fd`, from where it stands, for the
// window's rate, in bounded memory: one pass through the resampler for the
// peaks, and a second for the bytes, handed to `write` a block at a time
// (which returns false to stop). `fd` must be one that can be read twice
// (see rereadable_input).
ReadResult prepare_sound(int fd, const Window& window, double level_db,
                         const std::function<bool(std::span<const uint8_t>)>& write, PrepareStats* stats);

}  // namespace prep
