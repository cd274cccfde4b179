// The band-limited impulse that every edge of the speaker line is drawn
// with: a Kaiser-windowed sinc, tabulated at many sub-sample phases.
//
// Measured in output samples, so one table serves every output rate: the
// cutoff sits at 0.45 of the rate and the window (beta 9, 30 samples wide) puts
// the stop band, about 90 dB down, from 0.55 of the rate on. What lies above
// that is what would fold back into the audible band at 48 kHz (26 kHz and
// up folds below 22 kHz); the pass band stays flat to about 17 kHz.
#pragma once

#include <array>
#include <cstdint>

namespace audio {

constexpr int STEP_TAPS = 32;            // taps per edge
constexpr int STEP_HALF_TAPS = STEP_TAPS / 2;
constexpr uint32_t STEP_PHASES = 256;    // rows between two output samples
// Taps are fixed-point, one full step being STEP_ONE: every edge then adds
// exactly one step to the running sum, which floating point cannot promise,
// and whose rounding would otherwise drift with the edges' phases and show up
// as a low hum far above the stop band's floor.
constexpr int STEP_ONE_BITS = 24;
constexpr int32_t STEP_ONE = int32_t{1} << STEP_ONE_BITS;
// Edges between two rows interpolate linearly, in steps of 1/256 of a row.
constexpr int STEP_FRACTION_BITS = 8;

struct StepRow {
    // Impulse taps for an edge at this row's phase, and the change towards
    // the next row's taps.
    alignas(64) std::array<int32_t, STEP_TAPS> taps;
    alignas(64) std::array<int32_t, STEP_TAPS> slope;
};

// Row p is for an edge p / STEP_PHASES of a sample after output sample n;
// tap i lands on output sample n - (STEP_HALF_TAPS - 1) + i and is how much
// the band-limited step rises from the sample before to that one, so the
// running sum of the taps is the step itself. Every row's taps sum to
// STEP_ONE.
// STEP_PHASES + 1 rows, the last one for interpolation only.
const StepRow* step_table();

}  // namespace audio
