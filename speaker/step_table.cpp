#include "speaker/step_table.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace audio {

namespace {

constexpr double CUTOFF = 0.45;  // of the output rate
constexpr double KAISER_BETA = 9.0;

// The impulse's half width, one sample short of the taps' half span: an edge
// anywhere between two output samples then has its whole step inside its 32
// taps, so no row needs rescaling, which would change the gain with the
// phase and turn the beat between carrier and output rate into a hum.
constexpr double IMPULSE_HALF_WIDTH = STEP_HALF_TAPS - 1;

// The modified Bessel function of the first kind, order 0, that the Kaiser
// window is made of: its power series, the sum of ((x/2)^k / k!)^2, summed
// until a term no longer changes the sum. (Not every C++ library has
// std::cyl_bessel_i; the web page's has not.)
double bessel_i0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; term > sum * 1e-17; ++k) {
        const double factor = x / (2.0 * k);
        term *= factor * factor;
        sum += term;
    }
    return sum;
}

double impulse_at(double x)
{
    const double half = IMPULSE_HALF_WIDTH;
    if (std::abs(x) >= half) {
        return 0.0;
    }
    const double r = x / half;
    const double window = bessel_i0(KAISER_BETA * std::sqrt(1.0 - r * r)) / bessel_i0(KAISER_BETA);
    const double arg = 2.0 * CUTOFF * x;
    const double sinc = arg == 0.0 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
    return 2.0 * CUTOFF * sinc * window;
}

// The band-limited step, the running integral of the impulse, on a grid
// fine enough that every row's phase falls on it.
class StepCurve {
public:
    StepCurve() : values_(GRID_PER_SAMPLE * STEP_TAPS + 1)
    {
        const double spacing = 1.0 / GRID_PER_SAMPLE;
        double previous = impulse_at(-STEP_HALF_TAPS);
        for (size_t k = 1; k < values_.size(); ++k) {
            const double now = impulse_at(-STEP_HALF_TAPS + static_cast<double>(k) * spacing);
            values_[k] = values_[k - 1] + (previous + now) * spacing / 2.0;
            previous = now;
        }
    }
    // The step's height a (possibly negative) number of samples after the
    // edge; whole multiples of 1 / GRID_PER_SAMPLE only.
    double at(double x) const
    {
        const double k = std::round((x + STEP_HALF_TAPS) * GRID_PER_SAMPLE);
        if (k <= 0) {
            return 0.0;
        }
        return values_[std::min(static_cast<size_t>(k), values_.size() - 1)];
    }

    double height() const { return values_.back(); }

private:
    static constexpr uint32_t GRID_PER_SAMPLE = STEP_PHASES * 4;
    std::vector<double> values_;
};

std::vector<StepRow> build()
{
    // The taps are the step's increments from one output sample to the
    // next, not the impulse sampled: integrating them then gives the step
    // sampled exactly at the output instants, with no half-sample skew.
    const StepCurve step;
    std::vector<std::array<double, STEP_TAPS>> rows(STEP_PHASES + 1);
    for (uint32_t p = 0; p <= STEP_PHASES; ++p) {
        const double fraction = static_cast<double>(p) / STEP_PHASES;
        for (int i = 0; i < STEP_TAPS; ++i) {
            const double x = i - (STEP_HALF_TAPS - 1) - fraction;
            rows[p][i] = (step.at(x) - step.at(x - 1.0)) / step.height();
        }
    }
    std::vector<StepRow> table(STEP_PHASES + 1);
    for (uint32_t p = 0; p <= STEP_PHASES; ++p) {
        int64_t sum = 0;
        for (int i = 0; i < STEP_TAPS; ++i) {
            table[p].taps[i] = static_cast<int32_t>(std::lround(rows[p][i] * STEP_ONE));
            sum += table[p].taps[i];
        }
        // Rounding leaves the sum a few units off; the centre tap, the
        // largest, takes the difference.
        table[p].taps[STEP_HALF_TAPS] += static_cast<int32_t>(STEP_ONE - sum);
    }
    for (uint32_t p = 0; p <= STEP_PHASES; ++p) {
        for (int i = 0; i < STEP_TAPS; ++i) {
            table[p].slope[i] = p < STEP_PHASES ? table[p + 1].taps[i] - table[p].taps[i] : 0;
        }
    }
    return table;
}

}  // namespace

const StepRow* step_table()
{
    static const std::vector<StepRow> table = build();
    return table.data();
}

}  // namespace audio
