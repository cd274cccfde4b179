// KLANGOR.COM itself on the emulated processor: it must do what the host
// build of the same sources does, port write for port write and DOS call
// for DOS call, and the emulated PC's own checks must catch a program at
// fault.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <iterator>

#include "io/exit_codes.h"
#include "machine/pc_services.h"
#include "host/program_map.h"
#include "tests/com_fixture.h"
#include "tests/machine_fixture.h"

namespace {

const std::filesystem::path& work_dir()
{
    static const std::filesystem::path dir = test_temp_dir("com");
    return dir;
}

// A file of `bytes` pseudo-random samples, made once per size.
std::string samples_file(size_t bytes)
{
    const std::filesystem::path path = work_dir() / ("samples-" + std::to_string(bytes) + ".raw");
    if (!std::filesystem::exists(path) || std::filesystem::file_size(path) != bytes) {
        std::vector<char> data(bytes);
        uint32_t x = static_cast<uint32_t>(bytes) + 1;
        for (char& b : data) {
            x = x * 1103515245u + 12345u;
            b = static_cast<char>(x >> 24);
        }
        std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    return path.string();
}

std::string fixture(const std::string& name)
{
    return std::string(KLANGOR_FIXTURE_DIR) + "/" + name;
}

}  // namespace

ProgramRun run_host_build(const std::vector<std::string>& args, const sim::PcConfig& config)
{
    ProgramRun run;
    sim::Pc pc(config);
    pc.record_events(true);
    host_machine_attach(&pc);
    std::vector<std::string> copies = {"KLANGOR"};
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The host start-up, as KLANGOR.COM's own: its Ctrl-C handler first.
    run.code = host_program_start(static_cast<int>(copies.size()), argv.data());
    host_machine_attach(nullptr);
    run.output = pc.dos().console();
    run.events = comparable_events(pc);
    run.resources = resource_names(pc);
    run.dos_reentries = pc.dos_reentries();
    return run;
}

namespace {

class ComTest : public MachineTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(std::filesystem::exists(klangor_com_path()))
            << klangor_com_path() << " is missing: the host build makes it with the DOS toolchain";
    }
};

// ---- The binary against the host build -------------------------------------------

constexpr const char* GOOD = "<good>";   // a 3000-sample file
constexpr const char* MISSING = "<missing>";
constexpr const char* FOLDER = "<folder>";

struct SameCase {
    const char* name;
    std::vector<std::string> args;  // GOOD, MISSING, FOLDER or "<N>" (a file of N samples) stand for paths
    sim::PcConfig pc = sim::PcConfig();
};

sim::PcConfig with(void (*change)(sim::PcConfig&))
{
    sim::PcConfig c;
    change(c);
    return c;
}

std::vector<SameCase> same_cases()
{
    return {
        // The command line.
        {"NoArguments", {}},
        {"OneArgument", {"8000"}},
        {"ThreeArguments", {"8000", GOOD, "extra"}},
        {"BelowLowestRate", {"4678", GOOD}},
        {"AboveHighestRate", {"22051", GOOD}},
        {"Unit", {"8000Hz", GOOD}},
        {"Wraps16To8000", {"73536", GOOD}},
        {"LeadingZeros", {"0008000", GOOD}},
        {"MissingFile", {"8000", MISSING}},
        {"Folder", {"8000", FOLDER}},
        // Rates at the edges of the conditioning bands.
        {"Rate4679", {"4679", GOOD}},
        {"Rate9394", {"9394", GOOD}},
        {"Rate9395", {"9395", GOOD}},
        {"Rate13546", {"13546", GOOD}},
        {"Rate13547", {"13547", GOOD}},
        {"Rate22050", {"22050", GOOD}},
        // File sizes around the read (32767) and block (262144) sizes.
        {"Empty", {"22050", "<0>"}},
        {"OneSample", {"22050", "<1>"}},
        {"OneRead", {"22050", "<32767>"}},
        {"OneReadAndOne", {"22050", "<32768>"}},
        {"OneBlock", {"22050", "<262144>"}},
        {"OneBlockAndOne", {"22050", "<262145>"}},
        // Faults.
        {"NoMemory", {"8000", GOOD}, with([](sim::PcConfig& c) { c.free_bytes = 255 * 1024; })},
        {"ReadErrorFirstRead", {"22050", "<300000>"}, with([](sim::PcConfig& c) { c.read_error_at = 0; })},
        {"ReadErrorSecondRead", {"22050", "<300000>"}, with([](sim::PcConfig& c) { c.read_error_at = 32767; })},
        {"ReadErrorSecondBlock", {"22050", "<300000>"}, with([](sim::PcConfig& c) { c.read_error_at = 262144; })},
        {"OtherModel", {"8000", GOOD}, with([](sim::PcConfig& c) { c.model_byte = 0xFE; })},
        {"ClockStopped", {"8000", GOOD}, with([](sim::PcConfig& c) { c.rtc_stopped = true; })},
        {"ClockBeforeMidnight", {"8000", GOOD}, with([](sim::PcConfig& c) { c.rtc_start_seconds = 86398; })},
        {"DiskErrorAbort", {"22050", "<300000>"},
         with([](sim::PcConfig& c) { c.read_error_at = 262144, c.read_error_answer = CRITICAL_ABORT; })},
        {"DiskErrorRetry", {"22050", "<300000>"},
         with([](sim::PcConfig& c) { c.read_error_at = 32767, c.read_error_answer = CRITICAL_RETRY; })},
        {"Floppy", {"22050", "<300000>"}, with([](sim::PcConfig& c) { c.floppy = true; })},
        {"FloppyMotorBitsElsewhere", {"22050", "<300000>"},
         with([](sim::PcConfig& c) { c.floppy = c.motor_bits_elsewhere = true; })},
    };
}

class SameAsHostBuild : public ComTest, public testing::WithParamInterface<SameCase> {};

TEST_P(SameAsHostBuild, OutputExitCodePortWritesAndServiceCalls)
{
    std::vector<std::string> args;
    for (const std::string& a : GetParam().args) {
        if (a == GOOD)
            args.push_back(samples_file(3000));
        else if (a == MISSING)
            args.push_back((work_dir() / "missing.raw").string());
        else if (a == FOLDER)
            args.push_back(work_dir().string());
        else if (a.size() > 2 && a.front() == '<')
            args.push_back(samples_file(std::stoul(a.substr(1))));
        else
            args.push_back(a);
    }
    const ProgramRun host = run_host_build(args, GetParam().pc);
    // On the default processor, and on the slowest KLANGOR.COM is for.
    sim::CpuConfig i8088;
    i8088.model = sim::CpuModel::i8088;
    for (const sim::CpuConfig& cpu : {sim::CpuConfig(), i8088}) {
        SCOPED_TRACE(sim::cpu_model_name(cpu.model));
        const ProgramRun com = run_com(args, GetParam().pc, cpu);
        EXPECT_EQ(com.error, "");
        EXPECT_EQ(com.code, host.code);
        EXPECT_EQ(com.output, host.output);
        EXPECT_EQ(com.resources, host.resources);
        ASSERT_EQ(com.events.size(), host.events.size());
        for (size_t i = 0; i < host.events.size(); ++i)
            ASSERT_EQ(com.events[i], host.events[i]) << "event " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SameAsHostBuild, testing::ValuesIn(same_cases()),
                         [](const testing::TestParamInfo<SameCase>& info) { return std::string(info.param.name); });

// The binary writes CR LF line ends, as DOS programs do.
TEST_F(ComTest, LineEndsAreCrLf)
{
    sim::Pc pc;
    run_com_program(pc, klangor_com_path(), sim::CpuConfig(), {"8000", samples_file(10)});
    EXPECT_EQ(pc.dos().console(), "offset: -26\r\n");
}

// DOS's time and date after a play of two blocks, on a PC, an XT and an
// AT, at noon and across midnight: the BIOS tick count within one tick of
// where the BIOS would have counted it, DOS's date the battery clock's,
// and neither DOS's time and date set nor (so) the battery clock written.
TEST_F(ComTest, TimeAndDateRightAfterPlaying)
{
    for (const uint8_t model : {0xFF, 0xFE, 0xFC}) {
        for (const uint32_t start : {12u * 3600, 86400u - 10}) {
            SCOPED_TRACE("model " + std::to_string(model) + ", started at second " + std::to_string(start));
            sim::PcConfig config;
            config.model_byte = model;
            config.rtc_start_seconds = start;
            sim::Pc pc(config);
            const uint32_t ticks_before = pc.bios_ticks();
            const CheckedRun run = run_com_program(pc, klangor_com_path(), sim::CpuConfig(), {"22050", samples_file(300000)});
            ASSERT_EQ(run.error, "");
            ASSERT_EQ(run.exit_code, 0);
            const double true_ticks =
                std::fmod(ticks_before + double(pc.clock()) / BIOS_TICK_PERIOD_CLOCKS, sim::TICKS_PER_DAY);
            EXPECT_NEAR(pc.bios_ticks(), true_ticks, 1.0);
            EXPECT_EQ(pc.dos_date(), pc.rtc_date());
            EXPECT_EQ(sim::days_from_date(pc.rtc_date()) - sim::days_from_date(config.rtc_start_date), start > 43200 ? 1 : 0);
            EXPECT_TRUE(pc.dos().set_time_calls().empty());
            EXPECT_TRUE(pc.dos().set_date_calls().empty());
        }
    }
}

// A sound read from a floppy: every block starts with the motor the read
// ran switched off, as the BIOS would have 2 s later had its tick not stood
// still, whether the BIOS keeps the motor bits in its data area or (SeaBIOS)
// only the countdown.
TEST_F(ComTest, FloppyMotorOffWhileABlockPlays)
{
    for (const bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "motor bits elsewhere" : "motor bits at 0040:003F");
        sim::PcConfig config;
        config.floppy = true;
        config.motor_bits_elsewhere = elsewhere;
        const ProgramRun run = run_com({"22050", samples_file(300000)}, config);
        ASSERT_EQ(run.code, 0);
        int blocks = 0;  // counts the timer taken and given back
        std::string dor = "motor on";
        for (const std::string& e : run.events) {
            if (e.rfind("out 3f2 ", 0) == 0)
                dor = e;
            if (e == "out 43 36") {
                ++blocks;
                EXPECT_EQ(dor, "out 3f2 0c") << "block " << blocks;
            }
        }
        EXPECT_EQ(blocks, 4);  // two blocks: the timer taken and given back
    }
}

// The tick's figures come out of a whole run, and the usual path is the
// one every sample takes but one in a page of 256 and the tail's.
TEST_F(ComTest, TickFigures)
{
    const ProgramRun run = run_com({"22050", samples_file(5000)});
    ASSERT_EQ(run.code, 0);
    EXPECT_EQ(run.stats.ticks, 5000u);
    const sim::TickPath* usual = run.stats.usual_path();
    ASSERT_NE(usual, nullptr);
    EXPECT_GE(usual->count, 5000u - 5000u / 256 - 16u);
    EXPECT_GT(usual->clocks_on(sim::CpuModel::i386dx), sim::interrupt_accept_clocks().clocks[model_index(sim::CpuModel::i386dx)]);
    EXPECT_GE(usual->clocks_on(sim::CpuModel::i386sx), usual->clocks_on(sim::CpuModel::i386dx));
    EXPECT_GT(run.stats.max_instructions(), run.stats.usual_instructions());
    EXPECT_GT(run.stats.stack_bytes_max, 6u);
}

// The usual tick must stay within what a 386 can afford at 54 timer clocks
// a sample (the benchmark prints the figures; this only guards the limits).
TEST_F(ComTest, UsualTickWithinBudget)
{
    constexpr uint32_t MAX_INSTRUCTIONS = 20;
    constexpr uint32_t MAX_CLOCKS_386DX = 150;
    const ProgramRun run = run_com({"22050", samples_file(5000)});
    ASSERT_EQ(run.code, 0);
    const sim::TickPath* usual = run.stats.usual_path();
    ASSERT_NE(usual, nullptr);
    EXPECT_LE(run.stats.usual_instructions(), MAX_INSTRUCTIONS);
    EXPECT_LE(usual->clocks_on(sim::CpuModel::i386dx), MAX_CLOCKS_386DX);
}

// Time jumps over the foreground's wait for the timer only when the link map
// shows where that wait is; without the map every turn of the loop runs.
// Either way the program does the same.
TEST_F(ComTest, WaitingWithoutTheMapDoesTheSame)
{
    const std::filesystem::path alone = work_dir() / "no-map";
    std::filesystem::create_directories(alone);
    const std::filesystem::path com = alone / "KLANGOR.COM";
    std::filesystem::copy_file(klangor_com_path(), com, std::filesystem::copy_options::overwrite_existing);
    const std::vector<std::string> args = {"22050", samples_file(4000)};
    const ProgramRun mapped = run_com(args);
    const ProgramRun unmapped = run_com(args, sim::PcConfig(), sim::CpuConfig(), com.string());
    EXPECT_EQ(unmapped.code, 0);
    EXPECT_EQ(unmapped.events, mapped.events);
    // The loop's own turns are what the map saves.
    EXPECT_GT(unmapped.stats.instructions, mapped.stats.instructions + 100000);
}

// ---- The checks, on small programs at fault --------------------------------------

struct FaultCase {
    const char* fixture;  // tests/fixtures/guest_tick.asm assembled with this fault
    const char* message;  // how the run's one line begins; "" for none
};

class GuestChecks : public ComTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(GuestChecks, CatchTheFault)
{
    const std::string path = std::string(KLANGOR_FIXTURE_DIR) + "/" + GetParam().fixture + ".COM";
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    const ProgramRun run = run_com({}, sim::PcConfig(), sim::CpuConfig(), path);
    if (*GetParam().message == '\0') {
        EXPECT_EQ(run.error, "");
        EXPECT_EQ(run.code, 0);
        EXPECT_GE(run.stats.ticks, 4u);
    } else {
        EXPECT_EQ(run.error.rfind(GetParam().message, 0), 0u) << run.error;
        EXPECT_EQ(run.code, EXIT_CHECK_FAILED);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, GuestChecks,
    testing::Values(FaultCase{"CLEAN", ""},
                    FaultCase{"CLOBBER_EBX", "the IRQ 0 handler changed EBX of the code it interrupted"},
                    FaultCase{"CLOBBER_DS", "the IRQ 0 handler changed DS of the code it interrupted"},
                    FaultCase{"CLOBBER_FLAGS", "the IRQ 0 handler changed EFLAGS of the code it interrupted"},
                    FaultCase{"REENTER_DOS", "DOS was called from an interrupt handler while the interrupted code"},
                    FaultCase{"NO_EOI", "IRQ 0 has been in service for a second"},
                    FaultCase{"LEAVE_VECTOR", "end-of-run check: vector 8 not restored"},
                    FaultCase{"LEAVE_TIMER", "end-of-run check: channel 0 not back at 65536 (mode 3, count 200)"},
                    FaultCase{"BAD_TIMER_MODE", "simulated PC at clock "}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.fixture); });

// A handler's stack use, its own stack counted apart: the interrupted
// stack's 10 bytes (the frame, AX, the SS it pops) and the 6 its own shows
// after the first sample there (tests/fixtures/guest_tick.asm, OWN_STACK).
// SS comes from a POP SS, which the disassembler lists as writing nothing:
// a stack sample that missed it would take the handler's stack, 256 bytes
// below, for the interrupted one.
TEST_F(ComTest, StackOfItsOwnCountedApart)
{
    const ProgramRun run = run_com({}, sim::PcConfig(), sim::CpuConfig(), fixture("OWN_STACK.COM"));
    ASSERT_EQ(run.code, 0) << run.error;
    EXPECT_GE(run.stats.ticks, 4u);
    EXPECT_EQ(run.stats.stack_bytes_max, 16u);
}

// Stack use followed through pushes of words, a segment register's among
// them, and a near call (tests/fixtures/guest_tick.asm, STACK_WORDS): SP is
// worked out from the pushes and pops between reads, so a push left out or
// a call taken for a push shows as a shallower stack.
TEST_F(ComTest, StackFollowedThroughPushesAndCalls)
{
    const ProgramRun run = run_com({}, sim::PcConfig(), sim::CpuConfig(), fixture("STACK_WORDS.COM"));
    ASSERT_EQ(run.code, 0) << run.error;
    EXPECT_GE(run.stats.ticks, 4u);
    EXPECT_EQ(run.stats.stack_bytes_max, 16u);
}

// The simulated PC's own fault ends the run the way the processor's checks
// do: one line saying what, exit code 70.
TEST_F(ComTest, PcFaultIsOneLine)
{
    const ProgramRun run = run_com({}, sim::PcConfig(), sim::CpuConfig(), fixture("BAD_TIMER_MODE.COM"));
    EXPECT_EQ(run.code, EXIT_CHECK_FAILED);
    EXPECT_NE(run.error.find(": 8254 control word B6h asks for a mode the timer model does not have"),
              std::string::npos)
        << run.error;
}

// ---- Programs that would never end --------------------------------------------------

struct EndlessCase {
    const char* name;
    std::vector<uint8_t> code;  // the .COM program
    const char* message;        // how the run's one line begins ("" for a clean end)
    const char* contains;       // and what it says further on
};

const EndlessCase kEndless[] = {
    // jmp $: stopped at the limit in virtual time (it ran for ever before).
    {"JumpToItself", {0xEB, 0xFE}, "simulated PC at clock 119318: ",
     "the run reached its limit of 0.100 s of virtual time, and was stopped there"},
    // cli; hlt: named, with its place (it was "no reason it gave").
    {"HaltWithInterruptsOff", {0xFA, 0xF4}, "HLT at 0800:0101: ", "(interrupts disabled): it would wait for ever"},
    // sti; hlt; mov ax,4C00h; int 21h: waits for IRQ 0, then goes on.
    {"HaltThenExit", {0xFB, 0xF4, 0xB8, 0x00, 0x4C, 0xCD, 0x21}, "", ""},
    // sti; hlt; jmp short -3: waits tick after tick until the limit.
    {"HaltForEver", {0xFB, 0xF4, 0xEB, 0xFD}, "simulated PC at clock 119318: ", "limit of 0.100 s"},
    // mov al,0B6h; out 43h,al: channel 2 as a square wave, the usual beep,
    // refused saying what.
    {"SquareWaveBeep", {0xB0, 0xB6, 0xE6, 0x43, 0xB8, 0x00, 0x4C, 0xCD, 0x21}, "simulated PC at clock ",
     "control word B6h asks for a mode the timer model does not have: channel 2 in mode 3 (square wave); the "
     "model runs channel 2 in mode 0 only"},
    // call far ax: Unicorn's translator aborted the whole process on it;
    // each run (twice here, in one process) now ends with a message.
    {"FarCallThroughRegister", {0x90, 0xFF, 0xD8}, "the processor emulator could not translate the code near 0800:0100",
     "an instruction it cannot run, such as a far CALL or JMP through a register"},
    // test word [bp+si], 0A0Ah by F7 /1, which the core does not decode:
    // stopped there (the 8088's queue was charged its bogus size in bytes,
    // billions of clocks, and the run ended at the limit instead).
    {"UndecodableInstruction", {0xF7, 0x0A, 0x0A, 0x0A}, "invalid instruction at 0800:0100", ""},
};

class EndlessProgram : public ComTest, public testing::WithParamInterface<EndlessCase> {};

TEST_P(EndlessProgram, EndsWithOneLine)
{
    const EndlessCase& c = GetParam();
    const std::string path = temp_file("PROGRAM.COM", c.code);
    sim::PcConfig config;
    config.time_limit = PIT_CLOCK_HZ / 10;
    for (sim::CpuModel model : {sim::CpuModel::i8088, sim::CpuModel::i386dx}) {
        sim::Pc pc(config);
        sim::CpuConfig cpu;
        cpu.model = model;
        const CheckedRun run = run_com_program(pc, path, cpu, {});
        if (*c.message == '\0') {
            EXPECT_EQ(run.error, "");
            EXPECT_EQ(run.exit_code, 0);
            // It waited for the first timer edge.
            EXPECT_GE(pc.clock(), 65536u);
            EXPECT_LT(pc.clock(), config.time_limit);
        } else {
            EXPECT_EQ(run.exit_code, EXIT_CHECK_FAILED);
            EXPECT_EQ(run.error.rfind(c.message, 0), 0u) << run.error;
            EXPECT_NE(run.error.find(c.contains), std::string::npos) << run.error;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, EndlessProgram, testing::ValuesIn(kEndless),
                         [](const testing::TestParamInfo<EndlessCase>& info) { return std::string(info.param.name); });

// ---- Processors of every generation ------------------------------------------------

sim::CpuConfig processor(sim::CpuModel model)
{
    sim::CpuConfig c;
    c.model = model;
    return c;
}

struct GuardCase {
    const char* fixture;
    sim::CpuModel model;
    const char* instruction;  // the instruction that stops the run; "" when it runs
    const char* message_end;
};

class InstructionSetGuard : public ComTest, public testing::WithParamInterface<GuardCase> {};

// An instruction the chosen processor does not have stops the run there,
// with one line naming it and its CS:IP; on a processor that has it the
// same program runs.
TEST_P(InstructionSetGuard, StopsAtWhatTheProcessorLacks)
{
    const GuardCase& c = GetParam();
    const ProgramRun run = run_com({}, sim::PcConfig(), processor(c.model), fixture(c.fixture));
    if (*c.instruction == '\0') {
        EXPECT_EQ(run.error, "");
        EXPECT_EQ(run.code, 0);
        EXPECT_GE(run.stats.ticks, 4u);
        return;
    }
    EXPECT_EQ(run.code, EXIT_CHECK_FAILED);
    EXPECT_EQ(run.error.rfind(std::string(c.instruction) + " at 0800:0", 0), 0u) << run.error;
    EXPECT_EQ(run.error.substr(run.error.size() - std::strlen(c.message_end)), c.message_end) << run.error;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, InstructionSetGuard,
    testing::Values(
        GuardCase{"WAIT8086.COM", sim::CpuModel::i8088, "", ""},
        GuardCase{"WAIT80186.COM", sim::CpuModel::i8088, "push 0x1234",
                  ": an instruction of the 80186 and later, which the 8088 does not have"},
        GuardCase{"WAIT80186.COM", sim::CpuModel::i8086, "push 0x1234",
                  ": an instruction of the 80186 and later, which the 8086 does not have"},
        GuardCase{"WAIT80186.COM", sim::CpuModel::i80186, "", ""},
        GuardCase{"CLEAN.COM", sim::CpuModel::i80286, "mov ebx, 0x12345678",
                  ": an instruction of the 386 and later, which the 80286 does not have"},
        GuardCase{"CLEAN.COM", sim::CpuModel::i386sx, "", ""}),
    [](const testing::TestParamInfo<GuardCase>& info) {
        std::string name = info.param.fixture;
        name = name.substr(0, name.find('.')) + "_on_" + sim::cpu_model_name(info.param.model);
        return name;
    });

// The processor's FLAGS bits 12 to 15, by which programs tell the
// generations apart, read as each model has them.
TEST_F(ComTest, FlagsTellTheGenerationsApart)
{
    const std::pair<sim::CpuModel, int> cases[] = {
        {sim::CpuModel::i8088, 0},  {sim::CpuModel::i8086, 0},  {sim::CpuModel::i80186, 0},
        {sim::CpuModel::i80286, 2}, {sim::CpuModel::i386sx, 3}, {sim::CpuModel::i486, 3},
    };
    for (const auto& [model, code] : cases) {
        const ProgramRun run = run_com({}, sim::PcConfig(), processor(model), fixture("FLAGS.COM"));
        EXPECT_EQ(run.error, "") << sim::cpu_model_name(model);
        EXPECT_EQ(run.code, code) << sim::cpu_model_name(model);
    }
}

// ---- The program's map and its code -----------------------------------------------

std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every instruction of the program's code section (as its NASM map's
// section table gives it) that `set` does not have, as "instruction at
// offset"; bytes that do not disassemble count too.
std::vector<std::string> code_beyond(const std::string& com_path, sim::InstructionSet set)
{
    std::vector<std::string> found;
    ProgramMap map;
    const std::string image = file_text(com_path);
    if (!parse_nasm_map(file_text(map_path_for(com_path)), &map) || map.section(".text") == nullptr) {
        found.push_back("no NASM map with a .text section beside " + com_path);
        return found;
    }
    const MapSection& text = *map.section(".text");
    const size_t begin = text.start - map.origin;
    if (begin + text.length > image.size()) {
        found.push_back(".text lies beyond the end of " + com_path);
        return found;
    }
    csh handle = 0;
    cs_open(CS_ARCH_X86, CS_MODE_16, &handle);
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
    cs_insn* insn = cs_malloc(handle);
    const uint8_t* code = reinterpret_cast<const uint8_t*>(image.data()) + begin;
    size_t size = text.length;
    uint64_t address = text.start;
    char where[16];
    while (size > 0) {
        std::snprintf(where, sizeof where, "%04X", static_cast<unsigned>(address));
        if (!cs_disasm_iter(handle, &code, &size, &address, insn)) {
            found.push_back(std::string("undecodable byte at ") + where);
            ++code;
            --size;
            ++address;
            continue;
        }
        if (sim::instruction_clocks(*insn).needs > set)
            found.push_back(std::string(insn->mnemonic) + " " + insn->op_str + " at " + where);
    }
    cs_free(insn, 1);
    cs_close(&handle);
    return found;
}

TEST(ProgramMapTest, NasmMapGivesSectionsAndTheWait)
{
    ProgramMap map;
    ASSERT_TRUE(parse_nasm_map(file_text(fixture("WAIT8086.map")), &map));
    EXPECT_EQ(map.origin, 0x100u);
    const MapSection* text = map.section(".text");
    const MapSection* data = map.section(".data");
    ASSERT_NE(text, nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(text->start, 0x100u);
    EXPECT_GE(data->start, text->start + text->length);
    uint32_t begin = 0, end = 0;
    ASSERT_TRUE(map.wait_range(&begin, &end));
    EXPECT_EQ(begin, map.symbols.at("sv_wait"));
    EXPECT_EQ(end - begin, 8u);  // cmp byte [ticks], 20 / jb / ret
    EXPECT_LE(end, text->start + text->length);
    // A link map is not NASM's.
    ProgramMap other;
    EXPECT_FALSE(parse_nasm_map("     VMA      LMA     Size Align Out     In      Symbol\n", &other));
}

// The foreground's wait from the NASM map runs at the timer's pace: the
// same program without its map makes the same port writes and calls with
// many more turns of the loop.
TEST_F(ComTest, WaitFromTheNasmMapChangesNothingButTheTurns)
{
    const std::filesystem::path alone = work_dir() / "no-map";
    std::filesystem::create_directories(alone);
    const std::filesystem::path com = alone / "WAIT8086.COM";
    std::filesystem::copy_file(fixture("WAIT8086.COM"), com, std::filesystem::copy_options::overwrite_existing);
    const ProgramRun mapped = run_com({}, sim::PcConfig(), processor(sim::CpuModel::i8088), fixture("WAIT8086.COM"));
    const ProgramRun unmapped = run_com({}, sim::PcConfig(), processor(sim::CpuModel::i8088), com.string());
    EXPECT_EQ(mapped.code, 0);
    EXPECT_EQ(unmapped.code, 0);
    EXPECT_EQ(unmapped.events, mapped.events);
    EXPECT_GT(unmapped.stats.instructions, mapped.stats.instructions + 100);
}

// The check of a whole code section finds the one instruction an 8088
// lacks, and none where there is none.
TEST(CodeSectionTest, FindsWhatThe8088Lacks)
{
    EXPECT_EQ(code_beyond(fixture("WAIT8086.COM"), sim::InstructionSet::i8086), std::vector<std::string>{});
    const std::vector<std::string> found = code_beyond(fixture("WAIT80186.COM"), sim::InstructionSet::i8086);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].rfind("push 0x1234 at 01", 0), 0u) << found[0];
    EXPECT_EQ(code_beyond(fixture("WAIT80186.COM"), sim::InstructionSet::i80186), std::vector<std::string>{});
}

// KLANGOR.COM runs on the 8088: no instruction of its code section is
// beyond the 8086/8088's.
TEST_F(ComTest, KlangorComHasOnly8086Instructions)
{
    EXPECT_EQ(code_beyond(klangor_com_path(), sim::InstructionSet::i8086), std::vector<std::string>{});
}

// A command line DOS could not pass is refused, not changed.
TEST_F(ComTest, ArgumentsDosCannotPassAreRefused)
{
    sim::Pc pc;
    const CheckedRun run = run_com_program(pc, klangor_com_path(), sim::CpuConfig(), {"", samples_file(10)});
    EXPECT_FALSE(run.loaded);
    EXPECT_EQ(run.error, "argument 1 is empty, which a DOS command line cannot pass");
}

}  // namespace
