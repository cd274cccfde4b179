// How fast the simulated PC plays, as a multiple of real time: the whole
// program (player, driver, simulated PC) plays a file of two full chunks,
// as `klangor-sim --fast` does, with and without the text trace.
//
// The figure is the counter x_real_time: virtual seconds simulated per
// second of host time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/host_machine.h"
#include "player/klangor.h"
#include "sim/pc.h"

namespace {

const std::string& sample_file()
{
    static const std::string path = [] {
        const std::filesystem::path p = std::filesystem::temp_directory_path() / "klangor-bench.raw";
        std::vector<char> bytes(2 * CHUNK_BYTES);
        uint32_t x = 1;
        for (char& b : bytes) {
            x = x * 1103515245u + 12345u;
            b = static_cast<char>(x >> 24);
        }
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }();
    return path;
}

void BM_Playback(benchmark::State& state)
{
    const std::string rate = std::to_string(state.range(0));
    const bool traced = state.range(1) != 0;
    std::string program = "KLANGOR";
    std::string rate_arg = rate;
    std::string path = sample_file();
    char* argv[] = {program.data(), rate_arg.data(), path.data(), nullptr};

    std::FILE* trace = nullptr;
    static char buffer[1 << 16];
    if (traced) {
        trace = std::fopen("/dev/null", "w");
        std::setvbuf(trace, buffer, _IOFBF, sizeof buffer);
    }

    double virtual_seconds = 0;
    for (auto _ : state) {
        sim::Pc pc;
        pc.set_trace(trace);
        host_machine_attach(&pc);
        if (player::main(3, argv) != 0)
            state.SkipWithError("the program did not play the file");
        host_machine_attach(nullptr);
        virtual_seconds += static_cast<double>(pc.clock()) / PIT_CLOCK_HZ;
    }
    if (trace != nullptr)
        std::fclose(trace);
    state.counters["x_real_time"] = benchmark::Counter(virtual_seconds, benchmark::Counter::kIsRate);
    state.SetLabel(traced ? "trace" : "no trace");
}

BENCHMARK(BM_Playback)
    ->ArgNames({"rate", "trace"})
    ->ArgsProduct({{4679, 11025, 22050}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
