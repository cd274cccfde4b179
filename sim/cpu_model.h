// The processors the emulated PC can have, one of each PC generation, with
// the clock each usually ran at in a PC of its day.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sim/pit.h"

namespace sim {

enum class CpuModel : uint8_t { i8088, i8086, i80186, i80286, i386sx, i386dx, i486 };
constexpr size_t CPU_MODEL_COUNT = 7;
constexpr std::array<CpuModel, CPU_MODEL_COUNT> CPU_MODELS = {
    CpuModel::i8088,  CpuModel::i8086,  CpuModel::i80186, CpuModel::i80286,
    CpuModel::i386sx, CpuModel::i386dx, CpuModel::i486,
};
constexpr size_t model_index(CpuModel model) { return static_cast<size_t>(model); }

// A figure for every model, indexed by model_index().
template <typename T>
using PerModel = std::array<T, CPU_MODEL_COUNT>;

// The instruction sets: the 8088 and the 8086 share one, as do the 386SX
// and the 386DX.
enum class InstructionSet : uint8_t { i8086, i80186, i80286, i386, i486 };
constexpr size_t INSTRUCTION_SET_COUNT = 5;

constexpr InstructionSet instruction_set(CpuModel model)
{
    constexpr InstructionSet sets[CPU_MODEL_COUNT] = {
        InstructionSet::i8086, InstructionSet::i8086, InstructionSet::i80186, InstructionSet::i80286,
        InstructionSet::i386,  InstructionSet::i386,  InstructionSet::i486,
    };
    return sets[model_index(model)];
}

// The name --cpu takes: "8088", "8086", "80186", "80286", "386sx", "386dx",
// "486".
const char* cpu_model_name(CpuModel model);
// The processor named as --cpu names it; false for any other text.
bool parse_cpu_model(const char* text, CpuModel* model);
// "8086/8088", "80186", "80286", "386", "486": the oldest processors with
// this instruction set, for messages.
const char* instruction_set_name(InstructionSet set);

// The usual clock of each in a PC: the IBM PC and XT's 8088 at 4.77 MHz
// (the 14.31818 MHz crystal divided by 3, four processor clocks to a timer
// clock); 8 MHz for the 8086 (AT&T 6300, Olivetti M24), the 80186 (Tandy
// 2000) and the 80286 (IBM AT 5170 from 1986); 16 MHz for the 386SX, 25 MHz
// for the 386DX and 33 MHz for the 486.
constexpr uint32_t cpu_default_clock_hz(CpuModel model)
{
    constexpr uint32_t hz[CPU_MODEL_COUNT] = {
        4 * PIT_CLOCK_HZ, 8000000, 8000000, 8000000, 16000000, 25000000, 33000000,
    };
    return hz[model_index(model)];
}

}  // namespace sim
