// How close the speaker line comes to the sound it was made from.
//
// The line is what timer channel 2 makes of the samples: each sample's
// write pulls it low, and it stays low for a whole number of timer clocks,
// its width, until it goes high for the rest of the period (D clocks, the
// driver's divisor). So one value per timer clock is the line exactly. Its
// spectrum is taken from that, with nothing left out: no sampling of the
// line, so nothing aliases. Below the carrier it is compared with the
// original sound at the play rate, bin by bin, with the line's time scaled
// back by rate x D / 1193180 (the samples play at the timer's rate,
// 1193180 / D a second, not quite the rate asked for): bin k of both is
// k x rate / length Hz. Each band's signal-to-error comes with the gain and
// the delay fitted that make it best.
//
// Two ways to the line's spectrum that agree: from one value per clock
// (the line rebuilt from a trace of the port writes), and from the widths
// alone, exactly, by a series: with a_n = w_n / D - 1/2 and
// Omega = 2 pi k / length, bin k of the line is
//   -e^(-i Omega/2) / (1 - e^(-i Omega/D)) x sum_(m>=1) (-i Omega)^m DFT(a^m)[k] / m!
// (every period holds a pulse of w_n clocks, starting at the write).
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

namespace prep {

// The voice band, where speech is understood, and the wide band the PC
// speaker is heard in.
struct Band {
    double low_hz;
    double high_hz;
};
constexpr Band VOICE_BAND{300, 3400};
constexpr Band WIDE_BAND{60, 3800};

// The delay is looked for within this much either way.
constexpr double MAX_DELAY_S = 0.05;

// The frequency grid both spectra share: bin k is k x rate_hz / length Hz,
// bins 0 to bins - 1 reach the wide band's top. length leaves room for the
// delay either way around the sound.
struct AnalysisGrid {
    uint32_t rate_hz = 0;
    size_t samples = 0;  // compared from max_delay after the first to max_delay before the last
    size_t length = 0;
    size_t bins = 0;
    size_t max_delay = 0;  // samples
};
AnalysisGrid analysis_grid(size_t samples, uint32_t rate_hz);

using Spectrum = std::vector<std::complex<double>>;

// The line of samples with these pulse widths (timer clocks low, 0 to D),
// one period of D clocks each, from the widths alone (the series above).
Spectrum line_spectrum_from_widths(std::span<const uint32_t> widths, uint32_t period_clocks,
                                   const AnalysisGrid& grid);

// The line from one value per timer clock: `low[t]` is true where the line
// is low, t = 0 being the first sample's write; at most grid.length x D
// clocks. (Where there is no value, the line counts as at its middle.)
Spectrum line_spectrum_from_clocks(const std::vector<bool>& low, uint32_t period_clocks, const AnalysisGrid& grid);

// A sound at the play rate (the original, resampled), its mean taken out.
Spectrum sound_spectrum(std::span<const float> sound, const AnalysisGrid& grid);

struct BandFit {
    double snr_db = 0;
    double gain = 0;           // line = gain x sound, in the band
    double delay_samples = 0;  // the line is this much later
};
struct LineFidelity {
    BandFit voice;
    BandFit wide;
};
LineFidelity compare_line(const Spectrum& line, const Spectrum& sound, const AnalysisGrid& grid);

}  // namespace prep
