// KLANGOR.COM's timer tick on the emulated processors of every PC
// generation, and how fast the emulated PC runs it.
//
// For each processor at its clock (host/rate_table.h): the usual tick's
// instructions and clocks at 8000, 11025 and 22050 Hz (interrupt
// acceptance and IRET included; the tick conditions the samples in its own
// way in each rate band), its share of the processor there, the highest
// rate at which a steady tone keeps its pitch within 0.5 % (the tick rate
// the program achieves against the timer's, by bisection over the rates: a
// tick slower than the timer's period loses interrupts and plays every
// sample late) and the highest that also leaves 10 % of the processor for
// the keyboard and DOS, the one to recommend. Then the emulated run's speed
// as a multiple of real time (--fast, no trace) at 22050 Hz on the 8088 and
// the 386DX, by the wall clock and by the processor time the run took.
//
//   build/host/bench/klangor_bench_com [--csv FILE] [KLANGOR.COM [seconds]]
//
// --csv writes the table (docs/pc-rates.csv is this file, which README,
// KLANGOR.TXT, the manual pages and the web page take their rates from).
// A processor that meets an instruction it does not have (a program built
// for a later one) is reported as such, with the instruction.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/com_program.h"
#include "host/rate_table.h"
#include "sim/pc.h"

int main(int argc, char** argv)
{
    std::string csv;
    int arg = 1;
    if (arg + 1 < argc && std::string(argv[arg]) == "--csv") {
        csv = argv[arg + 1];
        arg += 2;
    }
    const std::string com = argc > arg ? argv[arg] : KLANGOR_BENCH_COM;
    const unsigned seconds = argc > arg + 1 ? static_cast<unsigned>(std::atoi(argv[arg + 1])) : 30;
    if (!std::filesystem::is_regular_file(com)) {
        std::fprintf(stderr, "klangor_bench_com: %s is not a file\n", com.c_str());
        return 1;
    }
    std::printf("KLANGOR.COM: %s\n\n", com.c_str());
    std::printf("%-7s %5s %6s %18s %22s %9s %12s\n", "cpu", "MHz", "instr", "clocks at 8000/11025/22050",
                "share at 8000/11025/22050", "pitch kept", "recommended");
    std::vector<rates::Row> rows;
    bool every_one_plays = true;
    for (const rates::Processor& p : rates::processors()) {
        std::printf("%-7s %5s ", rates::processor_name(p.model).c_str(), rates::mhz_text(p.clock_hz).c_str());
        std::fflush(stdout);
        uint32_t clocks[3] = {};
        uint32_t instructions = 0;
        std::string why_not;
        for (size_t i = 0; i < 3 && why_not.empty(); ++i) {
            const rates::TickRun tick = rates::tick_at(com, p, rates::SHARE_RATES[i]);
            clocks[i] = tick.clocks;
            instructions = tick.instructions;
            why_not = tick.why_not;
        }
        rates::Row row;
        if (!why_not.empty() || !rates::measure_row(com, p, &row, &why_not)) {
            std::printf("does not play: %s\n", why_not.c_str());
            every_one_plays = false;
            continue;
        }
        std::printf("%6u %6u/%u/%u %9s/%s/%s %% %7u Hz %9u Hz\n", instructions, clocks[0], clocks[1], clocks[2],
                    rates::share_text(row.share_pct[0]).c_str(), rates::share_text(row.share_pct[1]).c_str(),
                    rates::share_text(row.share_pct[2]).c_str(), row.pitch_max_hz, row.recommended_hz);
        std::fflush(stdout);
        rows.push_back(row);
    }
    if (!csv.empty() && !every_one_plays) {
        std::fprintf(stderr, "klangor_bench_com: %s not written: the table needs a row for every processor\n",
                     csv.c_str());
        return 1;
    }
    if (!csv.empty()) {
        std::ofstream out(csv, std::ios::binary);
        out << rates::csv_text(rows);
        if (!out.flush()) {
            std::fprintf(stderr, "klangor_bench_com: cannot write %s\n", csv.c_str());
            return 1;
        }
    }

    std::printf("\nThe emulated PC's speed at %u Hz, %u s of sound:\n", rates::HIGHEST_RATE, seconds);
    const rates::SampleFile sound(size_t{rates::HIGHEST_RATE} * seconds, false);
    const std::string path = sound.path();
    for (const rates::Processor& p : {rates::processors()[0], rates::processors()[6]}) {
        sim::Pc pc;
        sim::CpuConfig config;
        config.model = p.model;
        config.clock_hz = p.clock_hz;
        const auto start = std::chrono::steady_clock::now();
        const std::clock_t cpu_start = std::clock();
        const CheckedRun run = run_com_program(pc, com, config, {std::to_string(rates::HIGHEST_RATE), path});
        const double host_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu_seconds = double(std::clock() - cpu_start) / CLOCKS_PER_SEC;
        std::printf("  %-5s %5s MHz: ", sim::cpu_model_name(p.model), rates::mhz_text(p.clock_hz).c_str());
        if (!run.loaded || run.exit_code != 0) {
            std::printf("does not play: %s\n", run.error.c_str());
            continue;
        }
        const double virtual_seconds = double(pc.clock()) / PIT_CLOCK_HZ;
        // On a machine that others share the wall clock runs on while the
        // benchmark waits for a core: the processor time tells what one
        // core of its own gives.
        std::printf("%.1f times real time (%.1f per second of processor time)\n", virtual_seconds / host_seconds,
                    virtual_seconds / cpu_seconds);
    }

    // What one run on a fresh emulated PC costs before the program does
    // anything (the fuzz target makes one for every input, the rate
    // table one for every rate it tries): a program that ends at once.
    constexpr int MAKES = 200;
    const std::vector<uint8_t> int20 = {0xCD, 0x20};
    const auto make_start = std::chrono::steady_clock::now();
    const std::clock_t make_cpu_start = std::clock();
    for (int i = 0; i < MAKES; ++i) {
        sim::Pc pc;
        run_com_image(pc, "END.COM", int20, sim::CpuConfig{}, {});
    }
    const double make_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - make_start).count() / MAKES;
    const double make_cpu_ms = 1000.0 * double(std::clock() - make_cpu_start) / CLOCKS_PER_SEC / MAKES;
    std::printf("\nA fresh emulated PC and a program that ends at once: %.2f ms (%.2f ms of processor time)\n",
                make_ms, make_cpu_ms);
    return 0;
}
