// docs/pc-rates.csv, the one table of which rates each PC plays (README,
// KLANGOR.TXT, the manual pages and the web page take it from there), held
// against KLANGOR.COM on the emulated processors, so that it never goes
// stale: the tick's clocks and shares measured again, and the pitch and
// the room limits at their edges (klangor_bench_com --csv writes the file
// by bisection over the rates).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "host/rate_table.h"
#include "tests/com_fixture.h"

#ifndef KLANGOR_RATE_CSV
#error "KLANGOR_RATE_CSV must name docs/pc-rates.csv"
#endif

namespace {

TEST(RateTable, CommittedTableIsWhatTheEmulatedProcessorsMeasure)
{
    std::ifstream in(KLANGOR_RATE_CSV, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<rates::Row> rows;
    ASSERT_TRUE(rates::parse_csv(text.str(), &rows)) << KLANGOR_RATE_CSV;
    // The file is the bench's writing, byte for byte.
    EXPECT_EQ(rates::csv_text(rows), text.str());
    ASSERT_EQ(rows.size(), rates::processors().size());

    const std::string& com = klangor_com_path();
    SCOPED_TRACE("a changed tick or timing model: build/host/bench/klangor_bench_com --csv docs/pc-rates.csv "
                 "writes the table afresh");
    for (size_t i = 0; i < rows.size(); ++i) {
        const rates::Row& row = rows[i];
        const rates::Processor& p = rates::processors()[i];
        SCOPED_TRACE(row.processor + ", " + row.mhz + " MHz");
        EXPECT_EQ(row.processor, rates::processor_name(p.model));
        EXPECT_EQ(row.mhz, rates::mhz_text(p.clock_hz));
        for (size_t r = 0; r < std::size(rates::SHARE_RATES); ++r) {
            const unsigned rate = rates::SHARE_RATES[r];
            const rates::TickRun tick = rates::tick_at(com, p, rate);
            ASSERT_TRUE(tick.ran) << tick.why_not;
            EXPECT_EQ(rates::share_text(row.share_pct[r]), rates::share_text(rates::share_percent(tick.clocks, p, rate)))
                << rate << " Hz";
            if (rate == rates::TICK_CLOCKS_RATE) {
                EXPECT_EQ(row.tick_clocks, tick.clocks);
            }
        }
        ASSERT_GE(row.pitch_max_hz, rates::LOWEST_RATE);
        EXPECT_TRUE(rates::keeps_pitch(com, p, row.pitch_max_hz));
        if (row.pitch_max_hz < rates::HIGHEST_RATE) {
            EXPECT_FALSE(rates::keeps_pitch(com, p, row.pitch_max_hz + 1));
        }
        ASSERT_GE(row.recommended_hz, rates::LOWEST_RATE);
        ASSERT_LE(row.recommended_hz, row.pitch_max_hz);
        EXPECT_TRUE(rates::leaves_room(com, p, row.recommended_hz));
        if (row.recommended_hz < row.pitch_max_hz) {
            EXPECT_FALSE(rates::leaves_room(com, p, row.recommended_hz + 1));
        }
    }
}

}  // namespace
