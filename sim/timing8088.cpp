#include "sim/timing8088.h"

namespace sim {

namespace {

constexpr uint8_t MOD_REGISTER = 3;

uint32_t modrm_mod(uint8_t m) { return m >> 6; }
uint32_t modrm_reg(uint8_t m) { return (m >> 3) & 7; }
uint32_t modrm_rm(uint8_t m) { return m & 7; }
bool direct_address(uint8_t m) { return modrm_mod(m) == 0 && modrm_rm(m) == 6; }

// The bytes after the ModRM byte that belong to its address.
uint32_t displacement_bytes(uint8_t m)
{
    if (direct_address(m))
        return 2;
    return modrm_mod(m) == 1 ? 1 : modrm_mod(m) == 2 ? 2 : 0;
}

struct Eu {
    Bus8088& bus;
    void work(uint32_t clocks) { eu_work(bus, clocks); }
    void take() { eu_take(bus); }
    // A byte of an operand: taken, then a clock to latch it.
    void byte() { take(), work(1); }
    void word() { take(), work(1), take(); }
    void read(EuRequest r, uint32_t bytes) { eu_read(bus, r, CycleKind::memory_read, bytes); }
    void write(EuRequest r, uint32_t bytes) { eu_write(bus, r, CycleKind::memory_write, bytes); }

    // The ModRM byte and the address it names: the EU adds the base and
    // index registers (2 or 3 clocks by the pair), then the displacement.
    // Returns true for a memory operand.
    bool modrm(uint8_t m)
    {
        take();
        if (modrm_mod(m) == MOD_REGISTER)
            return false;
        work(1);
        if (direct_address(m)) {
            work(1), word(), work(1);
            return true;
        }
        // [bx+si] and [bp+di] add two registers in 2 clocks, [bx+di] and
        // [bp+si] in 3; a single register costs nothing here.
        static constexpr uint8_t PAIR_CLOCKS[8] = {2, 3, 3, 2, 0, 0, 0, 0};
        work(PAIR_CLOCKS[modrm_rm(m)]);
        if (modrm_mod(m) == 1)
            work(3), byte();
        else if (modrm_mod(m) == 2)
            work(3), word();
        work(2);
        return true;
    }

    // The jump to a new instruction pointer once the bus has run down.
    void jump() { eu_jump(bus); }
    void load_ip() { eu_flush(bus); }
    void prefetch(bool on) { eu_set_prefetching(bus, on); }
};

// MUL's microcode loop: a shift a bit of the multiplier, and an add where
// the bit is set. Returns whether the high half came out nonzero.
bool multiply(Eu& eu, uint32_t a, uint32_t b, bool word)
{
    const uint32_t bits = word ? 16 : 8;
    const uint32_t mask = (1u << bits) - 1;
    const uint32_t top = 1u << (bits - 1);
    if (!word)
        eu.work(8);
    eu.work(3);
    uint32_t c = 0;
    a &= mask;
    b &= mask;
    bool carry = (a & 1) != 0;
    a >>= 1;
    for (uint32_t i = 0; i < bits; ++i) {
        eu.work(7);
        if (carry) {
            const uint32_t t = c + b;
            c = t & mask;
            eu.work(1);
            carry = t > mask;
        }
        const uint32_t r = (c >> 1) | (carry ? top : 0);
        carry = (c & 1) != 0;
        c = r;
        const uint32_t r2 = (a >> 1) | (carry ? top : 0);
        carry = (a & 1) != 0;
        a = r2;
    }
    return c != 0;
}

// DIV's and AAM's microcode loop: two shifts and a trial subtraction a bit.
// Returns false where the quotient does not fit (interrupt 0 follows).
bool divide(Eu& eu, uint32_t low, uint32_t high, uint32_t divisor, bool word, bool aam)
{
    const uint32_t bits = word ? 16 : 8;
    const uint32_t mask = (1u << bits) - 1;
    const uint32_t top = 1u << (bits - 1);
    if (!aam)
        eu.work(3);
    eu.work(8);
    if (high >= divisor)
        return false;
    if (!aam)
        eu.work(1);
    eu.work(2);
    bool carry = true;
    uint32_t l = low & mask;
    uint32_t h = high & mask;
    for (uint32_t b = 0; b < bits; ++b) {
        const uint32_t nl = ((l << 1) | (carry ? 1 : 0)) & mask;
        carry = (l & top) != 0;
        l = nl;
        const uint32_t nh = ((h << 1) | (carry ? 1 : 0)) & mask;
        carry = (h & top) != 0;
        h = nh;
        eu.work(8);
        if (carry) {
            carry = false;
            h = (h - divisor) & mask;
            if (b == bits - 1)
                eu.work(2);
        } else {
            carry = divisor > h;
            if (!carry) {
                h -= divisor;
                eu.work(1);
                if (b == bits - 1)
                    eu.work(2);
            }
        }
    }
    return true;
}

// The repeat test before each element of a REP string instruction; true
// when CX has run out.
bool repeat_done(Eu& eu, uint16_t& count, bool repeating)
{
    eu.work(2);
    if (count == 0) {
        eu.work(1);
        return true;
    }
    --count;
    eu.work(2);
    if (!repeating)
        eu.work(2);
    return false;
}

bool is_alu_memory_form(uint8_t op) { return op < 0x40 && (op & 0x04) == 0 && (op & 0x07) != 0x07 && (op & 0x06) != 0x06; }

// INT's microcode from the vector's read on (the software INT and the
// hardware interrupt share it, with their own request type for the vector).
void interrupt_sequence(Eu& eu, EuRequest vector)
{
    eu.work(2), eu.read(vector, 2), eu.work(1), eu.read(vector, 2);
    eu.prefetch(false);
    eu.work(2), eu.write(EuRequest::stack, 2);  // FLAGS
    eu.work(4), eu.write(EuRequest::stack, 2);  // CS
    eu_wait_bus_quiet(eu.bus);
    eu.work(1), eu.load_ip();
    eu.work(2), eu.write(EuRequest::stack, 2);  // IP
}

}  // namespace

Timed8088 run_instruction_8088(Bus8088& bus, const Instruction8088& in)
{
    Eu eu{bus};
    Timed8088 timed;
    const uint8_t* b = in.bytes;
    uint32_t at = 0;
    bool rep = false;
    // Prefixes: each one a byte taken and two clocks.
    for (;;) {
        const uint64_t clock = eu_take(bus);
        if (at == 0)
            timed.first_clock = clock;
        const uint8_t op = b[at];
        eu.work(1);
        if (op == 0x26 || op == 0x2e || op == 0x36 || op == 0x3e) {
            eu.work(1), ++at;
            continue;
        }
        if (op == 0xf2 || op == 0xf3) {
            eu.work(1), ++at, rep = true;
            continue;
        }
        break;
    }
    const uint8_t op = b[at];
    const uint32_t w = op & 1;
    const uint32_t width = w + 1;
    const uint8_t m = b[at + 1];
    // Length of a ModRM form with `imm` immediate bytes.
    auto modrm_form = [&](uint32_t imm) { return at + 2 + displacement_bytes(m) + imm; };
    uint32_t length = 0;

    if (op == 0x88 || op == 0x89) {  // MOV r/m, reg
        const bool mem = eu.modrm(m);
        eu.work(1);
        if (mem)
            eu.work(3), eu.write(EuRequest::store, width);
        length = modrm_form(0);
    } else if (op == 0x8a || op == 0x8b) {  // MOV reg, r/m
        const bool mem = eu.modrm(m);
        if (mem)
            eu.read(EuRequest::operand, width);
        eu.work(1);
        if (mem)
            eu.work(2);
        length = modrm_form(0);
    } else if ((op >= 0x50 && op <= 0x57) || op == 0x9c || op == 0x06 || op == 0x0e || op == 0x16 || op == 0x1e) {
        eu.work(3), eu.write(EuRequest::store, 2);  // PUSH
        length = at + 1;
    } else if ((op >= 0x58 && op <= 0x5f) || op == 0x9d || op == 0x07 || op == 0x17 || op == 0x1f) {
        eu.read(EuRequest::stack, 2), eu.work(1);  // POP
        length = at + 1;
    } else if (op == 0xf8 || op == 0xf9 || op == 0xfa || op == 0xfb || op == 0xfc || op == 0xfd || op == 0xf5) {
        eu.work(1);  // flag instructions
        length = at + 1;
    } else if (op == 0x90) {
        eu.work(2);
        length = at + 1;
    } else if (op == 0xa4 || op == 0xa5 || op == 0xac || op == 0xad) {  // MOVS, LODS
        const bool load = (op & 8) != 0;
        uint16_t count = in.count;
        bool repeating = false;
        for (;;) {
            if (!repeating) {
                eu.work(1);
                if (eu_bus_phase(bus) == BusPhase::idle_first)
                    eu.work(1);
                if (!load && rep)
                    eu.work(1);
            }
            if (rep && repeat_done(eu, count, repeating)) {
                eu.work(load ? 2 : 1);
                break;
            }
            if (rep && load)
                eu.work(1);
            eu.read(EuRequest::store, width);
            if (!load)
                eu.work(1), eu.write(EuRequest::stack, width);
            else if (rep)
                eu.work(2);
            if (!rep) {
                eu.work(load ? 4 : 3);
                break;
            }
            repeating = true;
        }
        length = at + 1;
    } else if (op == 0xaa || op == 0xab) {  // STOS
        uint16_t count = in.count;
        bool repeating = false;
        for (;;) {
            if (!repeating) {
                eu.work(1);
                if (eu_bus_phase(bus) == BusPhase::idle_first)
                    eu.work(1);
                if (rep)
                    eu.work(1);
            }
            if (rep && repeat_done(eu, count, repeating)) {
                eu.work(1);
                break;
            }
            eu.write(EuRequest::store, width);
            if (!rep) {
                eu.work(3);
                break;
            }
            repeating = true;
        }
        length = at + 1;
    } else if (op == 0xa0 || op == 0xa1) {  // MOV acc, [direct]
        eu.work(1), eu.word(), eu.read(EuRequest::direct, width), eu.work(1);
        length = at + 3;
    } else if (op == 0xa2 || op == 0xa3) {  // MOV [direct], acc
        eu.work(1), eu.word(), eu.work(1), eu.write(EuRequest::operand, width);
        length = at + 3;
    } else if (op == 0x80 || op == 0x81 || op == 0x83) {  // ALU r/m, imm
        const bool mem = eu.modrm(m);
        if (mem)
            eu.read(EuRequest::operand, width), eu.work(3);
        if (!mem)
            eu.work(1);
        if (op == 0x81)
            eu.word();
        else
            eu.byte();
        eu.work(1);
        const bool compare = modrm_reg(m) == 7;
        if (mem) {
            eu.work(1);
            if (!compare)
                eu.write(EuRequest::store, width);
        }
        length = modrm_form(op == 0x81 ? 2 : 1);
    } else if (op == 0xff && modrm_reg(m) == 3) {  // CALL FAR [mem]
        eu.modrm(m);
        eu.read(EuRequest::operand, 2);
        eu.work(3), eu.read(EuRequest::second_pointer, 2);
        eu.work(1), eu.prefetch(false), eu.work(2);
        eu_wait_bus_quiet(bus, true);
        eu.work(1), eu.write(EuRequest::stack, 2);  // CS
        eu.work(4), eu.load_ip();
        eu.work(1), eu.write(EuRequest::stack, 2);  // IP
        length = modrm_form(0);
    } else if ((op == 0xfe || op == 0xff) && modrm_reg(m) <= 1) {  // INC, DEC r/m
        const bool mem = eu.modrm(m);
        if (mem)
            eu.read(EuRequest::operand, width);
        eu.work(2);
        if (mem)
            eu.work(2), eu.write(EuRequest::store, width);
        length = modrm_form(0);
    } else if (is_alu_memory_form(op)) {  // ALU r/m, reg and reg, r/m
        const bool mem = eu.modrm(m);
        if (mem)
            eu.read(EuRequest::operand, width), eu.work(2);
        eu.work(2);
        const bool to_memory = (op & 2) == 0;
        const bool compare = (op & 0x38) == 0x38;
        if (to_memory && mem) {
            eu.work(1);
            if (!compare)
                eu.write(EuRequest::stack, width);
        }
        length = modrm_form(0);
    } else if (op >= 0x40 && op <= 0x4f) {  // INC, DEC reg
        eu.work(1);
        length = at + 1;
    } else if (op < 0x40 && (op & 0xc6) == 0x04) {  // ALU acc, imm
        eu.work(1);
        if (w)
            eu.word();
        else
            eu.byte();
        eu.work(1);
        length = at + 1 + width;
    } else if (op == 0xd7) {  // XLAT
        eu.work(3), eu.read(EuRequest::short_read, 1), eu.work(1);
        length = at + 1;
    } else if (op >= 0xb0 && op <= 0xb7) {
        eu.work(1), eu.byte(), eu.work(1);
        length = at + 2;
    } else if (op >= 0xb8 && op <= 0xbf) {
        eu.work(1), eu.word(), eu.work(1);
        length = at + 3;
    } else if (op == 0xeb) {
        eu.work(1), eu.byte(), eu.jump(), eu.work(1);
        length = at + 2;
    } else if (op == 0xe9) {
        eu.work(1), eu.word(), eu.jump();
        length = at + 3;
    } else if (op >= 0x70 && op <= 0x7f) {
        eu.work(1), eu.byte(), eu.work(1);
        if (in.taken)
            eu.jump();
        length = at + 2;
    } else if (op == 0xe4 || op == 0xe5 || op == 0xe6 || op == 0xe7 || op == 0xec || op == 0xed || op == 0xee ||
               op == 0xef) {  // IN, OUT
        const bool immediate = (op & 8) == 0;
        const bool output = (op & 2) != 0;
        if ((op & 0x0e) != 0x0c)
            eu.work(1);
        if (immediate)
            eu.byte();
        if (!output) {
            eu_read(bus, EuRequest::short_read, CycleKind::io_read, width);
            eu.work(1);
        } else {
            if (immediate)
                eu.work(1);
            eu_write(bus, immediate ? EuRequest::operand : EuRequest::port_dx, CycleKind::io_write, width);
        }
        length = at + (immediate ? 2 : 1);
    } else if (op == 0xd0 || op == 0xd1) {  // shifts and rotates by 1
        const bool mem = eu.modrm(m);
        if (!mem)
            eu.work(1);
        else
            eu.read(EuRequest::operand, width), eu.work(4), eu.write(EuRequest::store, width);
        length = modrm_form(0);
    } else if (op == 0xc4 || op == 0xc5) {  // LES, LDS
        eu.modrm(m);
        eu.read(EuRequest::operand, 2), eu.work(4), eu.read(EuRequest::second_pointer, 2), eu.work(1);
        length = modrm_form(0);
    } else if (op == 0xcf) {  // IRET
        eu.work(2), eu.prefetch(false);
        eu.read(EuRequest::second_pointer, 2), eu.work(3);  // IP
        eu.read(EuRequest::second_pointer, 2), eu.work(1);  // CS
        eu.load_ip();
        eu.read(EuRequest::second_pointer, 2), eu.work(5);  // FLAGS
        length = at + 1;
    } else if (op == 0xe8) {  // CALL near
        eu.work(1), eu.word(), eu.jump();
        eu.work(2), eu.write(EuRequest::stack, 2);
        length = at + 3;
    } else if (op == 0xc3 || op == 0xcb) {  // RET, RETF
        const bool far = op == 0xcb;
        if (far)
            eu.work(2);
        eu.prefetch(false);
        eu.read(EuRequest::stack, 2), eu.work(2);
        if (far)
            eu.work(1), eu.read(EuRequest::second_pointer, 2), eu.work(1);
        eu.load_ip();
        length = at + 1;
    } else if (op == 0x9a) {  // CALL far
        eu.work(1), eu.word(), eu.work(1), eu.word();
        eu.prefetch(false);
        eu.work(1), eu.write(EuRequest::far_call, 2);
        eu.work(4), eu.load_ip();
        eu.work(1), eu.write(EuRequest::stack, 2);
        length = at + 5;
    } else if (op == 0xcd) {  // INT n
        eu.work(1), eu.byte();
        interrupt_sequence(eu, EuRequest::second_pointer);
        length = at + 2;
    } else if ((op == 0xf6 || op == 0xf7) && (modrm_reg(m) == 4 || modrm_reg(m) == 6)) {  // MUL, DIV
        const bool mem = eu.modrm(m);
        if (mem)
            eu.read(EuRequest::operand, width);
        if (modrm_reg(m) == 4) {
            eu.work(1);
            if (!multiply(eu, in.accumulator, in.source, w != 0))
                eu.work(1);
        } else {
            if (w)
                divide(eu, in.accumulator, in.high, in.source, true, false);
            else
                divide(eu, in.accumulator & 0xff, in.accumulator >> 8, in.source & 0xff, false, false);
            eu.work(1);
        }
        length = modrm_form(0);
    } else if (op == 0xd4) {  // AAM
        eu.work(1), eu.byte();
        divide(eu, in.accumulator & 0xff, 0, b[at + 1], false, true);
        length = at + 2;
    } else if (op == 0xe2) {  // LOOP
        eu.work(3), eu.byte();
        if (in.taken)
            eu.jump();
        length = at + 2;
    }
    timed.length = length;
    return timed;
}

void run_interrupt_8088(Bus8088& bus)
{
    Eu eu{bus};
    eu.work(3);
    eu_post(bus, CycleKind::acknowledge), eu.work(1), eu_lock(bus, true);
    eu_post(bus, CycleKind::acknowledge), eu.work(1), eu_lock(bus, false);
    eu_wait_granted_t3(bus);
    eu.work(3);
    interrupt_sequence(eu, EuRequest::direct);
}

}  // namespace sim
