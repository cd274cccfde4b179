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

    const FarPtr vector8 = pc.memory().read_far(vector_linear(TIMER_VECTOR));
    if (!far_equal(vector8, BIOS_TIMER_HANDLER)) {
        std::snprintf(text, sizeof text, "vector 8 not restored (%04X:%04X)", vector8.segment, vector8.offset);
        problems.emplace_back(text);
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

    if (pc.pic().in_service())
        problems.emplace_back("IRQ 0 left in service (no end of interrupt)");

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
