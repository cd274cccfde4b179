#include "host/program_run.h"

#include <cstdio>

#include "sim/end_of_run.h"

CheckedRun run_checked(sim::Pc& pc, int (*program)(int, char**), int argc, char** argv)
{
    CheckedRun run{0, {}, {}};
    try {
        run.exit_code = program(argc, argv);
    } catch (const sim::MachineFault& fault) {
        run.exit_code = EXIT_CHECK_FAILED;
        run.fault = fault.message;
        return run;
    } catch (const sim::ProgramTerminated& ended) {
        run.exit_code = EXIT_CHECK_FAILED;
        char text[96];
        std::snprintf(text, sizeof text, "ended by DOS at a Ctrl-C (INT %02Xh) at clock %llu", ended.vector,
                      static_cast<unsigned long long>(ended.clock));
        run.problems.emplace_back(text);
    }
    for (std::string& p : sim::end_of_run_problems(pc))
        run.problems.push_back(std::move(p));
    return run;
}

int report_checked_run(const CheckedRun& run, const char* name)
{
    if (!run.fault.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", name, run.fault.c_str());
        return EXIT_CHECK_FAILED;
    }
    if (run.problems.empty())
        return run.exit_code;
    std::fflush(stdout);
    std::fprintf(stderr, "%s: end-of-run check: %s\n", name, sim::join_problems(run.problems).c_str());
    return EXIT_CHECK_FAILED;
}
