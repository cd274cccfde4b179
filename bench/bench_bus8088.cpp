// What the 8088's bus unit (sim/bus_unit.h) and its instruction scripts
// cost the host per processor clock, on KLANGOR's IRQ 0 tick as of version
// 1.1a (interrupt entry, the 19 instructions of its usual path, IRET) and a
// foreground wait loop between ticks: prints nanoseconds per processor
// clock and the tick's clocks. The whole emulated PC spends about 7 ns a
// processor clock at 29x real time on the 8088, so the bus must stay well
// under that.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/bus_unit.h"
#include "sim/eu_scripts.h"

namespace {

// push ds / push ax / push bx / lds bx,[cs:m] / mov al,[bx] / inc bx /
// mov [cs:m],bx / mov bx,imm / cs xlatb / out 42h,al / jz / dec word [cs:m] /
// jz / mov al,20h / out 20h,al / pop bx / pop ax / pop ds / iret
const uint8_t TICK[] = {0x1e, 0x50, 0x53, 0x2e, 0xc5, 0x1e, 0x00, 0x21, 0x8a, 0x07, 0x43, 0x2e, 0x89, 0x1e,
                        0x00, 0x21, 0xbb, 0x00, 0x22, 0x2e, 0xd7, 0xe6, 0x42, 0x74, 0x0f, 0x2e, 0xff, 0x0e,
                        0x10, 0x21, 0x74, 0x08, 0xb0, 0x20, 0xe6, 0x20, 0x5b, 0x58, 0x1f, 0xcf, 0, 0, 0, 0};
// cmp byte [2000h],0 / jne $-5
const uint8_t WAIT_LOOP[] = {0x80, 0x3e, 0x00, 0x20, 0x00, 0x75, 0xf9, 0, 0, 0, 0, 0, 0};
constexpr uint32_t WAIT_ROUNDS = 12;

}  // namespace

int main(int argc, char** argv)
{
    const uint32_t ticks = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 200000;
    // "nocache" as the second argument: every instruction and interrupt
    // entry runs its script.
    const bool cached = !(argc > 2 && std::string(argv[2]) == "nocache");
    sim::ScriptCache cache;
    auto run = [&](sim::BusUnit& b, const sim::EuInstruction& insn) {
        return cached ? sim::run_instruction(cache, b, insn) : sim::run_instruction(b, insn);
    };
    sim::BusUnit bus;
    // The XT's refresh, as KLANGOR plays with it.
    sim::set_refresh(bus, 5, 72);
    uint64_t tick_clocks = 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t n = 0; n < ticks; ++n) {
        const uint64_t accepted = bus.eu_clock;
        if (cached)
            sim::run_interrupt(cache, bus);
        else
            sim::run_interrupt(bus);
        for (uint32_t at = 0; at < sizeof TICK - 4;) {
            sim::EuInstruction insn;
            insn.bytes = TICK + at;
            insn.taken = false;
            at += run(bus, insn).length;
        }
        tick_clocks = bus.eu_clock - accepted;
        for (uint32_t r = 0; r < WAIT_ROUNDS; ++r) {
            sim::EuInstruction insn;
            insn.bytes = WAIT_LOOP;
            run(bus, insn);
            insn.bytes = WAIT_LOOP + 5;
            run(bus, insn);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%u ticks, %llu processor clocks: %.2f ns a processor clock; one tick (acceptance to the "
                "interrupted code's next instruction) %llu clocks\n",
                ticks, static_cast<unsigned long long>(bus.eu_clock), 1e9 * seconds / double(bus.eu_clock),
                static_cast<unsigned long long>(tick_clocks));
    if (cached)
        std::printf("instruction cache: %llu hits, %llu misses\n", static_cast<unsigned long long>(cache.hits),
                    static_cast<unsigned long long>(cache.misses));
    return 0;
}
