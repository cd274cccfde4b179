#include "sim/cpu_unicorn.h"

#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <iterator>

namespace sim {

namespace {

// uc_emu_start's end address: one the program can never reach.
constexpr uint64_t NEVER_REACHED = 0xFFFFFFFFull;

constexpr int FILE_REGISTERS[RegisterFile::COUNT] = {
    UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI, UC_X86_REG_EDI,
    UC_X86_REG_EBP, UC_X86_REG_ESP, UC_X86_REG_CS,  UC_X86_REG_DS,  UC_X86_REG_ES,  UC_X86_REG_FS,
    UC_X86_REG_GS,  UC_X86_REG_SS,  UC_X86_REG_EFLAGS,
};

void hook_code(uc_engine*, uint64_t address, uint32_t size, void* hooks)
{
    static_cast<CpuHooks*>(hooks)->on_code(static_cast<uint32_t>(address), size);
}

void hook_interrupt(uc_engine*, uint32_t number, void* hooks)
{
    static_cast<CpuHooks*>(hooks)->on_interrupt(number);
}

uint32_t hook_in(uc_engine*, uint32_t port, int, void* hooks)
{
    return static_cast<CpuHooks*>(hooks)->on_in(static_cast<uint16_t>(port));
}

void hook_out(uc_engine*, uint32_t port, int, uint32_t value, void* hooks)
{
    static_cast<CpuHooks*>(hooks)->on_out(static_cast<uint16_t>(port), static_cast<uint8_t>(value));
}

bool hook_invalid(uc_engine*, void* hooks)
{
    static_cast<CpuHooks*>(hooks)->on_invalid();
    return false;
}

// Unicorn 2.0.1's translator aborts the process on some bytes it cannot
// translate, instead of raising the invalid-opcode exception: a far CALL
// or JMP through a register (FF /3 and FF /5 with a register operand, such
// as FF D8) among them. It gets there before any hook sees the
// instruction, so while it runs, SIGABRT comes back here instead: the
// engine is left as it stands, and the run ends with a message.
// The handler is put in once per process, not at every start: the
// processor is started again for every interrupt it enters, and three
// system calls a start cost the emulated 8088 a sixth of its speed. An
// abort outside Unicorn goes to the handler that was there before.
thread_local sigjmp_buf* translator_abort = nullptr;
struct sigaction abort_before {};

void on_translator_abort(int)
{
    if (translator_abort != nullptr)
        siglongjmp(*translator_abort, 1);
    sigaction(SIGABRT, &abort_before, nullptr);
    std::raise(SIGABRT);
}

void contain_translator_aborts()
{
    static const bool installed = [] {
        struct sigaction contained {};
        contained.sa_handler = on_translator_abort;
        sigemptyset(&contained.sa_mask);
        // Not blocked in the handler, so that the jump out of it needs no
        // saved signal mask to put back.
        contained.sa_flags = SA_NODEFER;
        return sigaction(SIGABRT, &contained, &abort_before) == 0;
    }();
    (void)installed;
}

}  // namespace

const char* const RegisterFile::NAMES[COUNT] = {
    "EAX", "EBX", "ECX", "EDX", "ESI", "EDI", "EBP", "ESP", "CS", "DS", "ES", "FS", "GS", "SS", "EFLAGS",
};

UnicornCore::UnicornCore(Memory& memory, CpuHooks& hooks)
{
    for (int i = 0; i < RegisterFile::COUNT; ++i)
        file_pointers_[i] = &file_values_[i];
    if (uc_open(UC_ARCH_X86, UC_MODE_16, &uc_) != UC_ERR_OK) {
        uc_ = nullptr;
        return;
    }
    // Exits given as a list (none): a start then costs no flush of
    // translated code at the end address, and the processor is started
    // again for every interrupt it enters.
    uc_ctl_exits_enable(uc_);
    uc_mem_map_ptr(uc_, 0, MEMORY_BYTES, UC_PROT_ALL, memory.data());
    uc_mem_map(uc_, MEMORY_BYTES, ADDRESS_LIMIT - MEMORY_BYTES, UC_PROT_ALL);
    void* context = &hooks;
    uc_hook hook;
    uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&hook_code), context, 1, 0);
    uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&hook_interrupt), context, 1, 0);
    uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&hook_in), context, 1, 0, UC_X86_INS_IN);
    uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&hook_out), context, 1, 0, UC_X86_INS_OUT);
    uc_hook_add(uc_, &hook, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&hook_invalid), context, 1, 0);
}

UnicornCore::~UnicornCore()
{
    // A broken engine is left behind: freeing it may meet what the
    // translator left half made.
    if (uc_ != nullptr && !broken_)
        uc_close(uc_);
}

void UnicornCore::set_carry(bool on)
{
    const uint32_t eflags = reg32(UC_X86_REG_EFLAGS);
    set_reg(UC_X86_REG_EFLAGS, on ? (eflags | FLAG_CARRY) : (eflags & ~FLAG_CARRY));
}

void UnicornCore::read(RegisterFile* registers)
{
    std::fill(std::begin(file_values_), std::end(file_values_), 0);
    uc_reg_read_batch(uc_, const_cast<int*>(FILE_REGISTERS), file_pointers_, RegisterFile::COUNT);
    for (int i = 0; i < RegisterFile::COUNT; ++i)
        registers->value[i] = static_cast<uint32_t>(file_values_[i]);
}

uc_err UnicornCore::start(uint32_t linear)
{
    if (broken_)
        return UC_ERR_EXCEPTION;
    contain_translator_aborts();
    sigjmp_buf here;
    // volatile: set before the jump, read after it.
    volatile uc_err err = UC_ERR_EXCEPTION;
    if (sigsetjmp(here, 0) == 0) {
        translator_abort = &here;
        err = uc_emu_start(uc_, linear, NEVER_REACHED, 0, 0);
    } else {
        broken_ = true;
    }
    translator_abort = nullptr;
    return err;
}

void UnicornCore::stop()
{
    if (!broken_)
        uc_emu_stop(uc_);
}

}  // namespace sim
