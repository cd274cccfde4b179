#include "sim/cpu_model.h"

#include <cstring>

namespace sim {

const char* cpu_model_name(CpuModel model)
{
    constexpr const char* names[CPU_MODEL_COUNT] = {"8088", "8086", "80186", "80286", "386sx", "386dx", "486"};
    return names[model_index(model)];
}

bool parse_cpu_model(const char* text, CpuModel* model)
{
    for (CpuModel m : CPU_MODELS) {
        if (std::strcmp(text, cpu_model_name(m)) == 0) {
            *model = m;
            return true;
        }
    }
    return false;
}

const char* instruction_set_name(InstructionSet set)
{
    constexpr const char* names[INSTRUCTION_SET_COUNT] = {"8086/8088", "80186", "80286", "386", "486"};
    return names[static_cast<size_t>(set)];
}

}  // namespace sim
