#include "prep/encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <tuple>

#include "driver/sv.h"
#include "prep/line_measure.h"

namespace prep {

namespace {

constexpr double PI = std::numbers::pi;

// The kernels: the periods before and after a pulse that its table covers,
// and the periods before it the sine integral is taken from to make them
// (1 / E rings on for a few hundred samples; the pre-echo fades as 1 / j).
constexpr int PAST_TAPS = 16;
constexpr int FUTURE_TAPS = 400;
constexpr int SPAN = PAST_TAPS + 1 + FUTURE_TAPS;
constexpr int KAPPA_PAST = 1024;

// The search.
constexpr int PATHS = 4;
constexpr int CANDIDATES = 4;
constexpr int DECISION_DELAY = 16;
// A choice is judged with the next pulses (up to ROLLOUT) chosen greedily
// after it: a wide pulse is centred late in its period and acts on the
// next sample as much as on its own, so what it leaves the next pulses
// counts. Two pay at low rates, where the centres move furthest against
// the sound; one is as good above.
constexpr int ROLLOUT = 2;
// The errors a choice is judged by: from PAST_TAPS before it to ROLLOUT
// after it.
constexpr int WINDOW = PAST_TAPS + 1 + ROLLOUT;
constexpr int RECENT = 32;  // widths each path remembers, a power of two above the delay
static_assert(RECENT > DECISION_DELAY && (RECENT & (RECENT - 1)) == 0);

// The guard: a block with more than EDGE_SHARE of its widths at an edge
// of the window while their targets are further than PIN_MARGIN of the
// period from it is done again.
constexpr int GUARD_BLOCK = 1024;
constexpr double EDGE_SHARE = 0.01;
constexpr double PIN_MARGIN = 1.0 / 16;
constexpr double MILDER = 10;

// Pauses: at least 10 ms within 1/32 of a width step. A quarter of a step
// would take the quiet ends of notes for pauses: the encoder plays them,
// well below a step, and they are heard.
constexpr double SILENCE_S = 0.010;
constexpr double SILENCE_RANGE_STEPS = 1.0 / 32;

// Buffers: the error from PAST_TAPS before the sample being chosen to the
// last one a counted pulse reaches, with room to slide.
constexpr int SLACK = 1024;
constexpr int BUFFER = SLACK + 2 * PAST_TAPS + ROLLOUT + FUTURE_TAPS + 2;
// Samples kept: a guard block and the history a rebuild needs, and more.
constexpr int RING = 4096;
static_assert(RING >= GUARD_BLOCK + FUTURE_TAPS + 3 * PAST_TAPS + ROLLOUT + DECISION_DELAY + 2);

// The weighting and the peak level at three rates, taken between them on
// a log scale of the floor (held beyond): measured best for speech, music
// and recordings on the line itself. At 8000 Hz the voice band fills most
// of what is below half the rate, so little error can go elsewhere; there
// the peaks keep a little more room, for the widths that undo the pulses'
// moving centres where the sound is loudest.
struct RatePoint {
    double rate_hz;
    double floor;
    double wide;
    double peak_share;
    int rollout;  // from this rate up to the next point's
};
constexpr RatePoint RATE_POINTS[] = {
    {8000, 1e-3, 0.03, 0.95, 2},
    {11025, 1e-4, 0.01, 1.0, 1},
    {22050, 1e-5, 0.03, 1.0, 1},
};
constexpr int WEIGHTING_ORDER = 32;

RatePoint rate_point(double rate)
{
    constexpr size_t last = std::size(RATE_POINTS) - 1;
    if (rate <= RATE_POINTS[0].rate_hz)
        return RATE_POINTS[0];
    if (rate >= RATE_POINTS[last].rate_hz)
        return RATE_POINTS[last];
    size_t i = 0;
    while (rate > RATE_POINTS[i + 1].rate_hz)
        ++i;
    const RatePoint& p = RATE_POINTS[i];
    const RatePoint& q = RATE_POINTS[i + 1];
    const double f = (rate - p.rate_hz) / (q.rate_hz - p.rate_hz);
    return {rate, std::exp(std::log(p.floor) + f * (std::log(q.floor) - std::log(p.floor))),
            p.wide + f * (q.wide - p.wide), p.peak_share + f * (q.peak_share - p.peak_share), p.rollout};
}

// Gauss-Legendre nodes and weights on [-1, 1]: the sine integral over at
// most half a period, where sinc is smooth, to double precision.
constexpr int GAUSS_POINTS = 16;
struct Gauss {
    std::array<double, GAUSS_POINTS> x, w;
};
Gauss gauss_legendre()
{
    Gauss g;
    for (int i = 0; i < GAUSS_POINTS; ++i) {
        double x = std::cos(PI * (i + 0.75) / (GAUSS_POINTS + 0.5));
        double dp = 1;
        for (int it = 0; it < 100; ++it) {
            double p0 = 1, p1 = x;
            for (int k = 2; k <= GAUSS_POINTS; ++k) {
                const double p2 = ((2 * k - 1) * x * p1 - (k - 1) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            dp = GAUSS_POINTS * (x * p1 - p0) / (x * x - 1);
            const double dx = p1 / dp;
            x -= dx;
            if (std::fabs(dx) < 1e-16)
                break;
        }
        g.x[static_cast<size_t>(i)] = x;
        g.w[static_cast<size_t>(i)] = 2 / ((1 - x * x) * dp * dp);
    }
    return g;
}

// The per-width tables for one weighting: rows for widths 0 to D, each SPAN
// taps from PAST_TAPS before the pulse; and the target's own weighted
// response (1 / E from the sample on).
struct Tables {
    std::vector<float> rows;
    std::array<float, SPAN> target{};
    const float* row(int width) const { return rows.data() + static_cast<size_t>(width) * SPAN; }
};

Tables make_tables(uint32_t period, const Weighting& weighting)
{
    const std::vector<double> e = error_weighting_filter(static_cast<double>(PIT_CLOCK_HZ) / period, weighting);

    // h: 1 / E's impulse response.
    constexpr int LENGTH = FUTURE_TAPS + KAPPA_PAST + 1;
    std::vector<double> h(LENGTH, 0.0);
    for (int j = 0; j < LENGTH; ++j) {
        double v = j == 0 ? 1.0 : 0.0;
        for (int i = 1; i < static_cast<int>(e.size()) && i <= j; ++i)
            v -= e[static_cast<size_t>(i)] * h[static_cast<size_t>(j - i)];
        h[static_cast<size_t>(j)] = v;
    }
    Tables t;
    for (int j = 0; j <= FUTURE_TAPS; ++j)
        t.target[static_cast<size_t>(PAST_TAPS + j)] = static_cast<float>(h[static_cast<size_t>(j)]);

    // kappa_w[j] = integral over s from 0 to a of sinc(j - s), and
    // sin(pi (j - s)) = -(-1)^j sin(pi s): one sine per node for all j.
    const Gauss g = gauss_legendre();
    t.rows.assign(static_cast<size_t>(period + 1) * SPAN, 0.0f);
    std::vector<double> kappa(KAPPA_PAST + FUTURE_TAPS + 1);
    for (uint32_t w = 0; w <= period; ++w) {
        const double a = static_cast<double>(w) / period - 0.5;
        std::array<double, GAUSS_POINTS> s, weight;
        for (int i = 0; i < GAUSS_POINTS; ++i) {
            s[static_cast<size_t>(i)] = a * (1 + g.x[static_cast<size_t>(i)]) / 2;
            weight[static_cast<size_t>(i)] = g.w[static_cast<size_t>(i)] * a / 2;
        }
        for (int j = -KAPPA_PAST; j <= FUTURE_TAPS; ++j) {
            const double sign = (j & 1) != 0 ? 1.0 : -1.0;
            double sum = 0;
            for (int i = 0; i < GAUSS_POINTS; ++i) {
                const double x = j - s[static_cast<size_t>(i)];
                const double sinc = std::fabs(x) < 1e-12 ? 1.0 : sign * std::sin(PI * s[static_cast<size_t>(i)]) / (PI * x);
                sum += weight[static_cast<size_t>(i)] * sinc;
            }
            kappa[static_cast<size_t>(j + KAPPA_PAST)] = sum;
        }
        float* row = t.rows.data() + static_cast<size_t>(w) * SPAN;
        for (int j = -PAST_TAPS; j <= FUTURE_TAPS; ++j) {
            double sum = 0;
            for (int i = 0; i <= j + KAPPA_PAST; ++i)
                sum += h[static_cast<size_t>(i)] * kappa[static_cast<size_t>(j - i + KAPPA_PAST)];
            row[j + PAST_TAPS] = static_cast<float>(sum);
        }
    }
    return t;
}

// The tables of a period and weighting, made once in the process and
// shared by every encoder that needs them: making them takes far longer
// than encoding a short sound (a test, the fuzz target).
std::shared_ptr<const Tables> shared_tables(uint32_t period, const Weighting& weighting)
{
    using Key = std::tuple<uint32_t, int, double, double>;
    static std::mutex lock;
    static std::map<Key, std::shared_ptr<const Tables>> made;
    const Key key{period, weighting.order, weighting.wide, weighting.floor};
    const std::lock_guard<std::mutex> held(lock);
    std::shared_ptr<const Tables>& tables = made[key];
    if (tables == nullptr)
        tables = std::make_shared<const Tables>(make_tables(period, weighting));
    return tables;
}

// The guard's weightings: the floor ten times higher a level, up to flat.
Weighting milder(const Weighting& w, int level)
{
    Weighting m = w;
    m.floor = w.floor * std::pow(MILDER, level);
    if (m.floor >= 1) {
        m.order = 0;
        m.floor = 1;
    }
    return m;
}

struct Sample {
    float target = 0;     // a, the line's level wanted
    float predicted = 0;  // the width it is counted at until chosen
    uint16_t held = 0;    // the width it is held at in a pause, or 0
    uint16_t width = 0;   // the width given out
};

struct Path {
    double cost = 0;
    size_t buffer = 0;
    std::array<uint16_t, RECENT> recent{};
};

// Everything the guard puts back to do a block again.
struct Search {
    int64_t next = 0;       // the sample to choose next
    int64_t predicted = 0;  // samples before this are counted in `shared`
    int64_t base = -PAST_TAPS;  // the sample at buffer index 0
    int level = 0;          // the weighting's mildness
    // The error (weighted, from PAST_TAPS before `next` on) of the targets
    // and of the pulses counted at their targets' widths; each path's
    // buffer adds what its choices changed.
    std::vector<float> shared = std::vector<float>(BUFFER, 0.0f);
    std::vector<float> buffers = std::vector<float>(2 * PATHS * BUFFER, 0.0f);
    std::array<Path, PATHS> paths{};
    size_t live = 1;
    EncoderStats stats;
    std::vector<uint8_t> given;  // this block's output, until the guard lets it go
    uint64_t block_edges = 0;  // pinned there, rather
    uint64_t block_given = 0;
};

// A pulse as counted before it is chosen (at its target's width, between
// two tables), and how the error moves with its width.
struct Pending {
    const Sample* sample;
    const float* predicted;
    std::array<float, PAST_TAPS + 1> slope;
    float slope_power;
};

// Four floats at a time: the sums the search makes for every choice.
typedef float Floats4 __attribute__((vector_size(16)));
static_assert(PAST_TAPS % 4 == 0);
Floats4 load4(const float* p)
{
    Floats4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
float total(Floats4 v)
{
    return (v[0] + v[1]) + (v[2] + v[3]);
}

// The width that answers the error before and at a pulse best, as a real
// number; e holds the error from PAST_TAPS before it.
float least_squares_width(const Pending& p, const float* e)
{
    Floats4 along{};
    for (int j = 0; j < PAST_TAPS; j += 4)
        along += load4(e + j) * load4(p.slope.data() + j);
    const float sum = total(along) + e[PAST_TAPS] * p.slope[PAST_TAPS];
    return p.sample->predicted - (p.slope_power > 0 ? sum / p.slope_power : 0.0f);
}

// What choosing a width (its table row) for a pulse adds to the error
// counted so far: the samples before it counted again, its own for the
// first time.
float added_cost(const float* row, const float* predicted, const float* e)
{
    Floats4 cost{};
    for (int j = 0; j < PAST_TAPS; j += 4) {
        const Floats4 d = load4(row + j) - load4(predicted + j);
        cost += d * (2 * load4(e + j) + d);
    }
    const float last = e[PAST_TAPS] + row[PAST_TAPS] - predicted[PAST_TAPS];
    return total(cost) + last * last;
}

}  // namespace

Weighting weighting_for_rate(uint16_t rate)
{
    const RatePoint p = rate_point(rate);
    Weighting w;
    w.order = WEIGHTING_ORDER;
    w.wide = p.wide;
    w.floor = p.floor;
    return w;
}

double peak_level(const Window& window)
{
    const double d = window.period_clocks;
    return (d - 3) / (2 * d) * rate_point(window.rate_hz).peak_share;
}

std::vector<double> error_weighting_filter(double sample_rate_hz, const Weighting& weighting)
{
    // The autocorrelation of the weight taken as a spectrum: 1 in the voice
    // band, `wide` in the rest of the wide band, and the floor everywhere;
    // then Levinson-Durbin on it. E is minimum phase, so 1 / E is stable.
    auto radians = [&](double hz) { return std::min(PI, 2 * PI * hz / sample_rate_hz); };
    const double v1 = radians(VOICE_BAND.low_hz), v2 = radians(VOICE_BAND.high_hz);
    const double w1 = radians(WIDE_BAND.low_hz), w2 = radians(WIDE_BAND.high_hz);
    const int order = weighting.order;
    std::vector<double> r(static_cast<size_t>(order) + 1);
    r[0] = (1 - weighting.wide) * (v2 - v1) / PI + weighting.wide * (w2 - w1) / PI + weighting.floor;
    for (int k = 1; k <= order; ++k) {
        const double voice = (std::sin(k * v2) - std::sin(k * v1)) / (PI * k);
        const double wide = (std::sin(k * w2) - std::sin(k * w1)) / (PI * k);
        r[static_cast<size_t>(k)] = (1 - weighting.wide) * voice + weighting.wide * wide;
    }
    std::vector<double> e(static_cast<size_t>(order) + 1, 0.0);
    e[0] = 1;
    double error = r[0];
    for (int m = 1; m <= order; ++m) {
        double acc = 0;
        for (int j = 0; j < m; ++j)
            acc += e[static_cast<size_t>(j)] * r[static_cast<size_t>(m - j)];
        const double k = -acc / error;
        const std::vector<double> previous = e;
        for (int j = 1; j < m; ++j)
            e[static_cast<size_t>(j)] = previous[static_cast<size_t>(j)] + k * previous[static_cast<size_t>(m - j)];
        e[static_cast<size_t>(m)] = k;
        error *= 1 - k * k;
    }
    return e;
}

EncoderSettings encoder_settings_for_rate(uint16_t rate)
{
    EncoderSettings s;
    s.weighting = weighting_for_rate(rate);
    s.rollout = rate_point(rate).rollout;
    return s;
}

struct LineEncoder::State {
    EncoderSettings settings;
    int period = 0;
    int narrowest = 0, widest = 0;
    float pin_margin = 0;
    std::array<uint8_t, 256> byte_for_width{};
    std::vector<std::shared_ptr<const Tables>> tables;  // by mildness, made when first needed

    // Pauses: the run of targets within range of one another so far.
    size_t silence_min = 0;
    float silence_range = 0;
    std::vector<float> run;
    float run_low = 0, run_high = 0;
    bool run_held = false;
    uint16_t run_width = 0;

    // The samples: every target known, by sample number modulo RING.
    std::array<Sample, RING> ring{};
    int64_t known = 0;
    bool finished = false;

    Search search;
    Search saved;  // as it was at the block's start
    int64_t block_start = 0;

    std::vector<uint8_t> output;
    EncoderStats stats;

    const Tables& tables_for(int level)
    {
        while (static_cast<int>(tables.size()) <= level)
            tables.push_back(shared_tables(static_cast<uint32_t>(period),
                                           milder(settings.weighting, static_cast<int>(tables.size()))));
        return *tables[static_cast<size_t>(level)];
    }
    Sample& at(int64_t n) { return ring[static_cast<size_t>(n) & (RING - 1)]; }
    float* buffer(Search& s, size_t index) { return s.buffers.data() + index * BUFFER; }

    // ---- Pauses ----------------------------------------------------------------

    void take(float target)
    {
        if (!run.empty() || run_held) {
            const float lo = std::min(run_low, target), hi = std::max(run_high, target);
            if (hi - lo <= silence_range) {
                run_low = lo;
                run_high = hi;
                if (run_held) {
                    add(target, run_width);
                    return;
                }
                run.push_back(target);
                if (run.size() >= silence_min) {
                    run_held = true;
                    const double level = (run_low + run_high) / 2;
                    run_width = static_cast<uint16_t>(
                        std::clamp<long>(std::lround(period * (level + 0.5)), narrowest, widest));
                    for (float t : run)
                        add(t, run_width);
                    run.clear();
                }
                return;
            }
            for (float t : run)
                add(t, 0);
            run.clear();
        }
        run_held = false;
        run.push_back(target);
        run_low = run_high = target;
        if (run.size() >= silence_min) {  // no pauses to look for
            add(target, 0);
            run.clear();
        }
    }

    void add(float target, uint16_t held)
    {
        // Room in the ring: choose what can be chosen first.
        while (known - (block_start - FUTURE_TAPS - 2 * PAST_TAPS - DECISION_DELAY) >= RING)
            run_search(false);
        Sample& s = at(known);
        s.target = target;
        s.held = held;
        s.predicted = held != 0 ? held
                                : static_cast<float>(std::clamp(period * (static_cast<double>(target) + 0.5), 1.0,
                                                                period - 1.0));
        s.width = 0;
        ++known;
        run_search(false);
    }

    // ---- The search --------------------------------------------------------------

    // Every sample that can be chosen; at the end, to the last.
    void run_search(bool to_end)
    {
        while (search.next < known && (to_end || search.next + PAST_TAPS + ROLLOUT < known)) {
            step(search, tables_for(search.level));
            if (search.next - block_start == GUARD_BLOCK)
                end_block(false);
        }
        if (to_end)
            end_block(true);
    }

    // The row a pulse is counted at before it is chosen, into `out`, over
    // `taps` taps.
    void predicted_row(const Tables& t, const Sample& x, float* out, int taps) const
    {
        const int i0 = std::min(static_cast<int>(x.predicted), period - 1);
        const float f = x.predicted - static_cast<float>(i0);
        const float* r0 = t.row(i0);
        const float* r1 = t.row(i0 + 1);
        for (int j = 0; j < taps; ++j)
            out[j] = r0[j] + f * (r1[j] - r0[j]);
    }

    void pending(const Tables& t, const Sample& x, const float* predicted, Pending* p) const
    {
        p->sample = &x;
        p->predicted = predicted;
        const int i0 = std::min(static_cast<int>(x.predicted), period - 1);
        const float* r0 = t.row(i0);
        const float* r1 = t.row(i0 + 1);
        p->slope_power = 0;
        for (int j = 0; j <= PAST_TAPS; ++j) {
            p->slope[static_cast<size_t>(j)] = r1[j] - r0[j];
            p->slope_power += p->slope[static_cast<size_t>(j)] * p->slope[static_cast<size_t>(j)];
        }
    }

    // Counts sample n's pulse at its target's width, and the target.
    void predict(Search& s, const Tables& t, int64_t n)
    {
        const Sample& x = at(n);
        std::array<float, SPAN> row;
        predicted_row(t, x, row.data(), SPAN);
        float* out = s.shared.data() + (n - PAST_TAPS - s.base);
        for (int j = 0; j < SPAN; ++j)
            out[j] += row[static_cast<size_t>(j)] - x.target * t.target[static_cast<size_t>(j)];
    }

    void slide(Search& s)
    {
        const int64_t shift = s.next - PAST_TAPS - s.base;
        if (shift < SLACK)
            return;
        const size_t keep = static_cast<size_t>(BUFFER - shift);
        std::memmove(s.shared.data(), s.shared.data() + shift, keep * sizeof(float));
        std::fill(s.shared.begin() + static_cast<ptrdiff_t>(keep), s.shared.end(), 0.0f);
        for (size_t p = 0; p < s.live; ++p) {
            float* b = buffer(s, s.paths[p].buffer);
            std::memmove(b, b + shift, keep * sizeof(float));
        }
        s.base += shift;
    }

    // A choice of width for the next pulse on one path.
    struct Choice {
        double score;  // the cost with the pulses after it tried
        double cost;   // the cost to this pulse
        size_t path;
        int width;
    };
    using Choices = std::array<Choice, PATHS * CANDIDATES>;

    // The next pulse and the ones a choice is tried ahead with, each
    // counted at its target's width.
    struct Ahead {
        size_t rollout;
        std::array<float, SPAN> now_row;
        std::array<std::array<float, WINDOW>, ROLLOUT + 1> later_rows;
        std::array<Pending, ROLLOUT + 1> pulses;
    };

    void step(Search& s, const Tables& t)
    {
        slide(s);
        const int64_t n = s.next;
        while (s.predicted < known && s.predicted <= n + PAST_TAPS + ROLLOUT)
            predict(s, t, s.predicted++);

        Ahead ahead;
        ahead.rollout = static_cast<size_t>(std::min<int64_t>(settings.rollout, known - 1 - n));
        predicted_row(t, at(n), ahead.now_row.data(), SPAN);
        pending(t, at(n), ahead.now_row.data(), &ahead.pulses[0]);
        for (size_t r = 1; r <= ahead.rollout; ++r) {
            const int64_t m = n + static_cast<int64_t>(r);
            predicted_row(t, at(m), ahead.later_rows[r].data(), WINDOW - static_cast<int>(r));
            pending(t, at(m), ahead.later_rows[r].data(), &ahead.pulses[r]);
        }

        const size_t at_n = static_cast<size_t>(n - PAST_TAPS - s.base);
        Choices choices{};
        size_t count = 0;
        for (size_t p = 0; p < s.live; ++p)
            count = choose_on_path(s, t, p, at(n), ahead, at_n, choices, count);
        const size_t keep = std::min<size_t>(count, PATHS);
        std::partial_sort(choices.begin(), choices.begin() + static_cast<ptrdiff_t>(keep),
                          choices.begin() + static_cast<ptrdiff_t>(count), [](const Choice& a, const Choice& b) {
                              return a.score < b.score ||
                                     (a.score == b.score && (a.path < b.path || (a.path == b.path && a.width < b.width)));
                          });
        branch(s, t, n, ahead.now_row, choices, keep, at_n);
        s.next = n + 1;

        if (n >= DECISION_DELAY)
            give(s, n - DECISION_DELAY);
    }

    // The widths tried for sample x on path p, each scored with the pulses
    // after it, added to `choices` from `count` on; returns the new count.
    size_t choose_on_path(Search& s, const Tables& t, size_t p, const Sample& x, const Ahead& ahead, size_t at_n,
                          Choices& choices, size_t count)
    {
        const Path& path = s.paths[p];
        const Pending& now = ahead.pulses[0];
        const float* own = buffer(s, path.buffer) + at_n;
        const float* common = s.shared.data() + at_n;
        std::array<float, WINDOW> err;
        for (size_t j = 0; j < WINDOW; ++j)
            err[j] = own[j] + common[j];

        std::array<int, CANDIDATES> widths;
        size_t k = 0;
        if (x.held != 0) {
            widths[k++] = x.held;
        } else {
            const int first = static_cast<int>(std::floor(least_squares_width(now, err.data()))) - 1;
            for (int c = 0; c < CANDIDATES; ++c) {
                const int w = std::clamp(first + c, narrowest, widest);
                if (k == 0 || widths[k - 1] != w)
                    widths[k++] = w;
            }
        }
        for (size_t c = 0; c < k; ++c) {
            const float* row = t.row(widths[c]);
            const double cost = path.cost + added_cost(row, now.predicted, err.data());
            const double score = with_rollout(t, ahead, err, row, cost);
            choices[count++] = {score, cost, p, widths[c]};
        }
        return count;
    }

    // `score` with what the next pulses cost, chosen greedily after this
    // one's row, in the window only: what the choice leaves them.
    double with_rollout(const Tables& t, const Ahead& ahead, const std::array<float, WINDOW>& err, const float* row,
                        double score) const
    {
        const Pending& now = ahead.pulses[0];
        std::array<float, WINDOW> e;
        for (size_t j = 0; j < WINDOW; ++j)
            e[j] = err[j] + (row[j] - now.predicted[j]);
        for (size_t r = 1; r <= ahead.rollout; ++r) {
            const Pending& later = ahead.pulses[r];
            float* le = e.data() + r;
            const float* chosen;
            if (later.sample->held != 0) {
                chosen = t.row(later.sample->held);
                score += added_cost(chosen, later.predicted, le);
            } else {
                const int lo =
                    std::clamp(static_cast<int>(std::floor(least_squares_width(later, le))), narrowest, widest);
                const int hi = std::min(lo + 1, widest);
                const float cost_lo = added_cost(t.row(lo), later.predicted, le);
                const float cost_hi = added_cost(t.row(hi), later.predicted, le);
                chosen = t.row(cost_lo <= cost_hi ? lo : hi);
                score += std::min(cost_lo, cost_hi);
            }
            for (size_t j = 0; j < WINDOW - r; ++j)
                le[j] += chosen[j] - later.predicted[j];
        }
        return score;
    }

    // The new paths from the best `keep` choices. A path's only child takes
    // its buffer over; others get copies in buffers no path uses.
    void branch(Search& s, const Tables& t, int64_t n, const std::array<float, SPAN>& now_row, const Choices& choices,
                size_t keep, size_t at_n)
    {
        std::array<int, PATHS> children{};
        for (size_t c = 0; c < keep; ++c)
            ++children[choices[c].path];
        std::array<bool, 2 * PATHS> used{};
        for (size_t p = 0; p < s.live; ++p)
            used[s.paths[p].buffer] = true;
        std::array<Path, PATHS> next;
        double lowest = choices[0].cost;
        for (size_t c = 1; c < keep; ++c)
            lowest = std::min(lowest, choices[c].cost);
        for (size_t c = 0; c < keep; ++c) {
            const Choice& ch = choices[c];
            const Path& parent = s.paths[ch.path];
            Path& child = next[c];
            child.cost = ch.cost - lowest;
            child.recent = parent.recent;
            child.recent[static_cast<size_t>(n) & (RECENT - 1)] = static_cast<uint16_t>(ch.width);
            const float* row = t.row(ch.width);
            float* from = buffer(s, parent.buffer) + at_n;
            if (children[ch.path] == 1) {
                child.buffer = parent.buffer;
                for (size_t j = 0; j < SPAN; ++j)
                    from[j] += row[j] - now_row[j];
            } else {
                --children[ch.path];
                size_t free = 0;
                while (used[free])
                    ++free;
                used[free] = true;
                child.buffer = free;
                float* to = buffer(s, free) + at_n;
                for (size_t j = 0; j < SPAN; ++j)
                    to[j] = from[j] + (row[j] - now_row[j]);
                to[SPAN] = 0;
            }
        }
        for (size_t c = 0; c < keep; ++c)
            buffer(s, next[c].buffer)[at_n + SPAN] = 0;
        s.paths = next;
        s.live = keep;
    }

    // The best path's width for sample m goes out; paths that chose
    // otherwise there end.
    void give(Search& s, int64_t m)
    {
        const size_t slot = static_cast<size_t>(m) & (RECENT - 1);
        const uint16_t width = s.paths[0].recent[slot];
        size_t kept = 0;
        for (size_t p = 0; p < s.live; ++p)
            if (s.paths[p].recent[slot] == width)
                s.paths[kept++] = s.paths[p];
        s.live = kept;
        at(m).width = width;
        s.given.push_back(byte_for_width[width]);
        const bool edge = width == narrowest || width == widest;
        ++s.block_given;
        // Pinned: at an edge the target is far from. A loud sound's peaks
        // reach the edges as they should.
        const float target = at(m).predicted;
        s.block_edges += edge && std::fabs(target - static_cast<float>(width)) > pin_margin ? 1 : 0;
        ++s.stats.samples;
        s.stats.at_edge += edge ? 1 : 0;
        s.stats.held += at(m).held != 0 ? 1 : 0;
    }

    // Starts the search again at `s.next` with one path, the best, and the
    // weighting of `level`: the error of the widths chosen and of the
    // targets ahead counted anew.
    void rebuild(Search& s, int level)
    {
        s.level = level;
        const Tables& t = tables_for(level);
        const Path best = s.paths[0];
        s.paths = {};
        s.paths[0] = best;
        s.paths[0].buffer = 0;
        s.paths[0].cost = 0;
        s.live = 1;
        s.base = s.next - PAST_TAPS;
        std::fill(s.shared.begin(), s.shared.end(), 0.0f);
        std::fill(s.buffers.begin(), s.buffers.end(), 0.0f);
        for (int64_t m = std::max<int64_t>(0, s.next - FUTURE_TAPS - PAST_TAPS); m < s.predicted; ++m) {
            if (m >= s.next) {
                predict(s, t, m);
                continue;
            }
            const Sample& x = at(m);
            const int width =
                m >= s.next - DECISION_DELAY ? best.recent[static_cast<size_t>(m) & (RECENT - 1)] : x.width;
            const float* row = t.row(width);
            const int64_t first_tap = m - PAST_TAPS;
            for (int j = 0; j < SPAN; ++j)
                if (first_tap + j >= s.base)
                    s.shared[static_cast<size_t>(first_tap + j - s.base)] +=
                        row[j] - x.target * t.target[static_cast<size_t>(j)];
        }
    }

    // A block is done (or the sound is): the guard lets its output go, or
    // has it done again more mildly.
    void end_block(bool at_end)
    {
        if (at_end)
            for (int64_t m = std::max<int64_t>(0, search.next - DECISION_DELAY); m < search.next; ++m)
                give(search, m);
        const bool pinned =
            static_cast<double>(search.block_edges) > EDGE_SHARE * static_cast<double>(search.block_given);
        if (settings.guard && pinned && milder(settings.weighting, search.level).order > 0) {
            const int level = search.level + 1;
            const uint64_t redone = search.block_given;
            search = saved;
            rebuild(search, level);
            search.stats.guarded += redone;
            const int64_t end = at_end ? known : block_start + GUARD_BLOCK;
            while (search.next < end)
                step(search, tables_for(search.level));
            end_block(at_end);
            return;
        }
        output.insert(output.end(), search.given.begin(), search.given.end());
        search.given.clear();
        search.block_edges = 0;
        search.block_given = 0;
        block_start = search.next;
        if (search.level != 0 && !at_end)
            rebuild(search, 0);
        saved = search;
        stats = search.stats;
    }
};

LineEncoder::LineEncoder(const Window& window, const EncoderSettings& settings) : s_(std::make_unique<State>())
{
    State& s = *s_;
    s.settings = settings;
    s.settings.rollout = std::clamp(settings.rollout, 0, ROLLOUT);
    s.period = static_cast<int>(window.period_clocks);
    s.narrowest = static_cast<int>(low_clocks(window.low, window));
    s.widest = static_cast<int>(low_clocks(window.high, window));
    for (int b = window.high; b >= window.low; --b)
        s.byte_for_width[low_clocks(static_cast<uint8_t>(b), window)] = static_cast<uint8_t>(b);
    s.silence_min = std::max<size_t>(1, static_cast<size_t>(SILENCE_S * window.rate_hz));
    s.silence_range = static_cast<float>(SILENCE_RANGE_STEPS / s.period);
    s.pin_margin = static_cast<float>(PIN_MARGIN * s.period);
    s.saved = s.search;
}

LineEncoder::~LineEncoder() = default;

void LineEncoder::push(std::span<const float> targets)
{
    for (float t : targets)
        s_->take(t);
}

void LineEncoder::finish()
{
    State& s = *s_;
    if (s.finished)
        return;
    s.finished = true;
    for (float t : s.run)
        s.add(t, s.run_held ? s.run_width : 0);
    s.run.clear();
    s.run_search(true);
}

std::vector<uint8_t>& LineEncoder::output()
{
    return s_->output;
}

const EncoderStats& LineEncoder::stats() const
{
    return s_->stats;
}

}  // namespace prep
