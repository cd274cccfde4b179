// KLANGOR.COM's timer tick on the emulated processors of every PC
// generation, and how fast the emulated PC runs it.
//
// For each processor at its clock: the usual tick's instructions and
// clocks (interrupt acceptance and IRET included), its share of the
// processor at 8000, 11025 and 22050 Hz, and the highest rate at which a
// steady tone keeps its pitch within 0.5 % (the tick rate the program
// achieves against the timer's, found by bisection over the rates: a tick
// slower than the timer's period loses interrupts and plays every sample
// late). Then the emulated run's speed as a multiple of real time (--fast,
// no trace) at 22050 Hz on the 8088 and the 386DX, by the wall clock and by
// the processor time the run took.
//
//   build/host/bench/klangor_bench_com [KLANGOR.COM [seconds]]
//
// A processor that meets an instruction it does not have (a program built
// for a later one) is reported as such, with the instruction.
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/com_program.h"
#include "sim/pc.h"

namespace {

constexpr unsigned LOWEST_RATE = 4679;
constexpr unsigned HIGHEST_RATE = 22050;
constexpr double PITCH_TOLERANCE = 0.005;
// The rates of the share columns.
constexpr unsigned SHARE_RATES[] = {8000, 11025, 22050};

struct Processor {
    sim::CpuModel model;
    uint32_t clock_hz;
};

const Processor PROCESSORS[] = {
    {sim::CpuModel::i8088, sim::cpu_default_clock_hz(sim::CpuModel::i8088)},
    {sim::CpuModel::i8086, 8000000},
    {sim::CpuModel::i80186, 8000000},
    {sim::CpuModel::i80286, 8000000},
    {sim::CpuModel::i80286, 12000000},
    {sim::CpuModel::i386sx, 16000000},
    {sim::CpuModel::i386dx, 25000000},
    {sim::CpuModel::i486, 33000000},
};

// A file of `samples` bytes: random ones, or one steady value.
std::string sample_file(const std::string& name, size_t samples, bool steady)
{
    const std::filesystem::path path = std::filesystem::temp_directory_path() / ("klangor-bench-com-" + name + ".raw");
    std::vector<char> bytes(samples, static_cast<char>(0x80));
    uint32_t x = 1;
    if (!steady) {
        for (char& b : bytes) {
            x = x * 1103515245u + 12345u;
            b = static_cast<char>(x >> 24);
        }
    }
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

sim::CpuConfig config_of(const Processor& p)
{
    sim::CpuConfig c;
    c.model = p.model;
    c.clock_hz = p.clock_hz;
    return c;
}

// The timer's rate for a play rate, as the program sets channel 0.
double timer_rate(uint32_t period_clocks)
{
    return double(PIT_CLOCK_HZ) / period_clocks;
}

struct Pitch {
    bool ran = false;
    double error = 0;  // achieved tick rate below the timer's, as a fraction
    std::string message;
};

// A quarter second of a steady tone at `rate`.
Pitch pitch_at(const std::string& com, const Processor& p, unsigned rate)
{
    const std::string path = sample_file("steady-" + std::to_string(rate), rate / 4, true);
    sim::Pc pc;
    const CheckedRun run = run_com_program(pc, com, config_of(p), {std::to_string(rate), path});
    std::filesystem::remove(path);
    Pitch pitch;
    if (!run.loaded || run.exit_code != 0 || run.stats.ticks < 2) {
        pitch.message = run.error;
        return pitch;
    }
    const double achieved_period =
        double(run.stats.last_tick_clock - run.stats.first_tick_clock) / double(run.stats.ticks - 1);
    pitch.ran = true;
    pitch.error = 1.0 - run.stats.channel0_period_clocks / achieved_period;
    return pitch;
}

// The highest rate that keeps the pitch, by bisection; 0 when even the
// lowest does not.
unsigned highest_rate(const std::string& com, const Processor& p)
{
    const auto keeps = [&](unsigned rate) {
        const Pitch pitch = pitch_at(com, p, rate);
        return pitch.ran && pitch.error <= PITCH_TOLERANCE;
    };
    if (keeps(HIGHEST_RATE))
        return HIGHEST_RATE;
    if (!keeps(LOWEST_RATE))
        return 0;
    unsigned good = LOWEST_RATE, bad = HIGHEST_RATE;
    while (bad - good > 1) {
        const unsigned mid = good + (bad - good) / 2;
        (keeps(mid) ? good : bad) = mid;
    }
    return good;
}

// Why a run gives no figures: the instruction the processor lacks, the
// emulated PC's check, or the program's own exit code and first line.
std::string why_not(const CheckedRun& run, const sim::Pc& pc)
{
    if (!run.error.empty())
        return run.error;
    std::string line = pc.dos().console();
    line = line.substr(0, line.find_first_of("\r\n"));
    return "the program exits with code " + std::to_string(run.exit_code) + (line.empty() ? "" : ": " + line);
}

std::string mhz_text(uint32_t hz)
{
    char text[16];
    std::snprintf(text, sizeof text, hz % 1000000 == 0 ? "%.0f" : "%.2f", hz / 1e6);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string com = argc > 1 ? argv[1] : KLANGOR_BENCH_COM;
    const unsigned seconds = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 30;
    if (!std::filesystem::is_regular_file(com)) {
        std::fprintf(stderr, "klangor_bench_com: %s is not a file\n", com.c_str());
        return 1;
    }
    std::printf("KLANGOR.COM: %s\n\n", com.c_str());
    std::printf("%-7s %6s %6s %7s %9s %9s %9s  %s\n", "cpu", "MHz", "instr", "clocks", "8000 Hz", "11025 Hz",
                "22050 Hz", "highest rate within 0.5 % of pitch");
    const std::string tick_file = sample_file("tick", 5000, false);
    for (const Processor& p : PROCESSORS) {
        sim::Pc pc;
        const CheckedRun run = run_com_program(pc, com, config_of(p), {std::to_string(HIGHEST_RATE), tick_file});
        const sim::TickPath* usual = run.stats.usual_path();
        std::printf("%-7s %6s ", sim::cpu_model_name(p.model), mhz_text(p.clock_hz).c_str());
        if (!run.loaded || run.exit_code != 0 || usual == nullptr) {
            std::printf("does not play: %s\n", why_not(run, pc).c_str());
            continue;
        }
        const uint32_t clocks = usual->clocks_on(p.model);
        std::printf("%6u %7u", run.stats.usual_instructions(), clocks);
        for (unsigned rate : SHARE_RATES) {
            const uint32_t period = PIT_CLOCK_HZ / rate;
            std::printf(" %8.1f%%", 100.0 * clocks * timer_rate(period) / p.clock_hz);
        }
        std::printf("  %u Hz\n", highest_rate(com, p));
        std::fflush(stdout);
    }
    std::filesystem::remove(tick_file);

    std::printf("\nThe emulated PC's speed at %u Hz, %u s of sound:\n", HIGHEST_RATE, seconds);
    const std::string path = sample_file("speed", size_t{HIGHEST_RATE} * seconds, false);
    for (const Processor& p : {PROCESSORS[0], PROCESSORS[6]}) {
        sim::Pc pc;
        const auto start = std::chrono::steady_clock::now();
        const std::clock_t cpu_start = std::clock();
        const CheckedRun run = run_com_program(pc, com, config_of(p), {std::to_string(HIGHEST_RATE), path});
        const double host_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu_seconds = double(std::clock() - cpu_start) / CLOCKS_PER_SEC;
        std::printf("  %-5s %5s MHz: ", sim::cpu_model_name(p.model), mhz_text(p.clock_hz).c_str());
        if (!run.loaded || run.exit_code != 0) {
            std::printf("does not play: %s\n", why_not(run, pc).c_str());
            continue;
        }
        const double virtual_seconds = double(pc.clock()) / PIT_CLOCK_HZ;
        // On a machine that others share the wall clock runs on while the
        // benchmark waits for a core: the processor time tells what one
        // core of its own gives.
        std::printf("%.1f times real time (%.1f per second of processor time)\n", virtual_seconds / host_seconds,
                    virtual_seconds / cpu_seconds);
    }
    std::filesystem::remove(path);
    return 0;
}
