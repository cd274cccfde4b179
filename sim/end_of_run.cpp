#include "sim/end_of_run.h"

#include <cstdio>

namespace sim {

namespace {

// What the BIOS programs channel 0 with at boot: mode 3, count 0 (65536).
constexpr unsigned BIOS_CHANNEL0_MODE = 3;
constexpr uint32_t BIOS_CHANNEL0_COUNT = 65536;

}  // namespace

std::vector<std::string> end_of_run_problems(const Pc& pc)
{
    std::vector<std::string> problems;
    char text[96];

    // The vectors of the machine's own handlers, which DOS does not put
    // back when a program ends.
    static const struct {
        uint8_t vector;
        FarPtr handler;
    } owned[] = {{TIMER_VECTOR, BIOS_TIMER_HANDLER},
                 {KEYBOARD_VECTOR, BIOS_KEYBOARD_HANDLER},
                 {INT_CTRL_BREAK, DOS_CTRL_BREAK_HANDLER}};
    for (const auto& v : owned) {
        const FarPtr now = pc.memory().read_far(vector_linear(v.vector));
        if (!far_equal(now, v.handler)) {
            std::snprintf(text, sizeof text, "vector %X%s not restored (%04X:%04X)", v.vector,
                          v.vector > 9 ? "h" : "", now.segment, now.offset);
            problems.emplace_back(text);
        }
    }

    const Pit& pit = pc.pit();
    if (pit.channel0_count() != BIOS_CHANNEL0_COUNT || pit.channel0_mode() != BIOS_CHANNEL0_MODE) {
        if (pit.channel0_count() == 0)
            std::snprintf(text, sizeof text, "channel 0 stopped (a control word without its count)");
        else
            std::snprintf(text, sizeof text, "channel 0 not back at 65536 (mode %u, count %u)",
                          pit.channel0_mode(), static_cast<unsigned>(pit.channel0_count()));
        problems.emplace_back(text);
    }

    if ((pc.port61() & (PORT_B_TIMER2_GATE | PORT_B_SPEAKER_DATA)) != 0) {
        std::snprintf(text, sizeof text, "speaker left on (port 61h %02Xh)", pc.port61());
        problems.emplace_back(text);
    }

    for (unsigned irq = 0; irq < PIC_LINES; ++irq) {
        if (pc.pic().in_service(irq)) {
            std::snprintf(text, sizeof text, "IRQ %u left in service (no end of interrupt)", irq);
            problems.emplace_back(text);
        }
    }

    const Dos& dos = pc.dos();
    if (dos.blocks_in_use() != 0) {
        std::snprintf(text, sizeof text, "%zu memory block%s not released", dos.blocks_in_use(),
                      dos.blocks_in_use() == 1 ? "" : "s");
        problems.emplace_back(text);
    }
    if (dos.open_files() != 0) {
        std::snprintf(text, sizeof text, "%d file%s not closed", dos.open_files(), dos.open_files() == 1 ? "" : "s");
        problems.emplace_back(text);
    }
    return problems;
}

std::string join_problems(const std::vector<std::string>& problems)
{
    std::string line;
    for (const std::string& p : problems) {
        if (!line.empty())
            line += ", ";
        line += p;
    }
    return line;
}

}  // namespace sim
