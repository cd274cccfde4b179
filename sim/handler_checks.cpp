#include "sim/handler_checks.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

// The most SP moves within one stack from one instruction to the next.
constexpr int STACK_JUMP_BYTES = 512;

}  // namespace

uint32_t CpuStats::usual_instructions() const
{
    uint32_t best = 0;
    uint64_t best_count = 0;
    for (const auto& [instructions, path] : tick_paths) {
        if (path.count > best_count) {
            best = instructions;
            best_count = path.count;
        }
    }
    return best;
}

const TickPath* CpuStats::usual_path() const
{
    auto it = tick_paths.find(usual_instructions());
    return it == tick_paths.end() ? nullptr : &it->second;
}

uint32_t CpuStats::max_instructions() const
{
    return tick_paths.empty() ? 0 : tick_paths.rbegin()->first;
}

void HandlerFrame::begin(uint16_t ss, uint16_t sp_before_entry)
{
    const uint16_t sp = static_cast<uint16_t>(sp_before_entry - 6);
    stacks_[0] = Stack{ss, sp_before_entry, sp};
    stack_count_ = 1;
    current_stack_ = 0;
    last_ss_ = ss;
    last_sp_ = sp;
    track_sp(sp);
}

void HandlerFrame::sample_stack(uint16_t ss, uint16_t sp)
{
    ss_unknown_ = false;
    const bool ss_changed = ss != last_ss_;
    last_ss_ = ss;
    if (ss_changed)
        return;  // MOV SS: SP is loaded by the next instruction
    const int delta = static_cast<int16_t>(static_cast<uint16_t>(sp - last_sp_));
    last_sp_ = sp;
    Stack& cur = stacks_[current_stack_];
    if (cur.ss == ss && delta >= -STACK_JUMP_BYTES && delta <= STACK_JUMP_BYTES) {
        cur.low = std::min(cur.low, sp);
        return;
    }
    for (int i = 0; i < stack_count_; ++i) {
        Stack& s = stacks_[i];
        if (s.ss == ss && sp >= static_cast<uint16_t>(s.low - STACK_JUMP_BYTES) && sp <= s.top) {
            current_stack_ = i;
            s.low = std::min(s.low, sp);
            return;
        }
    }
    if (stack_count_ < MAX_STACKS) {
        current_stack_ = stack_count_++;
        stacks_[current_stack_] = Stack{ss, sp, sp};
    }
}

uint32_t HandlerFrame::stack_bytes() const
{
    uint32_t bytes = 0;
    for (int i = 0; i < stack_count_; ++i)
        bytes += static_cast<uint16_t>(stacks_[i].top - stacks_[i].low);
    return bytes;
}

std::string HandlerFrame::changed_register(const RegisterFile& now) const
{
    for (int i = 0; i < RegisterFile::COUNT; ++i) {
        if (now.value[i] == interrupted.value[i])
            continue;
        char text[160];
        std::snprintf(text, sizeof text,
                      "the IRQ 0 handler changed %s of the code it interrupted at %04X:%04X (%08X before, %08X "
                      "after)",
                      RegisterFile::NAMES[i], interrupted.value[RegisterFile::CS] & 0xFFFF, return_ip,
                      interrupted.value[i], now.value[i]);
        return text;
    }
    return "";
}

void record_tick(CpuStats* stats, const HandlerFrame& frame)
{
    ++stats->ticks;
    TickPath& path = stats->tick_paths[static_cast<uint32_t>(frame.instructions)];
    ++path.count;
    for (size_t i = 0; i < CPU_MODEL_COUNT; ++i)
        path.clock_sums[i] += frame.clocks[i];
    stats->stack_bytes_max = std::max(stats->stack_bytes_max, frame.stack_bytes());
}

}  // namespace sim
