#include "host/program_run.h"

#include "io/exit_codes.h"
#include "sim/end_of_run.h"

CheckedRun run_checked(sim::Pc& pc, int (*program)(int, char**), int argc, char** argv)
{
    CheckedRun run{0, {}};
    try {
        run.exit_code = program(argc, argv);
    } catch (const sim::MachineFault& fault) {
        run.exit_code = EXIT_CHECK_FAILED;
        run.error = fault.message;
        return run;
    } catch (const sim::ProgramTerminated& ended) {
        run.problems.push_back(ended.message());
    }
    check_end_of_run(pc, &run);
    return run;
}

void check_end_of_run(const sim::Pc& pc, CheckedRun* run)
{
    for (std::string& p : sim::end_of_run_problems(pc))
        run->problems.push_back(std::move(p));
    if (run->problems.empty())
        return;
    run->exit_code = EXIT_CHECK_FAILED;
    run->error = "end-of-run check: " + sim::join_problems(run->problems);
}

int report_checked_run(const CheckedRun& run, const char* program)
{
    return run.error.empty() ? run.exit_code : report_failure(program, run.exit_code, run.error);
}
