#include "prep/line_measure.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace prep {

namespace {

using cplx = std::complex<double>;
constexpr double TWO_PI = 2 * std::numbers::pi;

// Memory FFTW aligns, freed with it.
struct FftwFree {
    void operator()(void* p) const { fftw_free(p); }
};
using RealBuffer = std::unique_ptr<double[], FftwFree>;
using ComplexBuffer = std::unique_ptr<fftw_complex[], FftwFree>;

RealBuffer real_buffer(size_t n)
{
    return RealBuffer(fftw_alloc_real(n));
}
ComplexBuffer complex_buffer(size_t n)
{
    return ComplexBuffer(fftw_alloc_complex(n));
}

// The DFT of n real values (destroyed) into n / 2 + 1 bins.
void forward(size_t n, double* in, fftw_complex* out)
{
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
}

cplx bin(const fftw_complex* spectrum, size_t k)
{
    return {spectrum[k][0], spectrum[k][1]};
}

// The least number at or above n with no prime factor above 7: FFTs of it
// are fast.
size_t smooth_size(size_t n)
{
    for (size_t m = std::max<size_t>(n, 1);; ++m) {
        size_t r = m;
        for (size_t p : {2, 3, 5, 7})
            while (r % p == 0)
                r /= p;
        if (r == 1)
            return m;
    }
}

// The band's bins: those whose frequency lies in it.
std::pair<size_t, size_t> band_bins(const Band& band, const AnalysisGrid& grid)
{
    const double hz_per_bin = static_cast<double>(grid.rate_hz) / static_cast<double>(grid.length);
    const auto first = static_cast<size_t>(std::ceil(band.low_hz / hz_per_bin));
    const auto last = std::min(grid.bins - 1, static_cast<size_t>(std::floor(band.high_hz / hz_per_bin)));
    return {std::max<size_t>(first, 1), last};
}

// sum over the band of Re(C[k] e^(i 2 pi k tau / length)): the line's
// correlation with the sound delayed by tau samples.
double correlation_at(const std::vector<cplx>& cross, size_t first, size_t last, double tau, size_t length)
{
    const cplx step = std::polar(1.0, TWO_PI * tau / static_cast<double>(length));
    cplx turn = std::polar(1.0, TWO_PI * tau * static_cast<double>(first) / static_cast<double>(length));
    double sum = 0;
    for (size_t k = first; k <= last; ++k) {
        sum += (cross[k] * turn).real();
        turn *= step;
    }
    return sum;
}

// The band of a spectrum as a signal in time, delayed by tau samples.
std::vector<double> band_in_time(const Spectrum& spectrum, size_t first, size_t last, double tau, size_t n)
{
    ComplexBuffer bins = complex_buffer(n / 2 + 1);
    for (size_t k = 0; k <= n / 2; ++k)
        bins[k][0] = bins[k][1] = 0;
    for (size_t k = first; k <= last && k <= n / 2; ++k) {
        const cplx c = spectrum[k] * std::polar(1.0, -TWO_PI * tau * static_cast<double>(k) / static_cast<double>(n));
        bins[k][0] = c.real();
        bins[k][1] = c.imag();
    }
    RealBuffer x = real_buffer(n);
    fftw_plan plan = fftw_plan_dft_c2r_1d(static_cast<int>(n), bins.get(), x.get(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return std::vector<double>(x.get(), x.get() + n);
}

// The delay to a whole sample: the strongest correlation of the cross
// spectrum within the delay allowed, of either sign.
long whole_sample_delay(const std::vector<cplx>& cross, const AnalysisGrid& grid)
{
    const size_t n = grid.length;
    ComplexBuffer spectrum = complex_buffer(n / 2 + 1);
    RealBuffer correlation = real_buffer(n);
    for (size_t k = 0; k <= n / 2; ++k) {
        const cplx c = k < grid.bins ? cross[k] : 0.0;
        spectrum[k][0] = c.real();
        spectrum[k][1] = c.imag();
    }
    fftw_plan plan = fftw_plan_dft_c2r_1d(static_cast<int>(n), spectrum.get(), correlation.get(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    long best_lag = 0;
    double best = -1;
    const long reach = static_cast<long>(grid.max_delay);
    for (long lag = -reach; lag <= reach; ++lag) {
        const double c = std::fabs(correlation[static_cast<size_t>(lag < 0 ? lag + static_cast<long>(n) : lag)]);
        if (c > best) {
            best = c;
            best_lag = lag;
        }
    }
    return best_lag;
}

// The delay to a fraction of a sample around the whole one: a fine look
// around it, and a golden-section search around the best of that.
double fractional_delay(const std::vector<cplx>& cross, size_t first, size_t last, size_t n, long whole)
{
    auto strength = [&](double tau) { return std::fabs(correlation_at(cross, first, last, tau, n)); };
    double tau = static_cast<double>(whole);
    double best = strength(tau);
    constexpr double FINE_STEP = 0.05;
    for (int j = -20; j <= 20; ++j) {
        const double t = static_cast<double>(whole) + j * FINE_STEP;
        const double s = strength(t);
        if (s > best) {
            best = s;
            tau = t;
        }
    }
    double lo = tau - FINE_STEP, hi = tau + FINE_STEP;
    const double ratio = (std::sqrt(5.0) - 1) / 2;
    for (int i = 0; i < 40; ++i) {
        const double a = hi - ratio * (hi - lo), b = lo + ratio * (hi - lo);
        if (strength(a) > strength(b))
            hi = b;
        else
            lo = a;
    }
    return (lo + hi) / 2;
}

BandFit fit_band(const Spectrum& line, const Spectrum& sound, const AnalysisGrid& grid, const Band& band)
{
    const auto [first, last] = band_bins(band, grid);
    BandFit fit;
    if (first > last)
        return fit;
    std::vector<cplx> cross(grid.bins, 0.0);
    for (size_t k = first; k <= last; ++k)
        cross[k] = line[k] * std::conj(sound[k]);
    const size_t n = grid.length;
    const double tau = fractional_delay(cross, first, last, n, whole_sample_delay(cross, grid));
    fit.delay_samples = tau;

    // The gain and the error in time, band-limited, away from the ends where
    // the speaker starts and stops: the line and the sound delayed.
    const std::vector<double> y = band_in_time(line, first, last, 0, n);
    const std::vector<double> r = band_in_time(sound, first, last, tau, n);
    const size_t edge = std::min(grid.max_delay, grid.samples / 4);
    double yr = 0, rr = 0;
    for (size_t i = edge; i < grid.samples - edge; ++i) {
        yr += y[i] * r[i];
        rr += r[i] * r[i];
    }
    fit.gain = rr > 0 ? yr / rr : 0;
    double error_power = 0;
    for (size_t i = edge; i < grid.samples - edge; ++i) {
        const double e = y[i] - fit.gain * r[i];
        error_power += e * e;
    }
    // Above half the rate (where the band reaches it, at low rates) the
    // sound has nothing and the line only its carrier's images: error all,
    // spread over the sound's length like the rest.
    double images = 0;
    for (size_t k = std::max(first, n / 2 + 1); k <= last; ++k)
        images += std::norm(line[k]);
    const double interior = static_cast<double>(grid.samples - 2 * edge);
    error_power += 2 * static_cast<double>(n) * images * interior / static_cast<double>(grid.samples);
    fit.snr_db = 10 * std::log10(fit.gain * fit.gain * rr / std::max(error_power, 1e-300));
    return fit;
}

}  // namespace

AnalysisGrid analysis_grid(size_t samples, uint32_t rate_hz)
{
    AnalysisGrid g;
    g.rate_hz = rate_hz;
    g.samples = samples;
    g.max_delay = static_cast<size_t>(std::ceil(MAX_DELAY_S * rate_hz));
    g.length = smooth_size(samples + 2 * g.max_delay + 1);
    g.bins = static_cast<size_t>(std::floor(WIDE_BAND.high_hz * static_cast<double>(g.length) / rate_hz)) + 1;
    return g;
}

Spectrum line_spectrum_from_widths(std::span<const uint32_t> widths, uint32_t period_clocks, const AnalysisGrid& grid)
{
    const size_t n = grid.length;
    const double d = period_clocks;
    RealBuffer a = real_buffer(n);
    RealBuffer power = real_buffer(n);
    ComplexBuffer dft = complex_buffer(n / 2 + 1);
    double largest = 0;
    for (size_t i = 0; i < n; ++i) {
        a[i] = i < widths.size() ? widths[i] / d - 0.5 : 0.0;
        largest = std::max(largest, std::fabs(a[i]));
    }

    // coefficient[k] = (-i Omega_k)^m / m!, term by term.
    Spectrum sum(grid.bins, 0.0), coefficient(grid.bins, 1.0);
    const double top_omega = TWO_PI * static_cast<double>(grid.bins) / static_cast<double>(n);
    double bound = 1;
    std::copy(a.get(), a.get() + n, power.get());
    RealBuffer scratch = real_buffer(n);
    for (int m = 1; m <= 80; ++m) {
        std::copy(power.get(), power.get() + n, scratch.get());
        forward(n, scratch.get(), dft.get());
        for (size_t k = 1; k < grid.bins; ++k) {
            const double omega = TWO_PI * static_cast<double>(k) / static_cast<double>(n);
            coefficient[k] *= cplx(0, -omega) / static_cast<double>(m);
            const size_t r = k % n;
            const cplx am = r <= n / 2 ? bin(dft.get(), r) : std::conj(bin(dft.get(), n - r));
            sum[k] += coefficient[k] * am;
        }
        // The next term is at most this share of the first.
        bound *= top_omega * largest / (m + 1);
        if (bound < 1e-17)
            break;
        for (size_t i = 0; i < n; ++i)
            power[i] *= a[i];
    }
    Spectrum line(grid.bins, 0.0);
    for (size_t k = 1; k < grid.bins; ++k) {
        const double omega = TWO_PI * static_cast<double>(k) / static_cast<double>(n);
        line[k] = -std::polar(1.0, -omega / 2) / (1.0 - std::polar(1.0, -omega / d)) * sum[k];
    }
    return line;
}

Spectrum line_spectrum_from_clocks(const std::vector<bool>& low, uint32_t period_clocks, const AnalysisGrid& grid)
{
    const size_t n = grid.length * period_clocks;
    RealBuffer x = real_buffer(n);
    for (size_t t = 0; t < n; ++t)
        x[t] = t < low.size() ? (low[t] ? 0.5 : -0.5) : 0.0;
    ComplexBuffer dft = complex_buffer(n / 2 + 1);
    forward(n, x.get(), dft.get());
    Spectrum line(grid.bins, 0.0);
    for (size_t k = 1; k < grid.bins; ++k)
        line[k] = bin(dft.get(), k);
    return line;
}

Spectrum sound_spectrum(std::span<const float> sound, const AnalysisGrid& grid)
{
    const size_t n = grid.length;
    double mean = 0;
    for (float v : sound)
        mean += v;
    mean /= std::max<size_t>(sound.size(), 1);
    RealBuffer x = real_buffer(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = i < sound.size() ? sound[i] - mean : 0.0;
    ComplexBuffer dft = complex_buffer(n / 2 + 1);
    forward(n, x.get(), dft.get());
    // Nothing above half the rate: the sound at the rate has none.
    Spectrum s(grid.bins, 0.0);
    for (size_t k = 1; k < grid.bins && k <= n / 2; ++k)
        s[k] = bin(dft.get(), k);
    return s;
}

LineFidelity compare_line(const Spectrum& line, const Spectrum& sound, const AnalysisGrid& grid)
{
    return LineFidelity{fit_band(line, sound, grid, VOICE_BAND), fit_band(line, sound, grid, WIDE_BAND)};
}

}  // namespace prep
