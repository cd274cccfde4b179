// The composed simulated PC: interrupt delivery and the BIOS timer handler,
// the time of day, BIOS and DOS services, memory, files, the speaker line,
// the test hooks and the trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/pc.h"
#include "tests/temp_dir.h"

namespace {

using sim::Event;
using sim::EventKind;
using sim::Pc;


// Interrupt entries take plain functions; they reach their PC through this.
Pc* current = nullptr;
int handler_calls = 0;
bool handler_saw_if = true;

// A timer handler that does what the driver's does at minimum.
void eoi_handler()
{
    ++handler_calls;
    handler_saw_if = current->interrupts_enabled();
    current->port_out(port::PIC_COMMAND, 0x20);
}

// One that forgets the end of interrupt.
void silent_handler()
{
    ++handler_calls;
}

// One that calls DOS (get vector), then ends the interrupt.
void dos_calling_handler()
{
    ++handler_calls;
    current->get_vector(TIMER_VECTOR);
    current->port_out(port::PIC_COMMAND, 0x20);
}

class PcTest : public testing::Test {
protected:
    Pc pc;

    PcTest()
    {
        current = &pc;
        handler_calls = 0;
        handler_saw_if = true;
    }
    ~PcTest() override { current = nullptr; }

    void install(void (*handler)()) { pc.set_vector(TIMER_VECTOR, pc.interrupt_entry(handler)); }

    // Channel 0 at `divisor` clocks per IRQ 0, as the driver programs it.
    void program_channel0(uint8_t divisor)
    {
        pc.port_out(port::PIT_CONTROL, 0x36);
        pc.port_out(port::PIT_CHANNEL0, divisor);
        pc.port_out(port::PIT_CHANNEL0, 0);
    }

    std::string temp_file(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::filesystem::path path = test_temp_dir("pc") / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
};

// ---- The BIOS timer handler and the time of day ----------------------------

TEST_F(PcTest, BiosHandlerCountsTicksAtEighteenPointTwoHertz)
{
    const uint32_t ticks = pc.bios_ticks();
    pc.advance(10 * 65536);
    EXPECT_EQ(pc.bios_ticks(), ticks + 10);
    EXPECT_EQ(pc.irq0_taken(), 10u);
    EXPECT_FALSE(pc.pic().in_service());  // it sent its end of interrupt
}

TEST_F(PcTest, TickCountRollsOverAtMidnight)
{
    pc.set_bios_ticks(sim::TICKS_PER_DAY - 1);
    pc.advance(65536);
    EXPECT_EQ(pc.bios_ticks(), 0u);
    EXPECT_EQ(pc.midnight_flag(), 1);
}

TEST_F(PcTest, DosTimeFollowsTheTickCount)
{
    EXPECT_EQ(pc.dos_time(), (sim::DosTime{12, 0, 0, 0}));  // set from the RTC at boot
    pc.set_bios_ticks(0);
    EXPECT_EQ(pc.dos_time(), (sim::DosTime{0, 0, 0, 0}));
    pc.set_bios_ticks(sim::TICKS_PER_DAY / 2);
    EXPECT_EQ(pc.dos_time(), (sim::DosTime{12, 0, 0, 0}));

    pc.set_time(23, 59, 58, 50);
    ASSERT_EQ(pc.dos().set_time_calls().size(), 1u);
    EXPECT_EQ(pc.dos().set_time_calls()[0].time, (sim::DosTime{23, 59, 58, 50}));
    EXPECT_TRUE(pc.dos().set_time_calls()[0].accepted);
    const sim::DosTime now = pc.dos_time();  // to the nearest tick (5.5 hundredths)
    EXPECT_EQ(now.hours * 3600 + now.minutes * 60 + now.seconds, 86398);
    EXPECT_NEAR(now.hundredths, 50, 3);

    pc.set_time(24, 0, 0, 0);  // DOS refuses and changes nothing
    EXPECT_FALSE(pc.dos().set_time_calls()[1].accepted);
    EXPECT_EQ(pc.dos_time(), now);
}

// With the program's handler on vector 8 the BIOS does not count: the DOS
// time stands still.
TEST_F(PcTest, DosTimeStandsStillWhileTheProgramOwnsTheTimer)
{
    install(eoi_handler);
    const uint32_t ticks = pc.bios_ticks();
    pc.advance(20 * 65536);
    EXPECT_EQ(pc.bios_ticks(), ticks);
    EXPECT_EQ(handler_calls, 20);
}

TEST_F(PcTest, RealTimeClockRunsInVirtualTimeAndCanBeStopped)
{
    sim::RtcReading r{};
    ASSERT_TRUE(pc.read_rtc(&r));
    EXPECT_EQ(r.hours_bcd, 0x12);
    EXPECT_EQ(r.minutes_bcd, 0x00);
    EXPECT_EQ(r.seconds_bcd, 0x00);

    pc.set_rtc(23 * 3600 + 59 * 60 + 58);
    pc.advance(PIT_CLOCK_HZ);
    ASSERT_TRUE(pc.read_rtc(&r));
    EXPECT_EQ(r.hours_bcd, 0x23);
    EXPECT_EQ(r.minutes_bcd, 0x59);
    EXPECT_EQ(r.seconds_bcd, 0x59);

    pc.rtc().set_stopped(true);
    EXPECT_FALSE(pc.read_rtc(&r));
}

// The clock's date rolls over with its time, in BCD with the century;
// setting the time keeps the date and setting the date keeps the time.
TEST_F(PcTest, RealTimeClockDateRollsOverWithItsTime)
{
    EXPECT_EQ(pc.rtc_date(), (sim::DosDate{1994, 6, 30}));  // the default
    pc.set_rtc_date(sim::DosDate{1999, 12, 31});
    pc.set_rtc(23 * 3600 + 59 * 60 + 59);
    sim::RtcDateReading d{};
    ASSERT_TRUE(pc.read_rtc_date(&d));
    EXPECT_EQ((std::vector<int>{d.century_bcd, d.year_bcd, d.month_bcd, d.day_bcd}),
              (std::vector<int>{0x19, 0x99, 0x12, 0x31}));
    pc.advance(PIT_CLOCK_HZ);
    ASSERT_TRUE(pc.read_rtc_date(&d));
    EXPECT_EQ((std::vector<int>{d.century_bcd, d.year_bcd, d.month_bcd, d.day_bcd}),
              (std::vector<int>{0x20, 0x00, 0x01, 0x01}));
    EXPECT_EQ(pc.rtc_now().seconds_bcd, 0x00);

    pc.set_rtc_date(sim::DosDate{2000, 2, 28});
    EXPECT_EQ(pc.rtc_now().hours_bcd, 0x00);
    pc.set_rtc(23 * 3600 + 59 * 60 + 59);
    pc.advance(PIT_CLOCK_HZ);
    EXPECT_EQ(pc.rtc_date(), (sim::DosDate{2000, 2, 29}));

    pc.rtc().set_stopped(true);
    EXPECT_FALSE(pc.read_rtc_date(&d));
}

TEST(DateTest, DaysAndDatesAndWhatDosAccepts)
{
    for (const sim::DosDate d : {sim::DosDate{1970, 1, 1}, sim::DosDate{1980, 1, 1}, sim::DosDate{2000, 2, 29},
                                 sim::DosDate{2099, 12, 31}, sim::DosDate{1900, 3, 1}})
        EXPECT_EQ(sim::date_from_days(sim::days_from_date(d)), d);
    EXPECT_EQ(sim::days_from_date(sim::DosDate{1970, 1, 1}), 0);
    EXPECT_EQ(sim::days_from_date(sim::DosDate{2000, 3, 1}) - sim::days_from_date(sim::DosDate{2000, 2, 28}), 2);
    EXPECT_EQ(sim::days_from_date(sim::DosDate{1900, 3, 1}) - sim::days_from_date(sim::DosDate{1900, 2, 28}), 1);
    EXPECT_TRUE(sim::valid_dos_date(sim::DosDate{1980, 1, 1}));
    EXPECT_TRUE(sim::valid_dos_date(sim::DosDate{2096, 2, 29}));
    EXPECT_FALSE(sim::valid_dos_date(sim::DosDate{1979, 12, 31}));
    EXPECT_FALSE(sim::valid_dos_date(sim::DosDate{2100, 1, 1}));
    EXPECT_FALSE(sim::valid_dos_date(sim::DosDate{2001, 2, 29}));
    EXPECT_FALSE(sim::valid_dos_date(sim::DosDate{2001, 4, 31}));
    EXPECT_FALSE(sim::valid_dos_date(sim::DosDate{2001, 13, 1}));
    EXPECT_FALSE(sim::valid_dos_date(sim::DosDate{2001, 1, 0}));
}

// DOS counts the day the BIOS flags at midnight when it reads its clock;
// Set Date replaces its date, an impossible one changes nothing.
TEST_F(PcTest, DosDateFollowsMidnightAndSetDate)
{
    EXPECT_EQ(pc.dos_date(), (sim::DosDate{1994, 6, 30}));
    pc.set_bios_ticks(sim::TICKS_PER_DAY - 1);
    pc.advance(2 * 65536);  // past midnight: the flag is up
    EXPECT_EQ(pc.midnight_flag(), 1);
    EXPECT_EQ(pc.dos_date(), (sim::DosDate{1994, 7, 1}));
    pc.set_time(0, 0, 5, 0);  // the day is counted before the flag goes
    EXPECT_EQ(pc.midnight_flag(), 0);
    EXPECT_EQ(pc.dos_date(), (sim::DosDate{1994, 7, 1}));

    pc.set_date(2000, 2, 29);
    EXPECT_EQ(pc.dos_date(), (sim::DosDate{2000, 2, 29}));
    pc.set_date(2001, 2, 29);
    pc.set_date(2100, 1, 1);
    EXPECT_EQ(pc.dos_date(), (sim::DosDate{2000, 2, 29}));
    ASSERT_EQ(pc.dos().set_date_calls().size(), 3u);
    EXPECT_TRUE(pc.dos().set_date_calls()[0].accepted);
    EXPECT_FALSE(pc.dos().set_date_calls()[1].accepted);
    EXPECT_FALSE(pc.dos().set_date_calls()[2].accepted);
    // The RTC keeps its own date.
    EXPECT_EQ(pc.rtc_date(), (sim::DosDate{1994, 6, 30}));
}

// DOS's Set Time and Set Date as FreeDOS does them: on an AT the real-time
// clock is written too, its date from DOS's own day count. Across a
// midnight the tick count never reached (a program owned the timer), that
// moves the clock's date back a day. No clock on a PC/XT, no writes by
// DOSBox's DOS (the default).
TEST(DosClockTest, SetTimeAndSetDateWriteTheRealTimeClock)
{
    const struct {
        const char* name;
        uint8_t model_byte;
        bool dos_sets_rtc;
        uint64_t writes;          // after Set Time and Set Date
        sim::DosDate after_time;  // the clock's date after Set Time
    } cases[] = {
        {"FreeDosOnAnAt", 0xFC, true, 4, {2026, 12, 13}},
        {"FreeDosOnAnXt", 0xFE, true, 0, {2026, 12, 14}},
        {"DosBox", 0xFC, false, 0, {2026, 12, 14}},
    };
    for (const auto& c : cases) {
        sim::PcConfig config;
        config.model_byte = c.model_byte;
        config.dos_sets_rtc = c.dos_sets_rtc;
        config.rtc_start_date = {2026, 12, 13};
        config.rtc_start_seconds = 86400 - 15;
        Pc pc(config);
        // A program owns the timer across midnight: the tick count stands.
        pc.set_vector(TIMER_VECTOR, sim::BIOS_DUMMY_IRET);
        pc.advance(25 * uint64_t{PIT_CLOCK_HZ});
        EXPECT_EQ(pc.rtc_date(), (sim::DosDate{2026, 12, 14})) << c.name;
        pc.set_time(0, 0, 10, 50);
        EXPECT_EQ(pc.rtc_date(), c.after_time) << c.name;
        pc.set_date(2026, 12, 14);
        EXPECT_EQ(pc.rtc_date(), (sim::DosDate{2026, 12, 14})) << c.name;
        EXPECT_EQ(pc.rtc_writes(), c.writes) << c.name;
        sim::RtcReading reading{};
        EXPECT_EQ(pc.read_rtc(&reading), c.model_byte == 0xFC) << c.name << ": no clock on an XT";
    }
}

// INT 1Ah 00h hands over the midnight flag and clears it (DOS then never
// counts that day); 01h sets the count and clears the flag.
TEST_F(PcTest, BiosTickCountCallsAndTheMidnightFlag)
{
    pc.set_bios_ticks(sim::TICKS_PER_DAY - 1);
    pc.advance(2 * 65536);
    bool midnight = false;
    EXPECT_EQ(pc.read_ticks(&midnight), 1u);
    EXPECT_TRUE(midnight);
    EXPECT_EQ(pc.read_ticks(&midnight), 1u);
    EXPECT_FALSE(midnight);
    EXPECT_EQ(pc.dos_date(), (sim::DosDate{1994, 6, 30}));  // the day lost to DOS

    pc.set_bios_ticks(sim::TICKS_PER_DAY - 1);
    pc.advance(2 * 65536);
    pc.set_ticks(0x12345);
    EXPECT_EQ(pc.bios_ticks(), 0x12345u);
    EXPECT_EQ(pc.midnight_flag(), 0);
    EXPECT_EQ(pc.rtc_writes(), 0u);
}

// A read from a floppy runs drive A:'s motor; the BIOS's ticks count its
// 37 down and switch it off. While a program owns the timer the count
// stands still and the motor runs on. A BIOS that keeps its motor bits
// elsewhere (SeaBIOS) counts the same and sets no bit in the data area.
TEST(FloppyTest, BiosTicksSwitchTheMotorOff)
{
    for (const bool owned : {false, true})
    for (const bool elsewhere : {false, true}) {
        SCOPED_TRACE(std::string(owned ? "timer owned" : "BIOS's timer") + (elsewhere ? ", bits elsewhere" : ""));
        sim::PcConfig config;
        config.floppy = true;
        config.motor_bits_elsewhere = elsewhere;
        const uint8_t bit = elsewhere ? 0x00 : 0x01;
        Pc pc(config);
        pc.record_events(true);
        const std::string path = (test_temp_dir("pc") / "floppy.raw").string();
        std::ofstream(path, std::ios::binary) << "abc";
        const int handle = pc.file_open(path.c_str());
        ASSERT_GE(handle, 0);
        ASSERT_EQ(pc.file_read(handle, FarPtr{0, 0x2000}, 3), 3);
        pc.file_close(handle);
        EXPECT_EQ(pc.floppy_dor(), FLOPPY_DOR_MOTORS_OFF | FLOPPY_DOR_MOTOR_A);
        EXPECT_EQ(pc.memory().read8(bda_linear(BDA_MOTOR_STATUS)), bit);
        EXPECT_EQ(pc.memory().read8(bda_linear(BDA_MOTOR_COUNT)), MOTOR_WAIT_TICKS);
        if (owned)
            pc.set_vector(TIMER_VECTOR, sim::BIOS_DUMMY_IRET);
        pc.advance(36 * BIOS_TICK_PERIOD_CLOCKS + 10);
        EXPECT_EQ(pc.floppy_dor() & FLOPPY_DOR_MOTORS, FLOPPY_DOR_MOTOR_A) << "36 ticks: still on";
        pc.advance(BIOS_TICK_PERIOD_CLOCKS);
        EXPECT_EQ((pc.floppy_dor() & FLOPPY_DOR_MOTORS) != 0, owned) << owned;
        EXPECT_EQ(pc.memory().read8(bda_linear(BDA_MOTOR_STATUS)), owned ? bit : 0x00);
        const sim::Event off{0, sim::EventKind::out, port::FLOPPY_DOR, FLOPPY_DOR_MOTORS_OFF};
        EXPECT_EQ(std::count_if(pc.events().begin(), pc.events().end(),
                                [&](const sim::Event& e) {
                                    return e.kind == off.kind && e.number == off.number && e.value == off.value;
                                }),
                  owned ? 0 : 1);
    }
}

// ---- Ctrl-C ------------------------------------------------------------------

int break_calls = 0;
void counting_break_handler()
{
    ++break_calls;
}

// DOS's own handler in vector 23h ends the program at the first DOS call
// on or after the Ctrl-C's clock; BIOS calls do not look.
TEST_F(PcTest, CtrlCWithDosHandlerEndsTheProgramAtTheNextDosCall)
{
    EXPECT_TRUE(far_equal(pc.get_vector(0x23), sim::DOS_DEFAULT_BREAK_HANDLER));
    pc.record_events(true);
    pc.dos().set_break_at(100);
    pc.advance(200);
    sim::RtcReading r{};
    EXPECT_TRUE(pc.read_rtc(&r));
    try {
        pc.set_vector(TIMER_VECTOR, sim::BIOS_DUMMY_IRET);
        FAIL() << "the program went on";
    } catch (const sim::ProgramTerminated& ended) {
        EXPECT_EQ(ended.vector, 0x23);
        EXPECT_EQ(ended.clock, pc.clock());
    }
    // The call did nothing.
    EXPECT_TRUE(far_equal(pc.memory().read_far(vector_linear(TIMER_VECTOR)), sim::BIOS_TIMER_HANDLER));
    EXPECT_EQ(pc.events().back(), (Event{pc.clock(), EventKind::int_call, 0x23, 0}));
}

// A program's own handler runs once, with interrupts off, and the call
// then does what it was asked.
TEST_F(PcTest, CtrlCWithProgramHandlerGoesOnWithTheCall)
{
    break_calls = 0;
    pc.set_vector(0x23, pc.interrupt_entry(counting_break_handler));
    pc.dos().set_break_at(pc.clock() + 1);
    EXPECT_EQ(break_calls, 0);
    pc.set_vector(TIMER_VECTOR, sim::BIOS_DUMMY_IRET);
    EXPECT_EQ(break_calls, 1);
    EXPECT_EQ(pc.breaks_handled(), 1u);
    EXPECT_TRUE(far_equal(pc.memory().read_far(vector_linear(TIMER_VECTOR)), sim::BIOS_DUMMY_IRET));
    pc.get_vector(TIMER_VECTOR);
    EXPECT_EQ(break_calls, 1);
    EXPECT_TRUE(pc.interrupts_enabled());

    // The same for a break the caller takes itself (the emulated processor).
    pc.dos().set_break_at(pc.clock());
    EXPECT_TRUE(pc.take_pending_break(DOS_GET_VECTOR));
    EXPECT_FALSE(pc.take_pending_break(DOS_GET_VECTOR));
    pc.get_vector(TIMER_VECTOR);
    EXPECT_EQ(break_calls, 1);
}

TEST(PcConfigTest, ModelByteRtcAndFreeMemoryFromConfig)
{
    sim::PcConfig config;
    EXPECT_EQ(Pc(config).model_byte(), 0xFC);
    config.model_byte = 0xFE;
    config.rtc_start_seconds = 8 * 3600 + 30 * 60;
    config.free_bytes = 100 * 1024;
    Pc pc(config);
    EXPECT_EQ(pc.memory().read8(0xFFFFE), 0xFE);
    EXPECT_EQ(pc.rtc_now().hours_bcd, 0x08);
    EXPECT_EQ(pc.rtc_now().minutes_bcd, 0x30);
    EXPECT_EQ(pc.dos().largest_free_bytes(), 100u * 1024);

    config.rtc_start_date = sim::DosDate{2024, 2, 29};
    config.break_at = 10;
    Pc dated(config);
    EXPECT_EQ(dated.rtc_date(), (sim::DosDate{2024, 2, 29}));
    EXPECT_EQ(dated.dos_date(), (sim::DosDate{2024, 2, 29}));
    EXPECT_FALSE(dated.take_pending_break(DOS_GET_VECTOR));
    dated.advance(10);
    EXPECT_TRUE(dated.take_pending_break(DOS_GET_VECTOR));
}

// ---- Interrupt delivery ------------------------------------------------------

TEST_F(PcTest, HandlerRunsWithInterruptsOffAndIretRestoresThem)
{
    install(eoi_handler);
    pc.advance(65536);
    EXPECT_EQ(handler_calls, 1);
    EXPECT_FALSE(handler_saw_if);
    EXPECT_TRUE(pc.interrupts_enabled());
}

TEST_F(PcTest, SameHandlerSameEntry)
{
    const FarPtr a = pc.interrupt_entry(eoi_handler);
    const FarPtr b = pc.interrupt_entry(silent_handler);
    EXPECT_TRUE(far_equal(pc.interrupt_entry(eoi_handler), a));
    EXPECT_FALSE(far_equal(a, b));
    EXPECT_EQ(a.segment, sim::PROGRAM_SEGMENT);
}

TEST_F(PcTest, GetAndSetVectorUseTheVectorTable)
{
    EXPECT_TRUE(far_equal(pc.get_vector(TIMER_VECTOR), sim::BIOS_TIMER_HANDLER));
    pc.set_vector(0x1C, FarPtr{0x1234, 0x5678});
    EXPECT_TRUE(far_equal(pc.memory().read_far(0x1C * 4), (FarPtr{0x1234, 0x5678})));
    EXPECT_TRUE(far_equal(pc.get_vector(0x1C), (FarPtr{0x1234, 0x5678})));
}

// Edges while interrupts are off: one request waits and is taken when they
// come back on; the others are lost.
TEST_F(PcTest, OneRequestWaitsWhileInterruptsAreOff)
{
    install(eoi_handler);
    pc.disable_interrupts();
    pc.advance(3 * 65536);
    EXPECT_EQ(handler_calls, 0);
    EXPECT_EQ(pc.irq0_lost(), 2u);
    pc.enable_interrupts();
    EXPECT_EQ(handler_calls, 1);
}

// Without an end of interrupt IRQ 0 stays in service: nothing more comes.
TEST_F(PcTest, NoEndOfInterruptNoMoreTicks)
{
    install(silent_handler);
    pc.advance(5 * 65536);
    EXPECT_EQ(handler_calls, 1);
    EXPECT_TRUE(pc.pic().in_service());
}

TEST_F(PcTest, IdleRunsOnToTheNextTimerEvent)
{
    install(eoi_handler);
    program_channel0(100);
    const uint64_t written = pc.clock();
    pc.idle();
    EXPECT_EQ(handler_calls, 1);
    // The edge count + 1 clocks after the count, then the interrupt's own
    // entry cost and the handler's one call.
    EXPECT_EQ(pc.clock(), written + 101 + sim::INTERRUPT_CLOCKS + sim::SEAM_CALL_CLOCKS);
    pc.idle();
    EXPECT_EQ(handler_calls, 2);
}

// The pacing and audio callback only watches: a wait that it falls into
// still ends at the timer's edge, as it does without it.
TEST_F(PcTest, IdleEndsAtTheTimerEdgeWhateverThePeriodicCallbackDoes)
{
    install(eoi_handler);
    program_channel0(100);
    const uint64_t written = pc.clock();
    int calls = 0;
    pc.set_periodic(7, [](void* context, uint64_t) { ++*static_cast<int*>(context); }, &calls);
    pc.idle();
    EXPECT_EQ(handler_calls, 1);
    EXPECT_GT(calls, 0);
    EXPECT_EQ(pc.clock(), written + 101 + sim::INTERRUPT_CLOCKS + sim::SEAM_CALL_CLOCKS);
}

TEST_F(PcTest, EverySeamCallCostsTime)
{
    const uint64_t t = pc.clock();
    pc.port_in(port::SYSTEM_CONTROL_B);
    pc.far_read8(FarPtr{0, 0});
    pc.disable_interrupts();
    EXPECT_EQ(pc.clock(), t + 3 * sim::SEAM_CALL_CLOCKS);
    EXPECT_EQ(pc.seam_calls(), 3u);
}

// ---- BIOS and DOS services enable interrupts ------------------------------------

// A request waiting while the caller has interrupts off is taken inside the
// DOS call; a handler that calls DOS from there re-enters DOS.
TEST_F(PcTest, ServicesTakeWaitingRequestsAndReentryIsCounted)
{
    install(dos_calling_handler);
    pc.disable_interrupts();
    pc.raise_irq0();
    pc.port_in(port::SYSTEM_CONTROL_B);  // no service: stays waiting
    EXPECT_EQ(handler_calls, 0);
    pc.get_vector(0x21);
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(pc.dos_reentries(), 1u);
    EXPECT_FALSE(pc.interrupts_enabled());  // back with the caller's flag
}

TEST_F(PcTest, BiosCallsAreNotDosReentry)
{
    install(dos_calling_handler);
    pc.disable_interrupts();
    pc.raise_irq0();
    sim::RtcReading r{};
    pc.read_rtc(&r);
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(pc.dos_reentries(), 0u);
}

TEST_F(PcTest, ServicesCanKeepInterruptsOff)
{
    install(eoi_handler);
    pc.set_services_enable_interrupts(false);
    pc.disable_interrupts();
    pc.raise_irq0();
    pc.get_vector(0x21);
    EXPECT_EQ(handler_calls, 0);
    pc.enable_interrupts();
    EXPECT_EQ(handler_calls, 1);
}

// ---- Test hooks ----------------------------------------------------------------

TEST_F(PcTest, IrqAtAChosenSeamCall)
{
    install(eoi_handler);
    pc.record_events(true);
    const uint64_t next = pc.seam_calls() + 1;
    pc.raise_irq0_at_call(next + 2);
    pc.port_out(0x80, 1);
    pc.port_out(0x80, 2);
    EXPECT_EQ(handler_calls, 0);
    pc.port_out(0x80, 3);  // taken on entry, before the write
    EXPECT_EQ(handler_calls, 1);
    std::vector<std::string> order;
    for (const Event& e : pc.events())
        order.push_back(e.kind == EventKind::irq ? "irq" : std::to_string(e.value));
    EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "irq", "32", "3"}));  // 32: the handler's EOI
}

TEST_F(PcTest, HookSeesEveryCallOnEntry)
{
    std::vector<sim::SeamKind> kinds;
    pc.set_seam_hook([&](const sim::SeamCall& call) { kinds.push_back(call.kind); });
    pc.port_out(port::SYSTEM_CONTROL_B, 0x30);
    pc.get_vector(TIMER_VECTOR);
    pc.idle();  // takes the BIOS tick: no seam calls of its own
    pc.set_seam_hook(nullptr);
    EXPECT_EQ(kinds, (std::vector<sim::SeamKind>{sim::SeamKind::port_out, sim::SeamKind::get_vector,
                                                  sim::SeamKind::idle}));
}

// ---- Failures that would hang or crash a real PC stop the run with a message -------

// The one line a fault stops the run with, or "" when `call` returned.
template <typename Call>
std::string fault_of(Call call)
{
    try {
        call();
    } catch (const sim::MachineFault& fault) {
        return fault.message;
    }
    return "";
}

TEST_F(PcTest, UnknownTimerVectorIsAFault)
{
    pc.set_vector(TIMER_VECTOR, FarPtr{0x0000, 0x1234});
    const std::string fault = fault_of([&] { pc.advance(65536); });
    EXPECT_EQ(fault.rfind("simulated PC at clock ", 0), 0u) << fault;
    EXPECT_NE(fault.find(": IRQ 0 taken with vector 8 at 1234:0000"), std::string::npos) << fault;
}

TEST_F(PcTest, WaitingWithInterruptsOffIsAFault)
{
    pc.disable_interrupts();
    const std::string fault = fault_of([&] {
        for (;;)
            pc.idle();
    });
    EXPECT_NE(fault.find("interrupts disabled"), std::string::npos) << fault;
}

TEST_F(PcTest, UnmodelledTimerModeIsAFault)
{
    const std::string fault = fault_of([&] { pc.port_out(port::PIT_CONTROL, 0xB6); });
    EXPECT_NE(fault.find("control word B6h"), std::string::npos) << fault;
}

// ---- Memory and files ------------------------------------------------------------

TEST_F(PcTest, AllocationFollowsTheFreeMemorySetting)
{
    FarPtr block{};
    pc.dos().set_free_bytes(255 * 1024);
    EXPECT_FALSE(pc.alloc(262144, &block));
    pc.dos().set_free_bytes(256 * 1024);
    ASSERT_TRUE(pc.alloc(262144, &block));
    EXPECT_EQ(block.offset, 0);
    EXPECT_EQ(block.segment, sim::ARENA_SEGMENT + 1);  // after its arena header
    EXPECT_FALSE(pc.alloc(16, &block));  // all taken
    pc.free(FarPtr{0, sim::ARENA_SEGMENT + 1});
    pc.free(FarPtr{0, 0x4000});
    EXPECT_EQ(pc.dos().blocks_in_use(), 0u);
    const std::vector<sim::ResourceEvent> expected = {
        {sim::ResourceKind::alloc_failed, 16384}, {sim::ResourceKind::alloc, sim::ARENA_SEGMENT + 1},
        {sim::ResourceKind::alloc_failed, 1},     {sim::ResourceKind::free, sim::ARENA_SEGMENT + 1},
        {sim::ResourceKind::free_invalid, 0x4000}};
    EXPECT_EQ(pc.dos().resource_log(), expected);
}

TEST_F(PcTest, FreedBlocksMergeAgain)
{
    FarPtr a{}, b{}, c{};
    ASSERT_TRUE(pc.alloc(1000, &a));
    ASSERT_TRUE(pc.alloc(1000, &b));
    ASSERT_TRUE(pc.alloc(1000, &c));
    pc.free(b);
    pc.free(a);
    pc.free(c);
    EXPECT_EQ(pc.dos().largest_free_bytes(), sim::ARENA_MAX_FREE_BYTES);
}

// Each service answers as DOS does, through its result and not only in the
// records: an impossible time or date (AL = FFh), a handle or block that is
// not the program's (carry set).
TEST_F(PcTest, ServicesReturnWhatDosReturns)
{
    FarPtr block{};
    ASSERT_TRUE(pc.alloc(1000, &block));
    const int handle = pc.file_open(temp_file("close.raw", {1}).c_str());
    ASSERT_GE(handle, 0);
    // Called in order, one after another (a braced list is evaluated so).
    const struct {
        const char* call;
        bool result;
        bool dos_result;
    } cases[] = {
        {"set_time 23:59:59.99", pc.set_time(23, 59, 59, 99), true},
        {"set_time 24:00:00.00", pc.set_time(24, 0, 0, 0), false},
        {"set_date 2000-02-29", pc.set_date(2000, 2, 29), true},
        {"set_date 2001-02-29", pc.set_date(2001, 2, 29), false},
        {"file_close, open", pc.file_close(handle), true},
        {"file_close, closed", pc.file_close(handle), false},
        {"free, allocated", pc.free(block), true},
        {"free, freed", pc.free(block), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, c.dos_result) << c.call;
}

// A read lands at consecutive linear addresses across a segment's end, and
// costs time per byte.
TEST_F(PcTest, ReadCrossesSegmentBoundaryLinearly)
{
    std::vector<uint8_t> bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    const int h = pc.file_open(temp_file("cross.raw", bytes).c_str());
    ASSERT_GE(h, 0);
    const FarPtr dest{0xFF00, 0x2000};  // 256 bytes before 3000:0000
    const uint64_t t = pc.clock();
    EXPECT_EQ(pc.file_read(h, dest, 1000), 300);
    EXPECT_GE(pc.clock(), t + sim::read_clocks(300));
    EXPECT_EQ(pc.memory().read8(FarPtr{0xFFFF, 0x2000}), bytes[255]);
    EXPECT_EQ(pc.memory().read8(FarPtr{0x0000, 0x3000}), bytes[256]);
    EXPECT_EQ(pc.memory().read8(FarPtr{0x002B, 0x3000}), bytes[299]);
    EXPECT_EQ(pc.file_read(h, dest, 10), 0);  // end of file
    pc.file_close(h);
    EXPECT_EQ(pc.dos().open_files(), 0);
}

TEST_F(PcTest, DirectoriesAndMissingFilesDoNotOpen)
{
    EXPECT_EQ(pc.file_open(std::filesystem::temp_directory_path().c_str()), -1);
    EXPECT_EQ(pc.file_open("/nonexistent/klangor.raw"), -1);
    EXPECT_EQ(pc.file_read(7, FarPtr{0, 0x2000}, 10), -1);  // never opened
    pc.file_close(7);
    EXPECT_EQ(pc.dos().resource_log().back().kind, sim::ResourceKind::close_invalid);
}

// The read that would reach the chosen offset fails; the ones before it do not.
TEST_F(PcTest, ReadErrorAtOffset)
{
    const std::vector<uint8_t> bytes(100, 0x55);
    const int h = pc.file_open(temp_file("err.raw", bytes).c_str());
    pc.dos().set_read_error_at(50);
    EXPECT_EQ(pc.file_read(h, FarPtr{0, 0x2000}, 50), 50);
    EXPECT_EQ(pc.file_read(h, FarPtr{0, 0x2000}, 1), -1);
    EXPECT_EQ(pc.file_read(h, FarPtr{0, 0x2000}, 1), -1);  // and again: the position stays
    pc.dos().set_read_error_at(200);                         // beyond the end: never reached
    EXPECT_EQ(pc.file_read(h, FarPtr{0, 0x2000}, 100), 50);
    pc.file_close(h);
}

// ---- Port 61h and the speaker line ---------------------------------------------------

TEST_F(PcTest, Port61IsALatch)
{
    EXPECT_EQ(pc.port_in(port::SYSTEM_CONTROL_B), sim::PORT61_POWER_ON);
    pc.port_out(port::SYSTEM_CONTROL_B, 0xCF);
    EXPECT_EQ(pc.port_in(port::SYSTEM_CONTROL_B), 0xCF);
    EXPECT_TRUE(pc.pit().gate2());
}

struct Levels {
    std::vector<std::pair<uint64_t, bool>> list;
    static void hear(void* self, uint64_t clock, bool high)
    {
        static_cast<Levels*>(self)->list.emplace_back(clock, high);
    }
};

// The speaker is high only while port 61h bit 1 is set and channel 2's
// output is high.
TEST_F(PcTest, SpeakerIsDataBitAndChannel2Output)
{
    Levels levels;
    pc.set_speaker_listener(&Levels::hear, &levels);
    pc.port_out(port::PIT_CONTROL, 0x90);
    pc.port_out(port::SYSTEM_CONTROL_B, 0x31);  // gate only: silent
    const uint64_t t0 = pc.clock();
    pc.port_out(port::PIT_CHANNEL2, 10);  // pulse ends at t0 + 2 + 11
    pc.advance(100);
    EXPECT_TRUE(levels.list.empty());
    pc.port_out(port::SYSTEM_CONTROL_B, 0x33);  // data on: OUT2 already high
    const uint64_t t1 = pc.clock();
    pc.port_out(port::PIT_CHANNEL2, 20);  // low now, high 21 clocks later
    const uint64_t t2 = pc.clock();
    pc.advance(100);
    pc.sync_speaker();
    pc.port_out(port::SYSTEM_CONTROL_B, 0x30);  // off
    const uint64_t t3 = pc.clock();
    const std::vector<std::pair<uint64_t, bool>> expected = {
        {t1, true}, {t2, false}, {t2 + 21, true}, {t3, false}};
    EXPECT_EQ(levels.list, expected);
    EXPECT_GT(t0, 0u);
}

// ---- The trace -----------------------------------------------------------------------

TEST_F(PcTest, TraceLines)
{
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    pc.set_trace(file);
    pc.port_out(port::PIT_CONTROL, 0x36);  // clock 2
    pc.get_vector(TIMER_VECTOR);                // clock 4
    sim::RtcReading r{};
    pc.read_rtc(&r);                           // clock 6
    pc.advance(65536);                         // BIOS tick at 65536 + 2 would have been: channel 0 stopped
    pc.port_out(port::PIT_CHANNEL0, 0x00);
    pc.port_out(port::PIT_CHANNEL0, 0x01);  // 256 clocks, first edge 257 after
    const uint64_t written = pc.clock();
    pc.idle();
    pc.set_trace(nullptr);

    std::rewind(file);
    std::string text;
    char line[128];
    while (std::fgets(line, sizeof line, file) != nullptr)
        text += line;
    std::fclose(file);
    const std::string irq = std::to_string(written + 257 + sim::INTERRUPT_CLOCKS);
    EXPECT_EQ(text, "2 out 0043 36\n"
                    "4 int 21 35\n"
                    "6 int 1a 02\n" +
                        std::to_string(written - 2) + " out 0040 00\n" + std::to_string(written) +
                        " out 0040 01\n" + irq + " irq 0\n");
}

}  // namespace
