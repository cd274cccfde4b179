// KLANGOR on the simulated PC, at the real pace: the program's own command
// line, texts and exit codes, and the speaker through the sound card (paced
// by it; without one, silently by the wall clock). The end-of-run check
// runs here too.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/speaker_audio.h"
#include "io/exit_codes.h"
#include "io/checked_output.h"
#include "io/output_clash.h"
#include "host/program_run.h"
#include "host/host_machine.h"
#include "sim/pc.h"

namespace {

const char* const PROGRAM = "klangor";

void print_help()
{
    std::printf("Usage: klangor play_frequency raw_sound_file\n"
                "       klangor --help | --version\n"
                "\n"
                "Plays a headerless unsigned 8-bit mono sample file the way KLANGOR plays it\n"
                "through a PC speaker: KLANGOR runs on a simulated PC and the speaker is heard\n"
                "on the sound card.\n"
                "\n"
                "Arguments:\n"
                "  play_frequency  the play rate in Hz, a decimal number from 4679 to 22050\n"
                "  raw_sound_file  the sample file, played from its first byte to its last\n"
                "\n"
                "Options (alone on the command line):\n"
                "  --help          this text\n"
                "  --version       the version\n"
                "\n"
                "Exit codes: 0 played, 1 wrong number of arguments, 2 invalid play frequency,\n"
                "3 insufficient memory, 4 error opening the file, 5 error reading the file;\n"
                "%d standard output sent by the shell to the sample file (nothing is played);\n"
                "%d the end-of-run check found the simulated PC not as the program found it;\n"
                "%d writing standard output failed. The last three with a one-line message on\n"
                "standard error.\n",
                EXIT_BAD_ARGUMENTS, EXIT_CHECK_FAILED, EXIT_OUTPUT_FAILED);
}

}  // namespace

int main(int argc, char** argv)
{
    // Anything else, "--" words included, is the program's own command line.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        print_help();
        return finish_standard_output(PROGRAM);
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s %s\n", PROGRAM, KLANGOR_VERSION);
        return finish_standard_output(PROGRAM);
    }

    // Standard output sent by the shell to the sample file would be read
    // back as sound.
    if (argc >= 3) {
        const std::string clash = output_clash({NamedFile{"the sample file", argv[2]}}, {}, true);
        if (!clash.empty())
            return report_failure(PROGRAM, EXIT_BAD_ARGUMENTS, clash);
    }
    CheckedOutput console;
    console.adopt(STDOUT_FILENO, "standard output");

    sim::Pc pc;
    pc.dos().set_console_echo(console.file());
    host_machine_attach(&pc);
    int code;
    {
        audio::SpeakerAudio sound(pc, audio::SpeakerAudioOptions{});
        code = report_checked_run(run_checked(pc, host_program_start, argc, argv), PROGRAM);
    }
    host_machine_attach(nullptr);
    // A failed standard output is told once the run is over.
    const bool output_failed = !console.close();
    if (output_failed)
        report_failure(PROGRAM, EXIT_OUTPUT_FAILED, console.error());
    return exit_code_after_outputs(code, output_failed);
}
