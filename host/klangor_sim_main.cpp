// KLANGOR on a configurable simulated PC: options for the machine and the
// run first, then the program's own arguments, passed on unchanged.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "host/speaker_audio.h"
#include "host/com_program.h"
#include "io/exit_codes.h"
#include "io/output_file.h"
#include "host/pacing.h"
#include "host/program_run.h"
#include "host/sim_options.h"
#include "host/host_machine.h"
#include "sim/pc.h"

namespace {

const char* const kProgram = "klangor-sim";

// Refuses the run before anything is run or written.
int refuse(const std::string& message)
{
    return report_failure(kProgram, EXIT_BAD_ARGUMENTS, message);
}

}  // namespace

int main(int argc, char** argv)
{
    // Every check comes before any output is opened: the options, the
    // program for --com, and that no output would write over an input or
    // another output.
    SimOptions options;
    const ParseResult parsed = parse_sim_options(argc, argv, &options);
    if (parsed.status == ParseStatus::help) {
        print_sim_help(stdout);
        return finish_standard_output(kProgram);
    }
    if (parsed.status == ParseStatus::version) {
        std::printf("%s %s\n", kProgram, KLANGOR_VERSION);
        return finish_standard_output(kProgram);
    }
    if (parsed.status == ParseStatus::bad_option)
        return refuse(parsed.message);
    if (!options.com_path.empty()) {
        std::vector<uint8_t> image;
        std::string error;
        if (!read_com_file(options.com_path, &image, &error))
            return refuse(error);
    }

    std::vector<NamedFile> inputs;
    if (parsed.first_program_arg + 1 < argc)
        inputs.push_back(NamedFile{"the sample file", argv[parsed.first_program_arg + 1]});
    if (!options.com_path.empty())
        inputs.push_back(NamedFile{"--com", options.com_path});
    std::vector<NamedFile> outputs;
    if (!options.trace_path.empty())
        outputs.push_back(NamedFile{"--trace", options.trace_path});
    if (!options.wav_path.empty())
        outputs.push_back(NamedFile{"--wav", options.wav_path});
    const std::string clash = output_clash(inputs, outputs, true);
    if (!clash.empty())
        return refuse(clash);

    // The outputs: files are put in place at the end, whole (see
    // io/output_file.h); one that cannot be opened stops the run here,
    // and the others are left as they were.
    CheckedOutput trace;
    if (!options.trace_path.empty()) {
        if (!trace.create(options.trace_path))
            return refuse(trace.error());
        static char buffer[1 << 16];
        std::setvbuf(trace.file(), buffer, _IOFBF, sizeof buffer);
    }
    CheckedOutput console;
    console.adopt(STDOUT_FILENO, "standard output");

    // The program sees its own name and the arguments after the options.
    std::vector<char*> program_argv;
    program_argv.push_back(argv[0]);
    for (int i = parsed.first_program_arg; i < argc; ++i)
        program_argv.push_back(argv[i]);
    program_argv.push_back(nullptr);

    // Whatever the program does, the run ends: at the limit in virtual time.
    const int first = parsed.first_program_arg;
    const uint64_t limit_ms = options.time_limit_ms != 0
                                  ? options.time_limit_ms
                                  : default_time_limit_ms(first < argc ? argv[first] : nullptr,
                                                          first + 1 < argc ? argv[first + 1] : nullptr);
    options.pc.time_limit = time_limit_clocks(limit_ms);
    sim::Pc pc(options.pc);
    pc.dos().set_console_echo(console.file());
    pc.set_trace(trace.file());
    // Sound paces the run itself: by the sound card, or by the wall clock
    // unless --fast.
    std::unique_ptr<audio::SpeakerAudio> sound;
    if (options.play || !options.wav_path.empty()) {
        audio::SpeakerAudioOptions sound_options;
        sound_options.sound_card = options.play;
        sound_options.real_pace = !options.fast;
        sound_options.speaker_model = !options.no_filter;
        sound_options.wav_path = options.wav_path;
        sound_options.program_name = kProgram;
        sound = std::make_unique<audio::SpeakerAudio>(pc, sound_options);
        if (!sound->ok())
            return refuse(sound->error());
    }
    host_machine_attach(&pc);
    CheckedRun run;
    {
        std::unique_ptr<RealTimePacer> pacer;
        if (!options.fast && sound == nullptr)
            pacer = std::make_unique<RealTimePacer>(pc);
        if (options.com_path.empty()) {
            run = run_checked(pc, host_program_start, static_cast<int>(program_argv.size()) - 1,
                              program_argv.data());
        } else {
            const std::vector<std::string> args(program_argv.begin() + 1, program_argv.end() - 1);
            run = run_com_program(pc, options.com_path, options.cpu, args);
        }
    }
    const int code = report_checked_run(run, kProgram);
    if (options.cpu_stats && !options.com_path.empty() && run.loaded)
        print_cpu_stats(stderr, run);
    // A failed output is told once the run is over.
    bool output_failed = false;
    if (sound != nullptr) {
        sound->finish();
        if (!sound->ok()) {
            report_failure(kProgram, EXIT_OUTPUT_FAILED, sound->error());
            output_failed = true;
        }
        if (options.play && sound->pacing() == audio::SoundOutput::Pacing::Device)
            std::fprintf(stderr,
                         "%s: sound card: %llu underruns, first sound %.0f ms after the start "
                         "(%.0f ms after the speaker first moved)\n",
                         kProgram, static_cast<unsigned long long>(sound->underruns()),
                         sound->first_sound_since_start_ms(), sound->first_sound_ms());
    }
    host_machine_attach(nullptr);
    for (CheckedOutput* out : {&trace, &console}) {
        if (!out->close()) {
            report_failure(kProgram, EXIT_OUTPUT_FAILED, out->error());
            output_failed = true;
        }
    }
    return exit_code_after_outputs(code, output_failed);
}
