// KLANGOR run as the host programs run it, start-up and end-of-run check
// included: a Ctrl-C at any moment of the playback stops it with the
// machine given back, and a playback across midnight leaves DOS the
// clock's date.
//
// Every case runs on every runner of the table: the host build, and
// KLANGOR.COM itself on the emulated processor (skipped when it has not
// been built).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "io/exit_codes.h"
#include "host/program_run.h"
#include "machine/pc_services.h"
#include "sim/end_of_run.h"
#include "tests/com_fixture.h"
#include "tests/machine_fixture.h"

namespace {

struct Runner {
    const char* name;
    // Why the runner cannot run here, or empty.
    std::string (*missing)();
    // Runs KLANGOR with `args` (the program's name first) on `pc`, which
    // records its events, and checks the machine afterwards. `mended`:
    // with the program's own Ctrl-C handler; without it DOS's stays in
    // vector 23h and a Ctrl-C shows the fault.
    CheckedRun (*run)(sim::Pc& pc, const std::vector<std::string>& args, bool mended);
};

CheckedRun run_host(sim::Pc& pc, const std::vector<std::string>& args, bool mended)
{
    reset_driver_state();
    host_machine_attach(&pc);
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    CheckedRun run = run_checked(pc, mended ? host_program_start : player::main, static_cast<int>(args.size()),
                                 argv.data());
    host_machine_attach(nullptr);
    return run;
}

std::string always_there()
{
    return {};
}

std::string com_missing()
{
    if (std::filesystem::exists(klangor_com_path()))
        return {};
    return "no " + klangor_com_path() + " (build the dos preset)";
}

// KLANGOR.COM without its Ctrl-C handler: the start-up's Set Vector for
// INT 23h ("mov ax, 2523h / int 21h") turned into NOPs, in a copy beside
// a copy of the link map, in a folder of this process's own.
std::filesystem::path unmended_dir()
{
    return test_temp_dir() / "unmended-com";
}

std::string unmended_com()
{
    std::ifstream in(klangor_com_path(), std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<char> set_23 = {'\xB8', '\x23', '\x25', '\xCD', '\x21'};
    const auto at = std::search(image.begin(), image.end(), set_23.begin(), set_23.end());
    if (at == image.end())
        return {};
    at[3] = at[4] = '\x90';
    const std::filesystem::path dir = unmended_dir();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "KLANGOR.COM", std::ios::binary)
        .write(image.data(), static_cast<std::streamsize>(image.size()));
    std::filesystem::path map = klangor_com_path();
    map.replace_extension(".map");
    std::error_code ignored;
    std::filesystem::copy_file(map, dir / "KLANGOR.map", std::filesystem::copy_options::overwrite_existing, ignored);
    return (dir / "KLANGOR.COM").string();
}

CheckedRun run_com_checked(sim::Pc& pc, const std::vector<std::string>& args, bool mended)
{
    const std::string path = mended ? klangor_com_path() : unmended_com();
    if (path.empty())
        return CheckedRun{-1, {"KLANGOR.COM's Set Vector for INT 23h not found"}};
    const std::vector<std::string> program_args(args.begin() + 1, args.end());
    CheckedRun run = run_com_program(pc, path, sim::CpuConfig(), program_args);
    std::error_code ignored;
    if (!mended)
        std::filesystem::remove_all(unmended_dir(), ignored);
    // The end-of-run check's findings, or any other stop, as one line.
    if (run.problems.empty() && !run.error.empty())
        run.problems.push_back(run.error);
    return run;
}

const Runner RUNNERS[] = {
    {"host", always_there, run_host},
    {"com", com_missing, run_com_checked},
};

std::string runner_name(const Runner& r)
{
    return r.name;
}

void PrintTo(const Runner& r, std::ostream* os)
{
    *os << r.name;
}

class ProgramRunTest : public MachineTest {
protected:
    // A PC of its own for each run, made as the configuration says.
    static std::unique_ptr<sim::Pc> make_pc(const sim::PcConfig& config)
    {
        auto pc = std::make_unique<sim::Pc>(config);
        pc->record_events(true);
        return pc;
    }

    static bool is_int(const sim::Event& e, uint8_t interrupt, uint8_t ah)
    {
        return e.kind == sim::EventKind::int_call && e.number == interrupt && e.value == ah;
    }
    static bool is_break(const sim::Event& e)
    {
        return e.kind == sim::EventKind::int_call && e.number == INT_CTRL_C;
    }
};

// ---- Ctrl-C ---------------------------------------------------------------------

// Where in the playback the Ctrl-C is typed, found in a run without one.
enum class BreakPoint {
    first_tick,        // the first sample's tick
    mid_block,         // halfway through the first block
    before_last_tick,  // a clock before the first block's last tick
    at_vector_back,    // in that tick, where it gives vector 8 back
    between_blocks,    // at the first read for the second block
};

struct BreakCase {
    const char* name;
    BreakPoint at;
    // The DOS call that sees the Ctrl-C (AH), and what the end-of-run
    // check finds when DOS's own handler ends the program there.
    uint8_t seen_by;
    const char* left_behind;
};

void PrintTo(const BreakCase& c, std::ostream* os)
{
    *os << c.name;
}

const BreakCase BREAK_CASES[] = {
    {"FirstTick", BreakPoint::first_tick, DOS_SET_VECTOR, "vector 8 not restored"},
    {"MidBlock", BreakPoint::mid_block, DOS_SET_VECTOR, "vector 8 not restored"},
    {"BeforeLastTick", BreakPoint::before_last_tick, DOS_SET_VECTOR, "vector 8 not restored"},
    {"AtVectorBack", BreakPoint::at_vector_back, DOS_SET_VECTOR, "IRQ 0 left in service"},
    {"BetweenBlocks", BreakPoint::between_blocks, DOS_READ, "1 memory block not released"},
};

// The clock to type the Ctrl-C at, from the events of a run without one;
// NEVER if that run has no such point.
uint64_t break_clock(const std::vector<sim::Event>& events, BreakPoint at)
{
    const auto find = [&](size_t from, auto pred) {
        size_t i = from;
        while (i < events.size() && !pred(events[i]))
            ++i;
        return i;
    };
    const auto dos_call = [](uint8_t ah) {
        return [ah](const sim::Event& e) { return e.kind == sim::EventKind::int_call && e.value == ah; };
    };
    // The first block starts where the driver saves vector 8 and puts its
    // own in (the BIOS's ticks before are IRQ 0 as well), and ends where the
    // tick puts vector 8 back. (The first Get Vector after the file is open
    // is the player's, for Ctrl-Break's INT 1Bh.)
    const size_t start = find(find(find(find(0, dos_call(DOS_OPEN)), dos_call(DOS_GET_VECTOR)) + 1,
                                   dos_call(DOS_GET_VECTOR)),
                              dos_call(DOS_SET_VECTOR));
    const size_t first_irq = find(start, [](const sim::Event& e) { return e.kind == sim::EventKind::irq; });
    const size_t stop = find(first_irq, dos_call(DOS_SET_VECTOR));
    if (stop == events.size())
        return sim::NEVER;
    size_t last_irq = stop;
    while (events[last_irq].kind != sim::EventKind::irq)
        --last_irq;
    // A clock after the event before that call: the Ctrl-C is then waiting
    // when the call comes, however long the call takes to be made.
    const auto after_stop = [&](uint8_t ah) {
        const size_t i = find(stop, dos_call(ah));
        return i < events.size() ? events[i - 1].clock + 1 : sim::NEVER;
    };
    switch (at) {
    case BreakPoint::first_tick: return events.at(first_irq).clock;
    case BreakPoint::mid_block: return (events.at(first_irq).clock + events.at(last_irq).clock) / 2;
    case BreakPoint::before_last_tick: return events.at(last_irq).clock - 1;
    case BreakPoint::at_vector_back: return after_stop(DOS_SET_VECTOR);
    case BreakPoint::between_blocks: return after_stop(DOS_READ);
    }
    return sim::NEVER;
}

class BreakTest : public ProgramRunTest, public testing::WithParamInterface<std::tuple<Runner, BreakCase>> {};

// How a run stopped by the user ended: DOS ended the program at the
// console call that hands it the break (where DOS looks in the keyboard
// buffer), or the program did so itself with EXIT_STOPPED; with nothing
// else left behind either way.
void expect_stopped(const CheckedRun& run)
{
    const std::string found = sim::join_problems(run.problems);
    if (run.exit_code == EXIT_STOPPED) {
        EXPECT_EQ(found, "");
    } else {
        EXPECT_EQ(run.exit_code, EXIT_CHECK_FAILED);
        EXPECT_EQ(run.problems.size(), 1u) << found;
        EXPECT_EQ(found.rfind("ended by DOS at a Ctrl-C", 0), 0u) << found;
    }
}

// Where the program hands the break back to DOS after `from`: its console
// call, or the INT 23h DOS issues before that call (which is then the last
// event: DOS's handler ends the program).
std::vector<sim::Event>::const_iterator hand_back(const std::vector<sim::Event>& ev,
                                                  std::vector<sim::Event>::const_iterator from)
{
    return std::find_if(from, ev.end(), [](const sim::Event& e) {
        return e.kind == sim::EventKind::int_call &&
               (e.number == INT_CTRL_C || (e.number == INT_DOS && e.value == DOS_CHECK_INPUT));
    });
}

// A file of two blocks: a Ctrl-C that DOS sees (BREAK=ON) in the first
// block, in the tick that ends it, or during the reads for the second.
// The playback stops there, with no more than a sample or two of a block
// started, and the break goes back to DOS at the end.
TEST_P(BreakTest, StopsWithTheHandlerFatalWithout)
{
    const Runner& runner = std::get<0>(GetParam());
    const BreakCase& c = std::get<1>(GetParam());
    if (const std::string why = runner.missing(); !why.empty())
        GTEST_SKIP() << why;
    const std::vector<uint8_t> bytes = random_bytes(CHUNK_BYTES + 3000, 10);
    const std::vector<std::string> args = {"KLANGOR", "22050", temp_file("two.raw", bytes)};

    // The clock to type the Ctrl-C at, from a run without one.
    const auto break_config = [&](bool mended) {
        const std::unique_ptr<sim::Pc> reference = make_pc(sim::PcConfig());
        const CheckedRun plain = runner.run(*reference, args, mended);
        EXPECT_EQ(plain.exit_code, EXIT_PLAYED);
        EXPECT_TRUE(plain.problems.empty()) << sim::join_problems(plain.problems);
        sim::PcConfig config;
        config.break_at = break_clock(reference->events(), c.at);
        EXPECT_NE(config.break_at, sim::NEVER) << "no such point in a run without a Ctrl-C";
        return config;
    };

    // Mended: the break is seen where it should be, DOS goes on with that
    // call, and the playback stops at the foreground's next look.
    const std::unique_ptr<sim::Pc> pc = make_pc(break_config(true));
    const CheckedRun mended = runner.run(*pc, args, true);
    expect_stopped(mended);
    const std::vector<sim::Event>& ev = pc->events();
    const auto seen = std::find_if(ev.begin(), ev.end(), is_break);
    ASSERT_NE(seen, ev.end()) << "no Ctrl-C was seen";
    ASSERT_NE(seen + 1, ev.end());
    EXPECT_TRUE(is_int(*(seen + 1), INT_DOS, c.seen_by)) << "seen by AH " << std::hex << int((seen + 1)->value);
    const auto handed_back = hand_back(ev, seen + 1);
    ASSERT_NE(handed_back, ev.end()) << "the break not handed back to DOS";
    EXPECT_EQ(std::count_if(ev.begin(), handed_back, is_break), 1);
    const std::vector<uint8_t> out = channel2_sample_writes(ev);
    EXPECT_GE(out.size(), CHUNK_BYTES);
    EXPECT_LE(out.size(), CHUNK_BYTES + 2);
    EXPECT_TRUE(out == conditioned(std::vector<uint8_t>(bytes.begin(), bytes.begin() + out.size()),
                                   conditioning_for_rate(22050)));
    std::string console = pc->dos().console();
    std::erase(console, '\r');
    EXPECT_EQ(console, "scaling SV to 50%, offset: -12\n");

    // Without the handler DOS ends the program there, and the machine is
    // left broken.
    const std::unique_ptr<sim::Pc> unmended_pc = make_pc(break_config(false));
    const CheckedRun unmended = runner.run(*unmended_pc, args, false);
    EXPECT_EQ(unmended.exit_code, EXIT_CHECK_FAILED);
    const std::string found = sim::join_problems(unmended.problems);
    EXPECT_EQ(found.rfind("ended by DOS at a Ctrl-C", 0), 0u) << found;
    EXPECT_NE(found.find(c.left_behind), std::string::npos) << found;
}

INSTANTIATE_TEST_SUITE_P(Breaks, BreakTest,
                         testing::Combine(testing::ValuesIn(RUNNERS), testing::ValuesIn(BREAK_CASES)),
                         [](const testing::TestParamInfo<BreakTest::ParamType>& info) {
                             return runner_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// ---- Keys typed during playback ----------------------------------------------------

sim::Key key_named(const char* name)
{
    sim::Key key;
    EXPECT_TRUE(sim::parse_key(name, &key)) << name;
    return key;
}

class KeyTest : public ProgramRunTest, public testing::WithParamInterface<Runner> {};

// A Ctrl-C or Ctrl-Break typed at the keyboard in the middle of the first
// of two blocks, with DOS not looking (no DOS call while a block plays):
// the speaker goes quiet within a sample or two of the key reaching the
// BIOS, the samples up to there are all that played, the machine is given
// back and DOS's time is right within a tick, on a PC and on an AT.
TEST_P(KeyTest, CtrlCAndCtrlBreakStopThePlaybackAtOnce)
{
    const Runner& runner = GetParam();
    if (const std::string why = runner.missing(); !why.empty())
        GTEST_SKIP() << why;
    const std::vector<uint8_t> bytes = random_bytes(CHUNK_BYTES + 3000, 12);
    const std::vector<std::string> args = {"KLANGOR", "11025", temp_file("two.raw", bytes)};
    for (const char* key_name : {"ctrl-c", "ctrl-break"}) {
        for (const uint8_t model : {uint8_t{0xFF}, MODEL_AT}) {
            SCOPED_TRACE(std::string(key_name) + " model " + std::to_string(model));
            sim::PcConfig config;
            config.model_byte = model;
            config.keys.push_back(sim::TypedKey{5 * PIT_CLOCK_HZ, key_named(key_name)});
            const std::unique_ptr<sim::Pc> pc = make_pc(config);
            const uint32_t ticks_before = pc->bios_ticks();
            const CheckedRun run = runner.run(*pc, args, true);
            expect_stopped(run);
            ASSERT_FALSE(pc->buffered_keys().empty());
            const uint64_t typed = pc->buffered_keys()[0].clock;
            const std::vector<sim::Event>& ev = pc->events();
            const auto quiet = std::find_if(ev.begin(), ev.end(), [&](const sim::Event& e) {
                return e.clock >= typed && e.kind == sim::EventKind::out && e.number == port::SYSTEM_CONTROL_B;
            });
            ASSERT_NE(quiet, ev.end());
            EXPECT_EQ(quiet->value & (PORT_B_TIMER2_GATE | PORT_B_SPEAKER_DATA), 0);
            EXPECT_LE(quiet->clock - typed, 3u * (PIT_CLOCK_HZ / 11025));
            // The samples from the first one's write (after channel 2's
            // switch to single bytes) up to the key.
            const auto single_bytes = std::find_if(ev.begin(), ev.end(), [](const sim::Event& e) {
                return e.kind == sim::EventKind::out && e.number == port::PIT_CONTROL &&
                       e.value == PIT_CH2_LOBYTE_ONE_SHOT;
            });
            const auto first_sample = std::find_if(single_bytes, ev.end(), [](const sim::Event& e) {
                return e.kind == sim::EventKind::out && e.number == port::PIT_CHANNEL2;
            });
            ASSERT_NE(first_sample, ev.end());
            const std::vector<uint8_t> out = channel2_sample_writes(ev);
            EXPECT_NEAR(double(out.size()), double(typed - first_sample->clock) / (PIT_CLOCK_HZ / 11025), 3.0);
            EXPECT_TRUE(out == conditioned(std::vector<uint8_t>(bytes.begin(), bytes.begin() + out.size()),
                                           conditioning_for_rate(11025)));
            // Stopped in its first block: the tick count within one tick of
            // where the BIOS would have counted it, and the break handed to
            // DOS.
            EXPECT_NEAR(pc->bios_ticks(), ticks_before + double(quiet->clock) / BIOS_TICK_PERIOD_CLOCKS, 1.0);
            EXPECT_NE(hand_back(ev, quiet), ev.end());
            // The Ctrl-C is DOS's to see first in the buffer, unless DOS took
            // it and ended the program: then only the word the BIOS leaves
            // for a Ctrl-Break is left.
            const std::vector<uint16_t> left = pc->keyboard_buffer();
            if (run.exit_code == EXIT_STOPPED) {
                ASSERT_FALSE(left.empty());
                EXPECT_EQ(left.front(), CTRL_C_KEY_WORD);
            } else {
                EXPECT_EQ(left, std::string(key_name) == "ctrl-break" ? std::vector<uint16_t>{0x0000}
                                                                      : std::vector<uint16_t>{});
            }
        }
    }
}

// Any other key typed during playback changes nothing and stays in the
// buffer for DOS afterwards.
TEST_P(KeyTest, OtherKeysStayForDos)
{
    const Runner& runner = GetParam();
    if (const std::string why = runner.missing(); !why.empty())
        GTEST_SKIP() << why;
    const std::vector<uint8_t> bytes = random_bytes(20000, 13);
    sim::PcConfig config;
    config.keys.push_back(sim::TypedKey{PIT_CLOCK_HZ / 2, key_named("a")});
    const std::unique_ptr<sim::Pc> pc = make_pc(config);
    const CheckedRun run = runner.run(*pc, {"KLANGOR", "8000", temp_file("a.raw", bytes)}, true);
    EXPECT_EQ(run.exit_code, EXIT_PLAYED);
    EXPECT_TRUE(run.problems.empty()) << sim::join_problems(run.problems);
    EXPECT_EQ(channel2_sample_writes(pc->events()).size(), bytes.size());
    const sim::Memory& m = pc->memory();
    const uint16_t head = m.read16(bda_linear(BDA_KEYBOARD_HEAD));
    EXPECT_EQ(m.read16(bda_linear(BDA_KEYBOARD_TAIL)), head + 2);
    EXPECT_EQ(m.read16(bda_linear(head)), 0x1E61);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyTest, testing::ValuesIn(RUNNERS),
                         [](const testing::TestParamInfo<Runner>& info) { return runner_name(info.param); });

// ---- Across midnight ------------------------------------------------------------

struct MidnightCase {
    const char* name;
    uint8_t model_byte;
    bool rtc_stopped;
};

void PrintTo(const MidnightCase& c, std::ostream* os)
{
    *os << c.name;
}

const MidnightCase MIDNIGHT_CASES[] = {
    {"At", MODEL_AT, false},
    {"AtClockStopped", MODEL_AT, true},
    {"Xt", 0xFE, false},
};

class MidnightTest : public ProgramRunTest,
                     public testing::WithParamInterface<std::tuple<Runner, MidnightCase>> {};

// 3 s of sound from 23:59:58 on the last day of 1999: DOS ends on the new
// day at 00:00:01, the battery clock's or not, without its time or date
// set (which on an AT would write the battery clock).
TEST_P(MidnightTest, DosDateMovesOnWithTheTime)
{
    const Runner& runner = std::get<0>(GetParam());
    const MidnightCase& c = std::get<1>(GetParam());
    if (const std::string why = runner.missing(); !why.empty())
        GTEST_SKIP() << why;
    sim::PcConfig config;
    config.model_byte = c.model_byte;
    config.rtc_stopped = c.rtc_stopped;
    config.rtc_start_seconds = 23 * 3600 + 59 * 60 + 58;
    config.rtc_start_date = sim::DosDate{1999, 12, 31};
    const std::unique_ptr<sim::Pc> pc = make_pc(config);
    const std::vector<std::string> args = {"KLANGOR", "8000", temp_file("three.raw", random_bytes(24000, 3))};

    const CheckedRun run = runner.run(*pc, args, true);
    EXPECT_EQ(run.exit_code, EXIT_PLAYED);
    EXPECT_TRUE(run.problems.empty()) << sim::join_problems(run.problems);
    EXPECT_EQ(pc->rtc_date(), (sim::DosDate{2000, 1, 1}));
    EXPECT_TRUE(pc->dos().set_time_calls().empty());
    EXPECT_TRUE(pc->dos().set_date_calls().empty());
    EXPECT_EQ(pc->dos_date(), (sim::DosDate{2000, 1, 1}));
    // The tick count where the BIOS would have counted it, at about 1 s.
    const double boot_ticks = double(uint64_t{config.rtc_start_seconds} * PIT_CLOCK_HZ / BIOS_TICK_PERIOD_CLOCKS);
    EXPECT_NEAR(pc->bios_ticks(), boot_ticks + double(pc->clock()) / BIOS_TICK_PERIOD_CLOCKS - sim::TICKS_PER_DAY, 1.0);
    EXPECT_NEAR(pc->bios_ticks(), 18.2, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Midnight, MidnightTest,
                         testing::Combine(testing::ValuesIn(RUNNERS), testing::ValuesIn(MIDNIGHT_CASES)),
                         [](const testing::TestParamInfo<MidnightTest::ParamType>& info) {
                             return runner_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
