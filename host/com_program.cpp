#include "host/com_program.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "sim/end_of_run.h"

namespace {

bool read_file(const std::string& path, std::string* bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    *bytes = text.str();
    return !in.bad();
}

std::string base_name(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (char& c : name)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return name;
}

// KLANGOR.COM's link map is KLANGOR.map beside it.
std::string map_path(const std::string& com_path)
{
    const size_t dot = com_path.find_last_of('.');
    const size_t slash = com_path.find_last_of('/');
    const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                                 ? com_path.substr(0, dot)
                                 : com_path;
    return stem + ".map";
}

// A symbol's offset in a NASM map ("Real  Virtual  Name" lines under
// "-- Symbols"), false when the map has no such symbol.
bool find_nasm_symbol(const std::string& map_text, const std::string& name, uint32_t* offset)
{
    std::istringstream in(map_text);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long real = 0, virtual_address = 0;
        char symbol[128];
        if (std::sscanf(line.c_str(), " %lx %lx %127s", &real, &virtual_address, symbol) == 3 && name == symbol) {
            *offset = static_cast<uint32_t>(virtual_address);
            return true;
        }
    }
    return false;
}

}  // namespace

ComRun run_com_program(sim::Pc& pc, const std::string& path, const sim::CpuConfig& config,
                       const std::vector<std::string>& args)
{
    ComRun run;
    run.config = config;
    std::string bytes;
    if (!read_file(path, &bytes)) {
        run.error = "cannot read the program " + path;
        return run;
    }
    std::string map;
    if (read_file(map_path(path), &map)) {
        uint32_t begin = 0, end = 0;
        if (sim::find_function_in_map(map, "sv_wait", sim::PSP_SEGMENT, &begin, &end)) {
            run.config.idle_begin = begin;
            run.config.idle_end = end;
        } else if (find_nasm_symbol(map, "sv_wait", &begin) && find_nasm_symbol(map, "sv_wait_end", &end)) {
            const uint32_t base = uint32_t{sim::PSP_SEGMENT} * sim::PARAGRAPH_BYTES;
            run.config.idle_begin = base + begin;
            run.config.idle_end = base + end;
        }
    }
    sim::Cpu cpu(pc, run.config);
    const std::vector<uint8_t> image(bytes.begin(), bytes.end());
    if (!cpu.load_com(image, base_name(path), args, &run.error))
        return run;
    run.loaded = true;
    const sim::RunResult result = cpu.run();
    run.stats = cpu.stats();
    if (result.end == sim::RunEnd::exited || result.end == sim::RunEnd::ended_by_dos) {
        // The machine as the program left it, as for the host build.
        std::vector<std::string> problems;
        if (result.end == sim::RunEnd::ended_by_dos)
            problems.push_back(result.message);
        for (std::string& p : sim::end_of_run_problems(pc))
            problems.push_back(std::move(p));
        run.exit_code = problems.empty() ? result.exit_code : EXIT_CHECK_FAILED;
        if (!problems.empty())
            run.error = "end-of-run check: " + sim::join_problems(problems);
        run.end_of_run_problems = std::move(problems);
    } else {
        run.exit_code = EXIT_CHECK_FAILED;
        run.error = result.message;
    }
    return run;
}

void print_cpu_stats(std::FILE* out, const ComRun& run)
{
    const sim::CpuStats& s = run.stats;
    const sim::TickPath* usual = s.usual_path();
    const uint32_t usual_clocks = usual == nullptr ? 0
                                  : run.config.model == sim::CpuModel::i386sx ? usual->clocks_386sx
                                  : run.config.model == sim::CpuModel::i486  ? usual->clocks_486
                                                                              : usual->clocks_386dx;
    // The usual tick's share of the processor at the rate channel 0 ran at.
    const double ticks_per_second =
        s.channel0_period_clocks == 0 ? 0.0 : double(sim::PIT_CLOCK_HZ) / s.channel0_period_clocks;
    const double busy = 100.0 * usual_clocks * ticks_per_second / run.config.clock_hz;
    std::fprintf(out, "cpu model %s\n", sim::cpu_model_name(run.config.model));
    std::fprintf(out, "cpu clock_hz %u\n", run.config.clock_hz);
    std::fprintf(out, "cpu instructions %llu\n", static_cast<unsigned long long>(s.instructions));
    std::fprintf(out, "cpu ticks %llu\n", static_cast<unsigned long long>(s.ticks));
    std::fprintf(out, "cpu tick_usual_instructions %u\n", s.usual_instructions());
    std::fprintf(out, "cpu tick_usual_clocks_386dx %u\n", usual == nullptr ? 0 : usual->clocks_386dx);
    std::fprintf(out, "cpu tick_usual_clocks_386sx %u\n", usual == nullptr ? 0 : usual->clocks_386sx);
    std::fprintf(out, "cpu tick_usual_clocks_486 %u\n", usual == nullptr ? 0 : usual->clocks_486);
    std::fprintf(out, "cpu tick_max_instructions %u\n", s.max_instructions());
    std::fprintf(out, "cpu stack_bytes_max %u\n", s.stack_bytes_max);
    std::fprintf(out, "cpu tick_busy_percent %.1f\n", busy);
}
