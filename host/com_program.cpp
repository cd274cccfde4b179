#include "host/com_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "io/exit_codes.h"
#include "io/file_io.h"
#include "host/program_map.h"
#include "sim/com_loader.h"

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

}  // namespace

bool read_com_file(const std::string& path, std::vector<uint8_t>* image, std::string* error)
{
    // A FIFO would be opened only to wait for a writer: it, and anything
    // else that is not a file, is refused before it is opened.
    struct stat named{};
    if (stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) {
        *error = "--com " + escaped(path) + ": not a regular file (a FIFO, a device or a socket); a program is read "
                 "from a file";
        return false;
    }
    int open_error = 0;
    const int fd = open_input_file(path, &open_error);
    if (fd < 0) {
        *error = "--com " + escaped(path) + ": " + error_text(open_error);
        return false;
    }
    struct stat st{};
    fstat(fd, &st);
    // One byte more than a program may have tells one that is too long.
    image->assign(sim::COM_MAX_BYTES + 1, 0);
    size_t got = 0;
    while (got < image->size()) {
        const ssize_t n = ::read(fd, image->data() + got, image->size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = "--com " + escaped(path) + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    image->resize(got);
    const std::string problem = sim::com_size_problem(static_cast<uint64_t>(st.st_size));
    if (!problem.empty()) {
        *error = "--com " + escaped(path) + ": " + problem;
        return false;
    }
    return true;
}

CheckedRun run_com_program(sim::Pc& pc, const std::string& path, const sim::CpuConfig& config,
                           const std::vector<std::string>& args)
{
    std::vector<uint8_t> image;
    CheckedRun refused{EXIT_BAD_ARGUMENTS, {}};
    refused.loaded = false;
    if (!read_com_file(path, &image, &refused.error))
        return refused;
    return run_com_image(pc, path, image, config, args);
}

CheckedRun run_com_image(sim::Pc& pc, const std::string& path, const std::vector<uint8_t>& image,
                         const sim::CpuConfig& config, const std::vector<std::string>& args)
{
    CheckedRun run{EXIT_BAD_ARGUMENTS, {}};
    run.loaded = false;
    run.config = config;
    run.config.clock_hz = config.hz();
    std::string map;
    uint32_t begin = 0, end = 0;
    if (read_file(map_path_for(path), &map) && find_wait_range(map, &begin, &end)) {
        const uint32_t segment_base = uint32_t{sim::PSP_SEGMENT} * sim::PARAGRAPH_BYTES;
        run.config.idle_begin = segment_base + begin;
        run.config.idle_end = segment_base + end;
    }
    sim::Cpu cpu(pc, run.config);
    if (!cpu.load_com(image, base_name(path), args, &run.error))
        return run;
    run.loaded = true;
    const sim::RunResult result = cpu.run();
    run.stats = cpu.stats();
    run.exit_code = result.exit_code;
    if (result.end == sim::RunEnd::exited || result.end == sim::RunEnd::ended_by_dos) {
        // The machine as the program left it, as for the host build.
        if (result.end == sim::RunEnd::ended_by_dos)
            run.problems.push_back(result.message);
        check_end_of_run(pc, &run);
    } else {
        run.exit_code = EXIT_CHECK_FAILED;
        run.error = result.message;
    }
    return run;
}

void print_cpu_stats(std::FILE* out, const CheckedRun& run)
{
    const sim::CpuStats& s = run.stats;
    const sim::TickPath* usual = s.usual_path();
    const uint32_t usual_clocks = usual == nullptr ? 0 : usual->clocks_on(run.config.model);
    // The usual tick's share of the processor at the rate channel 0 ran at.
    const double ticks_per_second =
        s.channel0_period_clocks == 0 ? 0.0 : double(PIT_CLOCK_HZ) / s.channel0_period_clocks;
    const double busy = 100.0 * usual_clocks * ticks_per_second / run.config.clock_hz;
    std::fprintf(out, "cpu model %s\n", sim::cpu_model_name(run.config.model));
    std::fprintf(out, "cpu clock_hz %u\n", run.config.clock_hz);
    std::fprintf(out, "cpu instructions %llu\n", static_cast<unsigned long long>(s.instructions));
    std::fprintf(out, "cpu clocks %llu\n", static_cast<unsigned long long>(s.clocks));
    std::fprintf(out, "cpu ticks %llu\n", static_cast<unsigned long long>(s.ticks));
    std::fprintf(out, "cpu tick_usual_instructions %u\n", s.usual_instructions());
    for (sim::CpuModel m : sim::CPU_MODELS)
        std::fprintf(out, "cpu tick_usual_clocks_%s %u\n", sim::cpu_model_name(m),
                     usual == nullptr ? 0 : usual->clocks_on(m));
    std::fprintf(out, "cpu tick_max_instructions %u\n", s.max_instructions());
    std::fprintf(out, "cpu stack_bytes_max %u\n", s.stack_bytes_max);
    std::fprintf(out, "cpu tick_busy_percent %.1f\n", busy);
}
