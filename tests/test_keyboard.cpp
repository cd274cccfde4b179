// The keyboard on the simulated PC: keys typed at a clock, IRQ 1 behind
// IRQ 0, the BIOS handler's buffer, Ctrl-C and Ctrl-Break as the BIOS and
// DOS answer them, in the host build's seam and on the emulated processor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/exit_codes.h"
#include "sim/keyboard.h"
#include "sim/pc.h"
#include "tests/com_fixture.h"

namespace {

using sim::Key;
using sim::Pc;

Key key(const char* text)
{
    Key k;
    EXPECT_TRUE(sim::parse_key(text, &k)) << text;
    return k;
}

// Long enough for every byte of a key, at a millisecond each.
constexpr uint64_t KEY_DONE = 5 * sim::KEY_BYTE_CLOCKS;

// ---- Keys and the BIOS's words -------------------------------------------------

struct WordCase {
    const char* key;
    uint16_t word;  // what the BIOS puts in its buffer
};

TEST(KeyboardTest, TypedKeysReachTheBiosBufferAsItsWords)
{
    const WordCase cases[] = {
        {"a", 0x1E61},     {"A", 0x1E41},      {"?", 0x353F},         {"1", 0x0231},
        {"enter", 0x1C0D}, {"esc", 0x011B},    {"comma", 0x332C},     {"space", 0x3920},
        {"ctrl-c", 0x2E03}, {"ctrl-z", 0x2C1A}, {"ctrl-break", 0x0000},
    };
    for (const WordCase& c : cases) {
        Pc pc;
        pc.type_key(1000, key(c.key));
        pc.advance(1000 + KEY_DONE);
        EXPECT_EQ(pc.keyboard_buffer(), std::vector<uint16_t>{c.word}) << c.key;
        ASSERT_EQ(pc.buffered_keys().size(), 1u) << c.key;
        EXPECT_EQ(pc.buffered_keys()[0].typed_at, 1000u);
        // The word is in the buffer with the key's make code: at once for
        // a plain key, a byte later behind Ctrl or Shift.
        EXPECT_LE(pc.buffered_keys()[0].clock - 1000, sim::KEY_BYTE_CLOCKS + 20) << c.key;
        EXPECT_FALSE(pc.pic().in_service(1));
        // Ctrl and Shift are up again afterwards.
        EXPECT_EQ(pc.memory().read8(bda_linear(BDA_KEYBOARD_FLAGS)), 0) << c.key;
    }
}

TEST(KeyboardTest, KeyNamesOnlyAsWritten)
{
    Key k;
    for (const char* bad : {"", "ab", "ctrl-", "ctrl-1", "ctrl-C", "Enter", "\x01", "f1"})
        EXPECT_FALSE(sim::parse_key(bad, &k)) << bad;
}

// Sixteen words of ring hold fifteen keys; the BIOS drops the rest.
TEST(KeyboardTest, FullBufferDropsTheKey)
{
    Pc pc;
    for (int i = 0; i < 17; ++i)
        pc.type_key(0, key("x"));
    pc.advance(17 * KEY_DONE);
    EXPECT_EQ(pc.keyboard_buffer(), std::vector<uint16_t>(15, 0x2D78));
    EXPECT_EQ(pc.irq1_taken(), 17u * 2);
}

// ---- IRQ 1 behind IRQ 0 -----------------------------------------------------------

Pc* current = nullptr;
std::vector<uint8_t> guest_reads;

void timer_without_eoi() {}

void own_keyboard_handler()
{
    guest_reads.push_back(current->port_in(port::KEYBOARD_DATA));
    current->port_out(port::PIC_COMMAND, PIC_EOI);
}

// While IRQ 0 is in service no key gets in; its end of interrupt lets the
// waiting IRQ 1 through at once. A program's own handler on vector 9 is
// entered instead of the BIOS's and reads the scan code from port 60h.
TEST(KeyboardTest, Irq1WaitsWhileIrq0IsInService)
{
    Pc pc;
    current = &pc;
    pc.set_vector(TIMER_VECTOR, pc.interrupt_entry(timer_without_eoi));
    pc.advance(70000);
    ASSERT_TRUE(pc.pic().in_service(0));
    pc.type_key(pc.clock(), key("a"));
    pc.advance(KEY_DONE);
    EXPECT_EQ(pc.irq1_taken(), 0u);
    EXPECT_TRUE(pc.keyboard_buffer().empty());

    pc.set_vector(KEYBOARD_VECTOR, pc.interrupt_entry(own_keyboard_handler));
    pc.port_out(port::PIC_COMMAND, PIC_EOI);
    pc.advance(1);  // the next point where an interrupt can be taken
    // The make code, then the break code the controller held back until
    // the first was read.
    EXPECT_EQ(guest_reads, (std::vector<uint8_t>{0x1E, 0x9E}));
    EXPECT_TRUE(pc.keyboard_buffer().empty());
    current = nullptr;
}

// ---- Ctrl-C and Ctrl-Break ------------------------------------------------------------

int breaks = 0;
void count_break()
{
    ++breaks;
}

struct BreakCase {
    const char* name;
    const char* key;
    bool break_off;
    uint8_t first_call;   // a DOS call after the key
    bool first_sees_it;   // INT 23h at that call
};

// A Ctrl-C reaches DOS through the buffer's 03h, a Ctrl-Break through the
// BIOS's INT 1Bh and DOS's handler there. DOS looks at every call with
// BREAK=ON, only at console calls with BREAK=OFF, and takes the Ctrl-C
// once; a plain key in front hides a Ctrl-C from it.
TEST(KeyboardTest, CtrlCAndCtrlBreakReachDos)
{
    const BreakCase cases[] = {
        {"CtrlCBreakOn", "ctrl-c", false, DOS_GET_VECTOR, true},
        {"CtrlCBreakOff", "ctrl-c", true, DOS_GET_VECTOR, false},
        {"CtrlBreakBreakOn", "ctrl-break", false, DOS_GET_VECTOR, true},
        {"CtrlBreakBreakOff", "ctrl-break", true, DOS_GET_VECTOR, false},
        {"PlainKeyFirst", "a,ctrl-c", false, DOS_GET_VECTOR, false},
    };
    for (const BreakCase& c : cases) {
        sim::PcConfig config;
        config.break_off = c.break_off;
        Pc pc(config);
        pc.record_events(true);
        breaks = 0;
        pc.set_vector(INT_CTRL_C, pc.interrupt_entry(count_break));
        const std::string keys = c.key;
        const size_t comma = keys.find(',');
        if (comma != std::string::npos) {
            pc.type_key(100, key(keys.substr(0, comma).c_str()));
            pc.type_key(100, key(keys.substr(comma + 1).c_str()));
        } else {
            pc.type_key(100, key(c.key));
        }
        pc.advance(100 + 2 * KEY_DONE);
        pc.get_vector(TIMER_VECTOR);
        EXPECT_EQ(breaks, c.first_sees_it ? 1 : 0) << c.name;
        // A console call always looks (unless a plain key hides it).
        pc.console_write("x", 1);
        const bool hidden = comma != std::string::npos;
        EXPECT_EQ(breaks, hidden ? 0 : 1) << c.name;
        pc.console_write("x", 1);
        EXPECT_EQ(breaks, hidden ? 0 : 1) << c.name << ": taken once";
        if (std::string(c.key) == "ctrl-break") {
            EXPECT_EQ(pc.memory().read8(bda_linear(BDA_BREAK_FLAG)), BREAK_FLAG_PRESSED);
            EXPECT_EQ(pc.keyboard_buffer(), std::vector<uint16_t>{0x0000}) << c.name;
            EXPECT_NE(std::find(pc.events().begin(), pc.events().end(),
                                sim::Event{pc.buffered_keys()[0].clock, sim::EventKind::int_call, 0x1B, 0}),
                      pc.events().end());
        } else if (!hidden) {
            EXPECT_TRUE(pc.keyboard_buffer().empty()) << c.name << ": DOS took the 03h";
        }
    }
}

// A program's own INT 1Bh handler gets the Ctrl-Break instead of DOS.
TEST(KeyboardTest, ProgramsCtrlBreakHandlerTakesItFromDos)
{
    Pc pc;
    breaks = 0;
    pc.set_vector(INT_CTRL_BREAK, pc.interrupt_entry(count_break));
    pc.type_key(0, key("ctrl-break"));
    pc.advance(KEY_DONE);
    EXPECT_EQ(breaks, 1);
    pc.set_vector(INT_CTRL_BREAK, sim::DOS_CTRL_BREAK_HANDLER);  // DOS sees nothing: no INT 23h, no end
    EXPECT_EQ(pc.keyboard_buffer(), std::vector<uint16_t>{0x0000});
}

// ---- On the emulated processor -----------------------------------------------------

struct ComKeyCase {
    const char* name;
    const char* fixture;
    const char* keys;  // typed 20000 clocks apart from clock 10000
    int code;          // the program's exit code; -1: ended by DOS
    std::vector<uint16_t> buffer;
};

// The guest waits with interrupts enabled: IRQ 1 comes in at an
// instruction boundary, the BIOS's handler or the guest's own runs, a
// Ctrl-Break goes to the guest's INT 1Bh or through DOS's to INT 23h.
TEST(KeyboardComTest, KeysComeInThroughTheGuestsVectors)
{
    const ComKeyCase cases[] = {
        {"BiosHandler", "KEYS", "a,b", 0, {0x1E61, 0x3062}},
        {"CtrlCEndsIt", "KEYS", "ctrl-c", -1, {}},
        {"CtrlBreakEndsIt", "KEYS", "ctrl-break", -1, {0x0000}},
        {"OwnBreakHandler", "KEYS_HOOK_1B", "ctrl-break", 1, {0x0000}},
        // Its own IRQ 1 handler reads the four bytes of a Ctrl key; the
        // BIOS buffer stays empty.
        {"OwnKeyboardHandler", "KEYS_HOOK_9", "ctrl-c", 4 * 2, {}},
    };
    for (const ComKeyCase& c : cases) {
        sim::PcConfig config;
        std::string keys = c.keys;
        uint64_t clock = 10000;
        for (size_t start = 0; start <= keys.size();) {
            const size_t comma = std::min(keys.find(',', start), keys.size());
            config.keys.push_back(sim::TypedKey{clock, key(keys.substr(start, comma - start).c_str())});
            clock += 20000;
            start = comma + 1;
        }
        config.model_byte = 0xFE;
        sim::Pc pc(config);
        sim::CpuConfig cpu;
        cpu.model = sim::CpuModel::i8088;
        const CheckedRun run = run_com_program(pc, std::string(KLANGOR_FIXTURE_DIR) + "/" + c.fixture + ".COM",
                                               cpu, {});
        if (c.code < 0) {
            EXPECT_EQ(run.error.rfind("end-of-run check: ended by DOS at a Ctrl-C", 0), 0u) << c.name << run.error;
        } else {
            EXPECT_EQ(run.error, "") << c.name;
            EXPECT_EQ(run.exit_code, c.code) << c.name;
        }
        EXPECT_EQ(pc.keyboard_buffer(), c.buffer) << c.name;
        if (!c.buffer.empty()) {
            ASSERT_FALSE(pc.buffered_keys().empty());
            EXPECT_LE(pc.buffered_keys()[0].clock - pc.buffered_keys()[0].typed_at, sim::KEY_BYTE_CLOCKS + 100)
                << c.name;
        }
    }
}

}  // namespace
