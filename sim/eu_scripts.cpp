#include "sim/eu_scripts.h"

#include <algorithm>
#include <cstring>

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
    BusUnit& bus;
    uint8_t odd = 0;  // OddAddress bits
    void work(uint32_t clocks) { eu_work(bus, clocks); }
    void take() { eu_take(bus); }
    // A byte of an operand: taken, then a clock to latch it.
    void byte() { take(), work(1); }
    void word() { take(), work(1), take(); }
    void immediate(bool is_word) { is_word ? word() : byte(); }
    // A transfer at the address `at` names (OddAddress; 0: an even one).
    void read(EuRequest r, uint32_t bytes, uint8_t at) { eu_read(bus, r, CycleKind::memory_read, bytes, odd & at); }
    void write(EuRequest r, uint32_t bytes, uint8_t at) { eu_write(bus, r, CycleKind::memory_write, bytes, odd & at); }
    void operand_read(EuRequest r, uint32_t bytes) { read(r, bytes, ODD_OPERAND); }
    void operand_write(EuRequest r, uint32_t bytes) { write(r, bytes, ODD_OPERAND); }
    void pop(EuRequest r) { read(r, 2, ODD_STACK); }
    // A ModRM operand read (if in memory), `work` clocks, and written back
    // `more` clocks later (INC, DEC, XCHG).
    void modify(bool memory, uint32_t bytes, uint32_t work_clocks, uint32_t more)
    {
        if (memory)
            operand_read(EuRequest::operand, bytes);
        work(work_clocks);
        if (memory)
            work(more), operand_write(EuRequest::store, bytes);
    }
    void push(EuRequest r) { write(r, 2, ODD_STACK); }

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
    void jump() { eu_jump(bus, (odd & ODD_TARGET) != 0); }
    void load_ip() { eu_flush(bus, (odd & ODD_TARGET) != 0); }
    void prefetch(bool on) { eu_set_prefetching(bus, on); }
};

// MUL's and IMUL's microcode (AAD's loop too): IMUL makes both factors
// positive first, then the loop, a shift a bit of the multiplier and an
// add where the bit is set, then IMUL negates the product back. Returns
// whether the high half carries anything (MUL: not zero; IMUL: not the low
// half's sign).
bool multiply(Eu& eu, uint32_t a, uint32_t b, bool word, bool sign = false, bool aad = false)
{
    const uint32_t bits = word ? 16 : 8;
    const uint32_t mask = (1u << bits) - 1;
    const uint32_t top = 1u << (bits - 1);
    bool negate = false;
    a &= mask;
    b &= mask;
    if (!aad) {
        if (!word)
            eu.work(8);
        if (sign) {
            if ((a & top) == 0) {
                if ((b & top) != 0) {
                    eu.work(1);
                    if (b != top)
                        eu.work(1);
                    b = (~b + 1) & mask;
                    negate = true;
                }
            } else {
                eu.work(1);
                a = (~a + 1) & mask;
                negate = true;
                if ((b & top) != 0)
                    b = (~b + 1) & mask, negate = false;
                else
                    eu.work(4);
            }
            eu.work(10);
        }
        eu.work(3);
    }
    uint32_t c = 0;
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
    if (negate) {
        c = ~c & mask;
        a = (~a + 1) & mask;
        if (a == 0)
            c = (c + 1) & mask;
        eu.work(9);
    }
    if (!sign)
        return c != 0;
    return c != ((a & top) != 0 ? mask : 0);
}

// DIV's, IDIV's and AAM's microcode: IDIV makes dividend and divisor
// positive first, then the loop, two shifts and a trial subtraction a bit,
// then IDIV checks the quotient's size. Returns false where the quotient
// does not fit (interrupt 0 follows); `memory`: IDIV's operand was in
// memory.
bool divide(Eu& eu, uint32_t low, uint32_t high, uint32_t divisor, bool word, bool aam, bool sign = false,
            bool memory = false)
{
    const uint32_t bits = word ? 16 : 8;
    const uint32_t mask = (1u << bits) - 1;
    const uint32_t top = 1u << (bits - 1);
    uint32_t l = low & mask;
    uint32_t h = high & mask;
    divisor &= mask;
    if (!aam) {
        if (sign) {
            if ((h & top) != 0) {
                h = ~h & mask;
                l = (~l + 1) & mask;
                if (l == 0)
                    h = (h + 1) & mask;
                eu.work(4);
            }
            if ((divisor & top) != 0)
                divisor = (~divisor + 1) & mask;
            else
                eu.work(1);
            eu.work(9);
        }
        eu.work(3);
    }
    eu.work(8);
    if (h >= divisor) {
        if (!aam)
            eu.work(1);
        return false;
    }
    if (!aam)
        eu.work(1);
    eu.work(2);
    bool carry = true;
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
    if (sign) {
        const uint32_t quotient = ~((l << 1) | (carry ? 1 : 0)) & mask;
        eu.work(4);
        if ((quotient & top) != 0) {
            if (!memory)
                eu.work(1);
            return false;
        }
        eu.work(7);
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

// A string instruction's elements, each after the repeat test when it has
// a REP prefix, from where `in.rep_step` says to where the emulator stops
// (see RepStep): `start` is the microcode before the first repeat test,
// `element` an element's, true when the instruction ends with it; the test
// that finds CX run out works `out` clocks more.
template <class Start, class Element>
void string_elements(Eu& eu, const EuInstruction& in, bool rep, uint32_t out, Start start, Element element)
{
    uint16_t count = in.count;
    bool repeating = in.rep_step == RepStep::next_element;
    for (bool first = true;; first = false) {
        if (!repeating)
            start();
        if (rep && repeat_done(eu, count, repeating)) {
            eu.work(out);
            return;
        }
        if (element(first) || !rep)
            return;
        repeating = true;
        if (in.rep_step != RepStep::whole && count != 0)
            return;
    }
}

// Forms that run another's microcode, which the table does not hold: the
// manual gives them that form's times, and their ModRM and immediates lie
// alike. MOV r/m, sreg and sreg, r/m as MOV r/m, reg and reg, r/m; TEST
// r/m, reg as CMP r/m, reg (an ALU operation that writes nothing back);
// TEST acc, imm as CMP acc, imm; XCHG AX, reg as NOP (XCHG AX, AX).
uint8_t same_microcode(uint8_t op)
{
    switch (op) {
    case 0x8e: return 0x8b;
    case 0x84: return 0x38;
    case 0x85: return 0x39;
    case 0xa8: return 0x3c;
    case 0xa9: return 0x3d;
    case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: case 0x96: case 0x97: return 0x90;
    default: return op;
    }
}

bool is_alu_memory_form(uint8_t op) { return op < 0x40 && (op & 0x04) == 0 && (op & 0x07) != 0x07 && (op & 0x06) != 0x06; }

// INT's microcode from the vector's read on (INT n, INT 3, INTO and the
// hardware interrupt share it, each with its own request type for the
// vector: INT 3 asks for its first word in its own way, later).
void interrupt_sequence(Eu& eu, EuRequest first, uint32_t before, EuRequest second)
{
    // (The vector's words lie at even addresses.)
    eu.work(before), eu.read(first, 2, 0), eu.work(1), eu.read(second, 2, 0);
    eu.prefetch(false);
    eu.work(2), eu.push(EuRequest::stack);  // FLAGS
    eu.work(4), eu.push(EuRequest::stack);  // CS
    eu_wait_bus_quiet(eu.bus);
    eu.work(1), eu.load_ip();
    eu.work(2), eu.push(EuRequest::stack);  // IP
}

}  // namespace

EuTimed run_instruction(BusUnit& bus, const EuInstruction& in)
{
    Eu eu{bus, in.odd};
    EuTimed timed;
    const uint8_t* b = in.bytes;
    uint32_t at = 0;
    bool rep = false;
    if (in.rep_step == RepStep::next_element) {
        // A later element of a REP string instruction: its bytes were
        // taken at its start.
        for (; at <= SCRIPTED_PREFIXES && is_prefix(b[at]); ++at)
            rep = rep || b[at] == 0xf2 || b[at] == 0xf3;
        timed.first_clock = bus.eu_clock;
        if (at > SCRIPTED_PREFIXES)
            return timed;
    }
    // Prefixes: each one a byte taken and two clocks.
    while (in.rep_step != RepStep::next_element) {
        if (at > SCRIPTED_PREFIXES)
            return timed;  // its bytes beyond those given
        const uint64_t clock = eu_take(bus);
        ++timed.taken;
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
    const uint8_t op = same_microcode(b[at]);
    // (MOV to and from a segment register moves a word whatever its W bit.)
    const uint32_t w = b[at] == 0x8c || b[at] == 0x8e ? 1 : op & 1;
    const uint32_t width = w + 1;
    const uint8_t m = b[at + 1];
    // Length of a ModRM form with `imm` immediate bytes.
    auto modrm_form = [&](uint32_t imm) { return at + 2 + displacement_bytes(m) + imm; };
    uint32_t length = 0;

    if (op == 0x88 || op == 0x89) {  // MOV r/m, reg
        const bool mem = eu.modrm(m);
        eu.work(1);
        if (mem)
            eu.work(3), eu.operand_write(EuRequest::store, width);
        length = modrm_form(0);
    } else if (op == 0x8a || op == 0x8b) {  // MOV reg, r/m
        const bool mem = eu.modrm(m);
        if (mem)
            eu.operand_read(EuRequest::operand, width);
        eu.work(1);
        if (mem)
            eu.work(2);
        length = modrm_form(0);
    } else if ((op >= 0x50 && op <= 0x57) || op == 0x9c || op == 0x06 || op == 0x0e || op == 0x16 || op == 0x1e) {
        eu.work(3), eu.push(EuRequest::store);  // PUSH
        length = at + 1;
    } else if ((op >= 0x58 && op <= 0x5f) || op == 0x9d || op == 0x07 || op == 0x17 || op == 0x1f) {
        eu.pop(EuRequest::stack), eu.work(1);  // POP
        length = at + 1;
    } else if (op == 0xf8 || op == 0xf9 || op == 0xfa || op == 0xfb || op == 0xfc || op == 0xfd || op == 0xf5) {
        eu.work(1);  // flag instructions
        length = at + 1;
    } else if (op == 0x90) {
        eu.work(2);
        length = at + 1;
    } else if (op == 0xa4 || op == 0xa5 || op == 0xac || op == 0xad) {  // MOVS, LODS
        const bool load = (op & 8) != 0;
        string_elements(
            eu, in, rep, load ? 2 : 1,
            [&] {
                eu.work(1);
                if (eu_bus_phase(bus) == BusPhase::idle_first)
                    eu.work(1);
                if (!load && rep)
                    eu.work(1);
            },
            [&](bool) {
                if (rep && load)
                    eu.work(1);
                eu.read(EuRequest::store, width, ODD_SOURCE);
                if (!load)
                    eu.work(1), eu.write(EuRequest::stack, width, ODD_DESTINATION);
                else if (rep)
                    eu.work(2);
                if (!rep)
                    eu.work(load ? 4 : 3);
                return false;
            });
        length = at + 1;
    } else if (op == 0xaa || op == 0xab) {  // STOS
        string_elements(
            eu, in, rep, 1,
            [&] {
                eu.work(1);
                if (eu_bus_phase(bus) == BusPhase::idle_first)
                    eu.work(1);
                if (rep)
                    eu.work(1);
            },
            [&](bool) {
                eu.write(EuRequest::store, width, ODD_DESTINATION);
                if (!rep)
                    eu.work(3);
                return false;
            });
        length = at + 1;
    } else if (op == 0xa0 || op == 0xa1) {  // MOV acc, [direct]
        eu.odd = static_cast<uint8_t>((eu.odd & ~ODD_OPERAND) | (b[at + 1] & 1));
        eu.work(1), eu.word(), eu.operand_read(EuRequest::direct, width), eu.work(1);
        length = at + 3;
    } else if (op == 0xa2 || op == 0xa3) {  // MOV [direct], acc
        eu.odd = static_cast<uint8_t>((eu.odd & ~ODD_OPERAND) | (b[at + 1] & 1));
        eu.work(1), eu.word(), eu.work(1), eu.operand_write(EuRequest::operand, width);
        length = at + 3;
    } else if (op >= 0x80 && op <= 0x83) {  // ALU r/m, imm (82h: 80h on the 8086)
        const bool mem = eu.modrm(m);
        if (mem)
            eu.operand_read(EuRequest::operand, width), eu.work(3);
        if (!mem)
            eu.work(1);
        eu.immediate(op == 0x81);
        eu.work(1);
        const bool compare = modrm_reg(m) == 7;
        if (mem) {
            eu.work(1);
            if (!compare)
                eu.operand_write(EuRequest::store, width);
        }
        length = modrm_form(op == 0x81 ? 2 : 1);
    } else if (op == 0xff && modrm_reg(m) == 3) {  // CALL FAR [mem]
        eu.modrm(m);
        eu.operand_read(EuRequest::operand, 2);
        eu.work(3), eu.operand_read(EuRequest::second_pointer, 2);
        eu.work(1), eu.prefetch(false), eu.work(2);
        eu_wait_bus_quiet(bus, IdleFrom::first);
        eu.work(1), eu.push(EuRequest::stack);  // CS
        eu.work(4), eu.load_ip();
        eu.work(1), eu.push(EuRequest::stack);  // IP
        length = modrm_form(0);
    } else if ((op == 0xfe || op == 0xff) && modrm_reg(m) <= 1) {  // INC, DEC r/m
        eu.modify(eu.modrm(m), width, 2, 2);
        length = modrm_form(0);
    } else if (is_alu_memory_form(op)) {  // ALU r/m, reg and reg, r/m
        const bool mem = eu.modrm(m);
        if (mem)
            eu.operand_read(EuRequest::operand, width), eu.work(2);
        eu.work(2);
        const bool to_memory = (op & 2) == 0;
        const bool compare = (op & 0x38) == 0x38;
        if (to_memory && mem && !compare)
            eu.work(1), eu.operand_write(EuRequest::stack, width);
        length = modrm_form(0);
    } else if (op >= 0x40 && op <= 0x4f) {  // INC, DEC reg
        eu.work(1);
        length = at + 1;
    } else if (op < 0x40 && (op & 0xc6) == 0x04) {  // ALU acc, imm
        eu.work(1);
        eu.immediate(w != 0);
        eu.work(1);
        length = at + 1 + width;
    } else if (op == 0xd7) {  // XLAT
        eu.work(3), eu.read(EuRequest::short_read, 1, 0), eu.work(1);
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
        const bool odd_port = immediate ? (b[at + 1] & 1) != 0 : (in.odd & ODD_PORT) != 0;
        if (!output) {
            eu_read(bus, EuRequest::short_read, CycleKind::io_read, width, odd_port);
            eu.work(1);
        } else {
            if (immediate)
                eu.work(1);
            eu_write(bus, immediate ? EuRequest::operand : EuRequest::port_dx, CycleKind::io_write, width, odd_port);
        }
        length = at + (immediate ? 2 : 1);
    } else if (op == 0xd0 || op == 0xd1) {  // shifts and rotates by 1
        const bool mem = eu.modrm(m);
        if (!mem)
            eu.work(1);
        else
            eu.operand_read(EuRequest::operand, width), eu.work(4), eu.operand_write(EuRequest::store, width);
        length = modrm_form(0);
    } else if (op == 0xc4 || op == 0xc5) {  // LES, LDS
        eu.modrm(m);
        eu.operand_read(EuRequest::operand, 2), eu.work(4), eu.operand_read(EuRequest::second_pointer, 2), eu.work(1);
        length = modrm_form(0);
    } else if (op == 0xcf) {  // IRET
        eu.work(2), eu.prefetch(false);
        eu.pop(EuRequest::second_pointer), eu.work(3);  // IP
        eu.pop(EuRequest::second_pointer), eu.work(1);  // CS
        eu.load_ip();
        eu.pop(EuRequest::second_pointer), eu.work(5);  // FLAGS
        length = at + 1;
    } else if (op == 0xe8) {  // CALL near
        eu.work(1), eu.word(), eu.jump();
        eu.work(2), eu.push(EuRequest::stack);
        length = at + 3;
    } else if (op == 0xc3 || op == 0xcb) {  // RET, RETF
        const bool far = op == 0xcb;
        if (far)
            eu.work(2);
        eu.prefetch(false);
        eu.pop(EuRequest::stack), eu.work(2);
        if (far)
            eu.work(1), eu.pop(EuRequest::second_pointer), eu.work(1);
        eu.load_ip();
        length = at + 1;
    } else if (op == 0x9a) {  // CALL far
        eu.work(1), eu.word(), eu.work(1), eu.word();
        eu.prefetch(false);
        eu.work(1), eu.push(EuRequest::far_call);
        eu.work(4), eu.load_ip();
        eu.work(1), eu.push(EuRequest::stack);
        length = at + 5;
    } else if (op == 0xcd) {  // INT n
        eu.work(1), eu.byte();
        interrupt_sequence(eu, EuRequest::second_pointer, 2, EuRequest::second_pointer);
        length = at + 2;
    } else if (op == 0xf6 || op == 0xf7) {  // TEST, NOT, NEG, MUL, IMUL, DIV, IDIV
        const bool mem = eu.modrm(m);
        if (mem)
            eu.operand_read(EuRequest::operand, width);
        const uint32_t what = modrm_reg(m);
        uint32_t imm = 0;
        if (what <= 1) {  // TEST r/m, imm
            eu.work(2);
            if (mem)
                eu.work(1);
            eu.immediate(w != 0);
            eu.work(1);
            if (mem)
                eu.work(1);
            imm = width;
        } else if (what <= 3) {  // NOT, NEG
            eu.work(2);
            if (mem)
                eu.work(2), eu.operand_write(EuRequest::store, width);
        } else if (what <= 5) {  // MUL, IMUL
            eu.work(1);
            if (!multiply(eu, in.accumulator, in.source, w != 0, what == 5))
                eu.work(1);
            if (mem)
                eu.work(1);
        } else {  // DIV, IDIV
            if (mem)
                eu.work(1);
            const bool fits = w ? divide(eu, in.accumulator, in.high, in.source, true, false, what == 7, mem)
                                : divide(eu, in.accumulator & 0xff, in.accumulator >> 8, in.source & 0xff, false,
                                         false, what == 7, mem);
            if (fits)
                eu.work(1);
        }
        length = modrm_form(imm);
    } else if (op == 0xd4) {  // AAM
        eu.work(1), eu.byte();
        divide(eu, in.accumulator & 0xff, 0, b[at + 1], false, true);
        length = at + 2;
    } else if (op == 0xe2) {  // LOOP
        eu.work(3), eu.byte();
        if (in.taken)
            eu.jump();
        length = at + 2;
    } else if (op == 0xe0 || op == 0xe1 || op == 0xe3) {
        // LOOPNE, LOOPE, JCXZ: LOOP's microcode with one more clock for
        // their test (the manual's 18 / 6 against LOOP's 17 / 5).
        eu.work(3), eu.byte(), eu.work(1);
        if (in.taken)
            eu.jump();
        length = at + 2;
    } else if (b[at] == 0x8c) {  // MOV r/m, sreg
        const bool mem = eu.modrm(m);
        if (!mem)
            eu.work(1);
        else
            eu.work(3), eu.operand_write(EuRequest::store, 2);
        length = modrm_form(0);
    } else if (op == 0xc6 || op == 0xc7) {  // MOV r/m, imm
        const bool mem = eu.modrm(m);
        eu.work(1);
        if (mem)
            eu.work(2);
        eu.immediate(w != 0);
        if (!mem) {
            eu.work(1);
        } else {
            if (!w && eu_bus_phase(bus) == BusPhase::t4)
                eu.work(1);
            eu.work(1), eu.operand_write(EuRequest::store, width);
        }
        length = modrm_form(width);
    } else if (op == 0x86 || op == 0x87) {  // XCHG r/m, reg
        eu.modify(eu.modrm(m), width, 3, 3);
        length = modrm_form(0);
    } else if (op == 0x8d) {  // LEA
        const bool mem = eu.modrm(m);
        eu.work(mem ? 3 : 1);
        length = modrm_form(0);
    } else if (op == 0x8f) {  // POP r/m
        const bool mem = eu.modrm(m);
        eu.work(mem ? 3 : 1);
        eu.pop(EuRequest::store);
        eu.work(mem ? 3 : 2);
        if (mem)
            eu.operand_write(EuRequest::store, 2);
        length = modrm_form(0);
    } else if (op == 0x98 || op == 0x9f) {  // CBW, LAHF
        eu.work(1);
        length = at + 1;
    } else if (op == 0x99) {  // CWD: a clock more for a negative AX
        eu.work(in.condition ? 5 : 4);
        length = at + 1;
    } else if (op == 0x9e || op == 0x27 || op == 0x2f) {  // SAHF, DAA, DAS
        eu.work(3);
        length = at + 1;
    } else if (op == 0x37 || op == 0x3f) {  // AAA, AAS: a clock more when they leave AL alone
        eu.work(in.condition ? 7 : 8);
        length = at + 1;
    } else if (op == 0xd6) {  // SALC
        eu.work(2);
        length = at + 1;
    } else if (op == 0xd5) {  // AAD: the multiply loop by its base alone
        eu.work(1), eu.byte();
        multiply(eu, b[at + 1], in.accumulator >> 8, false, false, true);
        length = at + 2;
    } else if (op == 0xd2 || op == 0xd3) {  // shifts and rotates by CL
        const bool mem = eu.modrm(m);
        if (!mem)
            eu.work(1);
        else
            eu.operand_read(EuRequest::operand, width);
        eu.work(mem ? 9 : 6);
        eu.work(4 * uint32_t{in.count});
        if (mem)
            eu.operand_write(EuRequest::store, width);
        length = modrm_form(0);
    } else if (op >= 0xd8 && op <= 0xdf) {  // ESC: the operand read for the coprocessor
        const bool mem = eu.modrm(m);
        if (mem)
            eu.operand_read(EuRequest::operand, 2);
        eu.work(mem ? 3 : 1);
        length = modrm_form(0);
    } else if (op == 0xa6 || op == 0xa7 || op == 0xae || op == 0xaf) {  // CMPS, SCAS
        const bool compare_strings = (op & 8) == 0;
        string_elements(
            eu, in, rep, 2, [&] { eu.work(1); },
            [&](bool first) {
                eu.work(rep ? 2 : 1);
                if (compare_strings)
                    eu.read(EuRequest::store, width, ODD_SOURCE), eu.work(1);
                eu.work(1), eu.read(EuRequest::direct, width, ODD_DESTINATION);
                eu.work(2);
                if (!rep) {
                    eu.work(3);
                    return true;
                }
                // REPE found a difference, or REPNE a match (run whole,
                // only the first element's outcome is known).
                if (first && in.condition) {
                    eu.work(4);
                    return true;
                }
                return false;
            });
        length = at + 1;
    } else if (op == 0xc2 || op == 0xca) {  // RET n, RETF n
        const bool far = op == 0xca;
        eu.work(1), eu.word(), eu.work(1);
        eu.prefetch(false);
        eu.pop(EuRequest::stack), eu.work(2);
        if (far)
            eu.work(1), eu.pop(EuRequest::second_pointer);
        eu.work(1);  // SP on by n
        eu.load_ip();
        length = at + 3;
    } else if (op == 0xcc) {  // INT 3
        interrupt_sequence(eu, EuRequest::breakpoint, 5, EuRequest::direct);
        length = at + 1;
    } else if (op == 0xce) {  // INTO: the interrupt only with OF set
        eu.work(3);
        if (in.condition)
            eu.work(2), interrupt_sequence(eu, EuRequest::direct, 2, EuRequest::direct);
        length = at + 1;
    } else if (op == 0xea) {  // JMP far
        eu.work(1), eu.word(), eu.work(1), eu.word();
        eu.prefetch(false);
        eu.work(2);
        eu_wait_address_out(bus);
        eu.work(3), eu.load_ip();
        length = at + 5;
    } else if (b[at] == 0xff && modrm_reg(m) == 2) {  // CALL near r/m
        const bool mem = eu.modrm(m);
        if (mem)
            eu.operand_read(EuRequest::operand, 2);
        eu.work(1), eu.prefetch(false), eu.work(mem ? 5 : 4);
        eu_wait_bus_quiet(bus, IdleFrom::third);
        eu.work(1), eu.load_ip();
        eu.work(2), eu.push(EuRequest::stack);
        length = modrm_form(0);
    } else if (b[at] == 0xff && modrm_reg(m) == 4) {  // JMP near r/m
        const bool mem = eu.modrm(m);
        if (mem)
            eu.operand_read(EuRequest::operand, 2);
        eu.work(1), eu.prefetch(false), eu.work(mem ? 3 : 2);
        eu_wait_bus_quiet(bus, IdleFrom::first);
        eu.load_ip();
        length = modrm_form(0);
    } else if (b[at] == 0xff && modrm_reg(m) == 5) {  // JMP far [mem]
        const bool mem = eu.modrm(m);
        if (mem)
            eu.operand_read(EuRequest::operand, 2);
        eu.work(2), eu.prefetch(false);
        if (mem)
            eu.work(1);
        eu_wait_address_out(bus);
        eu.work(1), eu.operand_read(EuRequest::stack, 2);  // the segment
        eu.work(1), eu.load_ip();
        length = modrm_form(0);
    } else if (b[at] == 0xff && modrm_reg(m) >= 6) {  // PUSH r/m
        const bool mem = eu.modrm(m);
        if (mem)
            eu.operand_read(EuRequest::operand, 2), eu.work(1);
        eu.work(4), eu.push(EuRequest::second_pointer);
        length = modrm_form(0);
    }
    timed.length = length;
    return timed;
}

void run_interrupt(BusUnit& bus, uint8_t odd)
{
    Eu eu{bus, odd};
    eu.work(3);
    eu_post(bus, CycleKind::acknowledge), eu.work(1), eu_lock(bus, true);
    eu_post(bus, CycleKind::acknowledge), eu.work(1), eu_lock(bus, false);
    eu_wait_granted_t3(bus);
    eu.work(3);
    interrupt_sequence(eu, EuRequest::direct, 2, EuRequest::direct);
}

}  // namespace sim

// ---- The cache ------------------------------------------------------------------

namespace sim {

namespace {

constexpr uint32_t INSTRUCTION_KEY_BYTES = 6;
// A remembered run starts on this clock: far enough from 0 that the clocks
// before it do not wrap.
constexpr uint64_t RUN_BASE = uint64_t{1} << 40;
// A refresh request this far ahead or nearer can meet an instruction's
// cycles (most take under 100 clocks; a longer one is checked).
constexpr int64_t REFRESH_NEAR_CLOCKS = 150;
constexpr int16_t NO_CLOCK = INT16_MAX;
// Clocks further back than this are all alike to a decision yet to come.
constexpr int64_t LONG_AGO = -16;

// A clock relative to the instruction's start as the key holds it: those
// long past all alike, those far ahead (or never) all alike.
int16_t key_clock(int64_t relative)
{
    return static_cast<int16_t>(relative < LONG_AGO ? LONG_AGO : relative > 4000 ? 4000 : relative);
}
int16_t key_clock(uint64_t clock, uint64_t start)
{
    return clock == NEVER_CLOCK ? key_clock(int64_t{NO_CLOCK}) : key_clock(int64_t(clock - start));
}
// A slot of the key with nothing in it (no clock can be this).
constexpr int16_t EMPTY_SLOT = INT16_MIN;

// What decides a run, in fixed places (no padding: compared and hashed as
// words).
struct RunKey {
    uint8_t bytes[INSTRUCTION_KEY_BYTES];
    uint8_t what;  // taken, an interrupt entry, a near refresh
    uint8_t flags;
    uint8_t current_wait, current_kind, previous_wait, previous_kind;
    uint8_t count, rep_step, odd, pad;
    uint16_t refresh_period;
    int16_t rep_count, accumulator, high, source;
    int16_t decided_before, current_t1, previous_t1;
    int16_t arrival[QUEUE_BYTES_MAX];
    int16_t taken[QUEUE_BYTES_MAX];
    int16_t last_take, refresh_in, not_ready_first, not_ready_last;
};
constexpr uint32_t KEY_WORDS = sizeof(RunKey) / 8;
static_assert(sizeof(RunKey) % 8 == 0, "the key is compared in whole words");

uint64_t key_word(const RunKey& k, uint32_t i)
{
    uint64_t w;
    std::memcpy(&w, reinterpret_cast<const unsigned char*>(&k) + i * 8, 8);
    return w;
}
bool same_key(const RunKey& a, const RunKey& b) { return std::memcmp(&a, &b, sizeof(RunKey)) == 0; }

}  // namespace

struct CachedRun {
    bool used = false;
    RunKey key;
    BusUnit end;              // as if it had started on RUN_BASE
    EuTimed timed;          // first_clock relative to the start
    uint64_t last_choice = 0; // relative; a refresh request must come later
    bool chose = false;
};

ScriptCache::ScriptCache() : entries(new CachedRun[ENTRIES]) {}
ScriptCache::~ScriptCache() { delete[] entries; }

namespace {

uint64_t moved(uint64_t clock, uint64_t by) { return clock == NEVER_CLOCK ? NEVER_CLOCK : clock + by; }

// Every clock of the bus state moved by `by` (wrapping: moving back is
// moving forward by its two's complement).
void move_clocks(BusUnit& bus, uint64_t by)
{
    bus.eu_clock += by;
    bus.decided_before = moved(bus.decided_before, by);
    bus.previous.t1_clock += by;
    bus.current.t1_clock += by;
    bus.granted.t1_clock += by;
    for (uint64_t& arrival : bus.arrival_clock)
        arrival += by;
    for (uint64_t& taken : bus.recent_takes)
        taken = moved(taken, by);
    bus.last_take_clock = moved(bus.last_take_clock, by);
    bus.last_choice_clock += by;
    bus.refresh_request_clock = moved(bus.refresh_request_clock, by);
    bus.not_ready_first = moved(bus.not_ready_first, by);
    bus.not_ready_last = bus.not_ready_last == 0 ? 0 : bus.not_ready_last + by;
    bus.lock_from = moved(bus.lock_from, by);
    bus.lock_until = moved(bus.lock_until, by);
}

// What of the bus state at `start` (every decision before it taken) a
// later decision or question of the EU can see.
// (For each unit's queue apart: its loops then have a fixed length.)
template <uint32_t QUEUE_BYTES>
void shape_of(const BusUnit& bus, uint64_t start, RunKey& k)
{
    k.decided_before = key_clock(bus.decided_before, start);
    k.current_t1 = key_clock(bus.current.t1_clock, start);
    k.current_wait = bus.current.wait_clocks;
    k.current_kind = static_cast<uint8_t>(bus.current.kind);
    k.flags = static_cast<uint8_t>((bus.current_t3_decided ? 1 : 0) | (bus.chained ? 2 : 0) |
                                   (bus.prefetching ? 4 : 0) | (bus.idle_settled ? 8 : 0) |
                                   (bus.transfer_starting ? 16 : 0) | (bus.fetch_odd ? 32 : 0) |
                                   (bus.current.bytes == 2 ? 64 : 0) | (bus.previous.bytes == 2 ? 128 : 0));
    // The cycle before matters while the running one has not reached T4.
    if (bus.current.t1_clock + 3 + bus.current.wait_clocks >= start) {
        k.previous_t1 = key_clock(bus.previous.t1_clock, start);
        k.previous_wait = bus.previous.wait_clocks;
        k.previous_kind = static_cast<uint8_t>(bus.previous.kind);
    } else {
        k.previous_t1 = EMPTY_SLOT;
        k.previous_wait = 0xff;
        k.previous_kind = 0xff;
    }
    k.count = bus.count;
    // (Places the unit does not have stay as the key was made: 0.)
    for (uint32_t i = 0; i < QUEUE_BYTES; ++i)
        k.arrival[i] = i < bus.count ? key_clock(std::max<int64_t>(
                                           int64_t(bus.arrival_clock[(bus.head + i) % QUEUE_RING] - start), -1))
                                     : EMPTY_SLOT;
    uint32_t k_taken = 0;
    for (; k_taken < QUEUE_BYTES; ++k_taken) {
        const uint64_t taken = bus.recent_takes[k_taken];
        if (taken == NEVER_CLOCK || taken < bus.decided_before)
            break;
        k.taken[k_taken] = key_clock(taken, start);
    }
    for (; k_taken < QUEUE_BYTES; ++k_taken)
        k.taken[k_taken] = EMPTY_SLOT;
    const bool take_counts = bus.last_take_clock != NEVER_CLOCK && bus.last_take_clock + 1 >= bus.decided_before;
    k.last_take = key_clock(take_counts ? bus.last_take_clock : NEVER_CLOCK, start);
}

// The bus takes the end state `end` of a run, moved by `by`; LOCK unless
// the run took it (`with_lock`), and the refresh unless the run had it
// (`with_refresh`), stay its own. Field by field, copied and moved at once:
// this runs on every hit.
void take_over(BusUnit& bus, const BusUnit& end, uint64_t by, bool with_refresh, bool with_lock)
{
    static_assert(sizeof(BusUnit) == 272, "take_over takes every field of BusUnit");
    bus.queue_bytes = end.queue_bytes;
    bus.bus_bytes = end.bus_bytes;
    bus.fetch_odd = end.fetch_odd;
    bus.eu_clock = end.eu_clock + by;
    bus.decided_before = moved(end.decided_before, by);
    bus.previous = end.previous, bus.previous.t1_clock += by;
    bus.current = end.current, bus.current.t1_clock += by;
    bus.current_t3_decided = end.current_t3_decided;
    bus.chained = end.chained;
    bus.request = end.request;
    bus.prefetching = end.prefetching;
    bus.transfer_starting = end.transfer_starting;
    bus.granted = end.granted, bus.granted.t1_clock += by;
    for (uint32_t i = 0; i < QUEUE_RING; ++i)
        bus.arrival_clock[i] = end.arrival_clock[i] + by;
    for (uint32_t i = 0; i < end.queue_bytes; ++i)
        bus.recent_takes[i] = moved(end.recent_takes[i], by);
    bus.head = end.head;
    bus.count = end.count;
    bus.last_take_clock = moved(end.last_take_clock, by);
    if (with_refresh) {
        bus.refresh_request_clock = moved(end.refresh_request_clock, by);
        bus.refresh_period_clocks = end.refresh_period_clocks;
        bus.not_ready_first = moved(end.not_ready_first, by);
        bus.not_ready_last = end.not_ready_last == 0 ? 0 : end.not_ready_last + by;
    }
    bus.last_choice_clock = end.last_choice_clock + by;
    if (with_lock) {
        bus.lock_from = moved(end.lock_from, by);
        bus.lock_until = moved(end.lock_until, by);
    }
    bus.idle_settled = end.idle_settled;
}

// A multiplication carries a difference only upwards, so the words are
// folded in by multiplying and the whole mixed down at the end (MurmurHash3's
// finalizer): keys that differ in a word's high bits alone (the 8086's odd
// target) would otherwise share a slot and evict each other.
uint32_t hash_of(const RunKey& k)
{
    uint64_t h = 0;
    for (uint32_t i = 0; i < KEY_WORDS; ++i)
        h = (h ^ key_word(k, i)) * 0x9E3779B97F4A7C15u;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDu;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53u;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

}  // namespace

namespace {

// The script: an instruction's, or a hardware interrupt's entry (its
// addresses' parities in `odd`).
EuTimed run_script(BusUnit& bus, const EuInstruction* in, uint8_t odd)
{
    if (in != nullptr)
        return run_instruction(bus, *in);
    EuTimed t;
    t.first_clock = bus.eu_clock;
    run_interrupt(bus, odd);
    return t;
}

// `in`'s script (an interrupt entry's without it) through the cache.
EuTimed run_cached(ScriptCache& cache, BusUnit& bus, const EuInstruction* in, uint8_t odd)
{
    const uint64_t start = bus.eu_clock;
    decide_before(bus, start);
    const bool locked = bus.lock_from != NEVER_CLOCK && bus.lock_until == NEVER_CLOCK;
    if (locked || bus.request != CycleKind::none)
        return run_script(bus, in, odd);
    const bool window_open = bus.not_ready_first != NEVER_CLOCK && bus.not_ready_last >= start;
    // A refresh request near enough to meet the instruction is part of its
    // key; one further off must not be met (checked after the run).
    const int64_t refresh_in = bus.refresh_request_clock == NEVER_CLOCK
                                   ? int64_t{REFRESH_NEAR_CLOCKS} + 1
                                   : int64_t(bus.refresh_request_clock - start);
    const bool near = window_open || refresh_in <= REFRESH_NEAR_CLOCKS;
    if (refresh_in < -REFRESH_NEAR_CLOCKS)
        return run_script(bus, in, odd);  // a request long kept waiting
    RunKey key{};
    if (in != nullptr) {
        std::memcpy(key.bytes, in->bytes, INSTRUCTION_KEY_BYTES);
        // An element at a time, only whether CX runs out now or later matters.
        const uint16_t count = in->rep_step == RepStep::whole ? in->count : std::min<uint16_t>(in->count, 2);
        key.rep_count = static_cast<int16_t>(count), key.accumulator = static_cast<int16_t>(in->accumulator);
        key.rep_step = static_cast<uint8_t>(in->rep_step);
        key.high = static_cast<int16_t>(in->high), key.source = static_cast<int16_t>(in->source);
        key.odd = in->odd;
    } else {
        key.odd = odd;
    }
    key.what = static_cast<uint8_t>((in == nullptr || in->taken ? 1 : 0) | (in == nullptr ? 2 : 0) | (near ? 4 : 0) |
                                    (in != nullptr && in->condition ? 8 : 0));
    if (bus.queue_bytes == QUEUE_BYTES_8088)
        shape_of<QUEUE_BYTES_8088>(bus, start, key);
    else
        shape_of<QUEUE_BYTES_8086>(bus, start, key);
    if (near) {
        key.refresh_in = static_cast<int16_t>(refresh_in);
        key.refresh_period = static_cast<uint16_t>(bus.refresh_period_clocks);
        key.not_ready_first = key_clock(window_open ? bus.not_ready_first : NEVER_CLOCK, start);
        key.not_ready_last = key_clock(window_open ? bus.not_ready_last : NEVER_CLOCK, start);
    }
    CachedRun& e = cache.entries[hash_of(key) % ScriptCache::ENTRIES];
    const bool same = e.used && same_key(e.key, key);
    if (same && (near || !e.chose || refresh_in > int64_t(e.last_choice) + 1)) {
        ++cache.hits;
        take_over(bus, e.end, start - RUN_BASE, near, in == nullptr);
        EuTimed t = e.timed;
        t.first_clock = t.first_clock - RUN_BASE + start;
        return t;
    }
    ++cache.misses;
    // Run it from the start moved to RUN_BASE (with the refresh if it is
    // near, else without, and kept only if the refresh cannot have met it).
    BusUnit run = bus;
    move_clocks(run, RUN_BASE - start);
    if (!near) {
        run.refresh_request_clock = NEVER_CLOCK;
        run.not_ready_first = NEVER_CLOCK;
        run.not_ready_last = 0;
    }
    const uint64_t choice_before = run.last_choice_clock;
    EuTimed t = run_script(run, in, odd);
    // The bus's decisions up to the EU's clock are taken now, once, not at
    // every hit's next instruction: none of them can depend on what the EU
    // does from its clock on.
    decide_before(run, run.eu_clock);
    const bool chose = run.last_choice_clock != choice_before;
    const uint64_t last_choice = run.last_choice_clock - RUN_BASE;
    if (!near && chose && refresh_in <= int64_t(last_choice) + 1)
        return run_script(bus, in, odd);  // a long one that the refresh meets: not kept
    e.used = true;
    e.key = key;
    e.end = run;
    e.timed = t;
    e.last_choice = last_choice;
    e.chose = chose;
    take_over(bus, run, start - RUN_BASE, near, in == nullptr);
    t.first_clock = t.first_clock - RUN_BASE + start;
    return t;
}

}  // namespace

EuTimed run_instruction(ScriptCache& cache, BusUnit& bus, const EuInstruction& in)
{
    return run_cached(cache, bus, &in, in.odd);
}

void run_interrupt(ScriptCache& cache, BusUnit& bus, uint8_t odd) { run_cached(cache, bus, nullptr, odd); }

}  // namespace sim
