#include "host/program_run.h"

#include <cstdio>
#include <string>
#include <vector>

#include "machine/host/host_machine.h"
#include "sim/end_of_run.h"

int run_program_checked(sim::Pc& pc, int argc, char** argv, const char* name)
{
    int code;
    std::vector<std::string> problems;
    try {
        code = host_program_start(argc, argv);
    } catch (const sim::ProgramTerminated& ended) {
        code = EXIT_END_OF_RUN_CHECK;
        char text[96];
        std::snprintf(text, sizeof text, "ended by DOS at a Ctrl-C (INT %02Xh) at clock %llu", ended.vector,
                      static_cast<unsigned long long>(ended.clock));
        problems.emplace_back(text);
    }
    for (std::string& p : sim::end_of_run_problems(pc))
        problems.push_back(std::move(p));
    if (problems.empty())
        return code;
    std::fflush(stdout);
    std::fprintf(stderr, "%s: end-of-run check: %s\n", name, sim::join_problems(problems).c_str());
    return EXIT_END_OF_RUN_CHECK;
}
