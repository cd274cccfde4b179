// Prints the conditioning table of the DOS manual (KLANGOR.TXT, part 6),
// from the code that klangor-prep --check uses: one row for each run of
// rates with the same conditioning, its periods, and the window of sample
// values that play without saturating at the row's highest rate (its
// shortest period), so that the window holds for the whole row.
//
// check-dos-manual.py compares the manual's table with this output, and
// writes it into the manual with --write.
#include <cstdio>

#include "prep/prep.h"
#include "player/klangor.h"

int main()
{
    std::printf("   Rate (Hz)       Scaling  Offset  Period (clocks)    Window\n"
                "   ------------    -------  ------  ---------------    ---------\n");
    uint32_t first = RATE_MIN_HZ;
    while (first <= RATE_MAX_HZ) {
        const Conditioning c = conditioning_for_rate(static_cast<uint16_t>(first));
        uint32_t last = first;
        while (last < RATE_MAX_HZ) {
            const Conditioning next = conditioning_for_rate(static_cast<uint16_t>(last + 1));
            if (next.shift != c.shift || next.offset != c.offset)
                break;
            ++last;
        }
        const prep::Window shortest = prep::window_for_rate(static_cast<uint16_t>(last));
        const prep::Window longest = prep::window_for_rate(static_cast<uint16_t>(first));
        char scaling[8];
        std::snprintf(scaling, sizeof scaling, "%u%%", scaling_percent(c));
        std::printf("%7u - %5u%8s%8d%8u - %3u%9u - %3u\n", first, last, scaling, c.offset, longest.period_clocks,
                    shortest.period_clocks, shortest.low, shortest.high);
        first = last + 1;
    }
    return std::ferror(stdout) != 0 || std::fflush(stdout) != 0 ? 1 : 0;
}
