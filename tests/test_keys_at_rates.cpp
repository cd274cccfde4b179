// The keyboard while KLANGOR.COM plays, on the emulated PC at the rate
// docs/pc-rates.csv recommends for each processor: the tick must leave
// room for IRQ 1, which waits behind IRQ 0 at the 8259. A key typed during
// playback reaches the BIOS's buffer within a BIOS tick (55 ms), and a
// Ctrl-C or Ctrl-Break typed at the keyboard stops the playback within the
// same time. On an 8088 far above its rate IRQ 0 is pending at every IRET
// and the keyboard waits until the sound ends.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/rate_table.h"
#include "tests/com_fixture.h"
#include "tests/machine_fixture.h"

#ifndef KLANGOR_RATE_CSV
#error "KLANGOR_RATE_CSV must name docs/pc-rates.csv"
#endif

namespace {

// Half a second of sound; the keys typed once the block plays (start-up
// takes well under a tenth of a second on the 8088).
constexpr double SOUND_SECONDS = 0.5;
constexpr uint64_t FIRST_KEY_CLOCK = PIT_CLOCK_HZ / 8;
constexpr uint64_t SECOND_KEY_CLOCK = PIT_CLOCK_HZ / 4;
// Within a BIOS tick of the key.
constexpr uint64_t LATENCY_LIMIT = BIOS_TICK_PERIOD_CLOCKS;

sim::Key key_named(const char* name)
{
    sim::Key key;
    EXPECT_TRUE(sim::parse_key(name, &key)) << name;
    return key;
}

class KeysAtRatesTest : public MachineTest {
protected:
    // KLANGOR.COM run on `processor` at `rate` with `keys` typed: its run
    // and the PC, events recorded.
    std::unique_ptr<sim::Pc> run(const rates::Processor& processor, unsigned rate,
                                 const std::vector<sim::TypedKey>& keys, CheckedRun* run)
    {
        sim::PcConfig config;
        config.keys = keys;
        auto pc = std::make_unique<sim::Pc>(config);
        pc->record_events(true);
        sim::CpuConfig cpu;
        cpu.model = processor.model;
        cpu.clock_hz = processor.clock_hz;
        const auto bytes = static_cast<size_t>(SOUND_SECONDS * rate);
        *run = run_com_program(*pc, klangor_com_path(), cpu,
                               {std::to_string(rate), temp_file("sound.raw", random_bytes(bytes, rate))});
        return pc;
    }

    // The clock of the first sample written to timer channel 2, and of the
    // first write to port 61h at or after `from` that turns the speaker off.
    static uint64_t first_sample(const std::vector<sim::Event>& ev)
    {
        for (const sim::Event& e : ev)
            if (e.kind == sim::EventKind::out && e.number == port::PIT_CHANNEL2)
                return e.clock;
        return sim::NEVER;
    }
    static uint64_t speaker_off(const std::vector<sim::Event>& ev, uint64_t from)
    {
        for (const sim::Event& e : ev)
            if (e.clock >= from && e.kind == sim::EventKind::out && e.number == port::SYSTEM_CONTROL_B &&
                (e.value & (PORT_B_TIMER2_GATE | PORT_B_SPEAKER_DATA)) == 0)
                return e.clock;
        return sim::NEVER;
    }
};

TEST_F(KeysAtRatesTest, KeysGetInAndBreaksStopAtTheRecommendedRate)
{
    if (!std::filesystem::exists(klangor_com_path()))
        GTEST_SKIP() << "no " << klangor_com_path() << " (build the dos preset)";
    std::ifstream in(KLANGOR_RATE_CSV, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<rates::Row> rows;
    ASSERT_TRUE(rates::parse_csv(text.str(), &rows)) << KLANGOR_RATE_CSV;
    ASSERT_EQ(rows.size(), rates::processors().size());

    for (size_t i = 0; i < rows.size(); ++i) {
        const rates::Processor& processor = rates::processors()[i];
        const unsigned rate = rows[i].recommended_hz;
        const size_t samples = static_cast<size_t>(SOUND_SECONDS * rate);
        for (const char* stop_key : {"ctrl-c", "ctrl-break"}) {
            SCOPED_TRACE(rows[i].processor + " " + rows[i].mhz + " MHz at " + std::to_string(rate) + " Hz, " +
                         stop_key);
            // A plain key, then the break.
            CheckedRun result;
            const std::unique_ptr<sim::Pc> pc = run(
                processor, rate, {{FIRST_KEY_CLOCK, key_named("a")}, {SECOND_KEY_CLOCK, key_named(stop_key)}},
                &result);
            ASSERT_TRUE(result.loaded) << result.error;
            const std::vector<sim::Event>& ev = pc->events();
            ASSERT_LT(first_sample(ev), FIRST_KEY_CLOCK) << "the keys came before the playback";

            const std::vector<sim::BufferedKey>& got = pc->buffered_keys();
            ASSERT_EQ(got.size(), 2u);
            for (const sim::BufferedKey& k : got)
                EXPECT_LE(k.clock - k.typed_at, LATENCY_LIMIT) << "key " << std::hex << k.word;
            EXPECT_EQ(got[0].word, 0x1E61);

            // The break took effect: the speaker off within the same time,
            // the playback stopped short, and the program ended by DOS at
            // the break it was handed back, or with its own code where DOS
            // did not end it; nothing else left behind.
            EXPECT_LE(speaker_off(ev, SECOND_KEY_CLOCK) - SECOND_KEY_CLOCK, LATENCY_LIMIT);
            EXPECT_LT(channel2_sample_writes(ev).size(), samples);
            if (result.exit_code != EXIT_STOPPED) {
                ASSERT_EQ(result.problems.size(), 1u) << result.error;
                EXPECT_EQ(result.problems[0].rfind("ended by DOS at a Ctrl-C", 0), 0u) << result.error;
            }
        }
    }
}

}  // namespace
