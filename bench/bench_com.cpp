// KLANGOR.COM's timer tick on the emulated processor, and how fast the
// emulated PC runs it: for each rate, the usual tick's instructions and
// clocks (interrupt acceptance and IRET included), its share of a 16 MHz
// 386SX and a 25 MHz 386DX at that rate, and the emulated run's speed as a
// multiple of real time (--fast, no trace).
//
//   build/host/bench/klangor_bench_com [KLANGOR.COM [seconds]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/com_program.h"
#include "sim/pc.h"

namespace {

std::string sample_file(unsigned rate, unsigned seconds)
{
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("klangor-bench-com-" + std::to_string(rate) + "-" + std::to_string(seconds) + ".raw");
    std::vector<char> bytes(static_cast<size_t>(rate) * seconds);
    uint32_t x = 1;
    for (char& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 24);
    }
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

double share_percent(uint32_t clocks, uint32_t period_clocks, double cpu_hz)
{
    return 100.0 * clocks * (double(sim::PIT_CLOCK_HZ) / period_clocks) / cpu_hz;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string com = argc > 1 ? argv[1] : KLANGOR_BENCH_COM;
    const unsigned seconds = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 30;
    std::printf("KLANGOR.COM: %s, %u s of sound per rate, on an emulated 25 MHz 386DX\n\n", com.c_str(), seconds);
    std::printf("%7s %6s %8s %8s %8s %11s %11s %10s\n", "rate", "instr", "386SX", "386DX", "486", "386SX-16 %",
                "386DX-25 %", "x real");
    for (unsigned rate : {8000u, 11025u, 22050u}) {
        const std::string path = sample_file(rate, seconds);
        sim::Pc pc;
        const auto start = std::chrono::steady_clock::now();
        const ComRun run = run_com_program(pc, com, sim::CpuConfig(), {std::to_string(rate), path});
        const double host_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::filesystem::remove(path);
        const sim::TickPath* usual = run.stats.usual_path();
        if (!run.loaded || run.exit_code != 0 || usual == nullptr) {
            std::fprintf(stderr, "klangor_bench_com: the run at %u Hz failed: %s (code %d)\n", rate,
                         run.error.c_str(), run.exit_code);
            return 1;
        }
        const uint32_t period = run.stats.channel0_period_clocks;
        const double virtual_seconds = double(pc.clock()) / sim::PIT_CLOCK_HZ;
        std::printf("%7u %6u %8u %8u %8u %11.1f %11.1f %10.1f\n", rate, run.stats.usual_instructions(),
                    usual->clocks_386sx, usual->clocks_386dx, usual->clocks_486,
                    share_percent(usual->clocks_386sx, period, 16e6), share_percent(usual->clocks_386dx, period, 25e6),
                    virtual_seconds / host_seconds);
    }
    return 0;
}
