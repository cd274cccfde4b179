// libFuzzer over the emulated PC: a .COM program of any bytes, run on one
// of the processors with a small limit in virtual time. Whatever it does,
// the run must end with a result: an exit code, and a one-line message
// when the program was at fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/com_program.h"
#include "io/exit_codes.h"
#include "sim/com_loader.h"
#include "sim/pc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte picks the processor; the rest is the program.
    if (size < 2 || size - 1 > sim::COM_MAX_BYTES)
        return 0;
    sim::CpuConfig cpu;
    cpu.model = sim::CPU_MODELS[data[0] % sim::CPU_MODELS.size()];
    sim::PcConfig config;
    // 2 ms: a few thousand instructions on the 8088 and some tens of
    // thousands on the 486, enough for a program to set the timer going
    // and take its interrupts. Bytes taken at random run through fresh
    // code all the way, each instruction decoded and translated anew: a
    // longer limit makes such an input take seconds.
    config.time_limit = PIT_CLOCK_HZ / 500;
    sim::Pc pc(config);
    const std::vector<uint8_t> image(data + 1, data + size);
    const CheckedRun run = run_com_image(pc, "FUZZ.COM", image, cpu, {"8000", "NONE.RAW"});
    const bool fault = run.exit_code == EXIT_CHECK_FAILED;
    if (run.exit_code < 0 || run.exit_code > 255 || (!run.error.empty() && !fault) ||
        run.error.find('\n') != std::string::npos)
        std::abort();
    return 0;
}
