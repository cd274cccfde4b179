// Where the 8088's floor for the tick lies: the usual paths of a few ticks
// (bench/tick-floor/) in the 8088 reference's IRQ 0 frame, timed on the
// emulated 8088 with the XT's memory refresh as the reference's test times
// its rows, and what each costs the emulator per tick. A tick that writes
// into its own code is translated again by the emulator at every sample.
// The _auto_eoi ticks run with the 8259 in auto-EOI and send no end of
// interrupt.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/com_loader.h"
#include "sim/cpu.h"
#include "sim/pc.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t IRQ_COUNT = 5000;

// A tick of bench/tick-floor/, assembled with `defines`.
struct Tick {
    const char* name;
    const char* source;
    const char* defines;
};

bool run(const Tick& tick, const fs::path& out_dir)
{
    const std::string name = tick.name;
    const fs::path source = fs::path(KLANGOR_TICK_FLOOR_DIR) / (std::string(tick.source) + ".asm");
    const fs::path com = out_dir / (name + ".COM");
    const std::string command = std::string(KLANGOR_NASM_PROGRAM) + " -f bin -DREFRESH " + tick.defines + " -I " +
                                (fs::path(KLANGOR_8088_REFERENCE_DIR) / "sources").string() + "/ -I " +
                                std::string(KLANGOR_TICK_FLOOR_DIR) + "/ -o " +
                                com.string() + " " + source.string();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "nasm failed: %s\n", command.c_str());
        return false;
    }
    std::ifstream in(com, std::ios::binary);
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.size() < 5)
        return false;
    const uint16_t handler = static_cast<uint16_t>(image[3] | (image[4] << 8));
    sim::PcConfig pc_config;
    pc_config.refresh_timer = false;  // the frame programs it
    sim::Pc pc(pc_config);
    sim::CpuConfig config;
    config.model = sim::CpuModel::i8088;
    config.probe_address = uint32_t{sim::PSP_SEGMENT} * sim::PARAGRAPH_BYTES + handler;
    config.probe_starts = IRQ_COUNT;
    config.probe_irqs = true;
    sim::Cpu cpu(pc, config);
    std::string error;
    if (!cpu.load_com(image, name, {}, &error)) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    cpu.run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<uint64_t> clocks;
    const std::vector<sim::IrqTiming>& t = cpu.irq_timings();
    for (size_t i = 4; i < t.size(); ++i)
        if (t[i].returned != 0)
            clocks.push_back(t[i].returned - t[i].accepted);
    if (clocks.empty()) {
        std::fprintf(stderr, "%s: nothing measured\n", name.c_str());
        return false;
    }
    std::sort(clocks.begin(), clocks.end());
    std::printf("%-34s %5llu [%llu-%llu] clocks   %6.1f us of the emulator per tick\n", name.c_str(),
                static_cast<unsigned long long>(clocks[clocks.size() / 2]),
                static_cast<unsigned long long>(clocks.front()), static_cast<unsigned long long>(clocks.back()),
                1e6 * seconds / static_cast<double>(t.size()));
    return true;
}

}  // namespace

int main()
{
    const fs::path dir = fs::temp_directory_path() / ("klangor_tick_floor_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::printf("The usual path on the emulated 8088 (refresh on), interrupt acceptance to the interrupted\n"
                "code's next instruction: median [min-max] of %u ticks\n",
                IRQ_COUNT);
    bool ok = true;
    const Tick ticks[] = {
        {"paged", "paged", ""},
        {"own_segment", "own_segment", ""},
        {"own_segment_unconditioned", "own_segment", "-DUNCONDITIONED"},
        {"self_modified", "self_modified", ""},
        {"paged_auto_eoi", "paged", "-DAEOI"},
        {"own_segment_auto_eoi", "own_segment", "-DAEOI"},
        {"own_segment_unconditioned_auto_eoi", "own_segment", "-DUNCONDITIONED -DAEOI"},
    };
    for (const Tick& tick : ticks)
        ok = run(tick, dir) && ok;
    fs::remove_all(dir);
    return ok ? 0 : 1;
}
