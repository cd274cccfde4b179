// KLANGOR on a configurable simulated PC: options for the machine and the
// run first, then the program's own arguments, passed on unchanged.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "host/speaker_audio.h"
#include "host/com_program.h"
#include "io/exit_codes.h"
#include "io/checked_output.h"
#include "io/output_clash.h"
#include "host/pacing.h"
#include "host/program_run.h"
#include "host/sim_options.h"
#include "host/host_machine.h"
#include "sim/pc.h"

namespace {

const char* const PROGRAM = "klangor-sim";

// Refuses the run before anything is run or written.
int refuse(const std::string& message)
{
    return report_failure(PROGRAM, EXIT_BAD_ARGUMENTS, message);
}

// Every check that comes before any output is opened: the program for
// --com (read here, once, into `com_image`), and that no output would
// write over an input or another output. The message that refuses the
// run, or empty.
std::string check_before_run(const SimOptions& options, const char* sample_file, std::vector<uint8_t>* com_image)
{
    std::string error;
    if (!options.com_path.empty() && !read_com_file(options.com_path, com_image, &error))
        return error;

    std::vector<NamedFile> inputs;
    if (sample_file != nullptr)
        inputs.push_back(NamedFile{"the sample file", sample_file});
    if (!options.com_path.empty())
        inputs.push_back(NamedFile{"--com", options.com_path});
    std::vector<NamedFile> outputs;
    if (!options.trace_path.empty())
        outputs.push_back(NamedFile{"--trace", options.trace_path});
    if (!options.wav_path.empty())
        outputs.push_back(NamedFile{"--wav", options.wav_path});
    return output_clash(inputs, outputs, true);
}

// The speaker's sound for --play and --wav; null without either. Its
// error() tells when it could not be started.
std::unique_ptr<audio::SpeakerAudio> start_sound(sim::Pc& pc, const SimOptions& options)
{
    if (!options.play && options.wav_path.empty())
        return nullptr;
    audio::SpeakerAudioOptions sound_options;
    sound_options.sound_card = options.play;
    sound_options.real_pace = !options.fast;
    sound_options.speaker_model = !options.no_filter;
    sound_options.wav_path = options.wav_path;
    sound_options.program_name = PROGRAM;
    return std::make_unique<audio::SpeakerAudio>(pc, sound_options);
}

// The host build of KLANGOR, or the .COM program, with the program's own
// name and the arguments after the options; paced by the wall clock unless
// --fast or the sound paces it.
CheckedRun run_program(sim::Pc& pc, const SimOptions& options, const std::vector<uint8_t>& com_image,
                       bool sound_paces, std::vector<char*> program_argv)
{
    std::unique_ptr<RealTimePacer> pacer;
    if (!options.fast && !sound_paces)
        pacer = std::make_unique<RealTimePacer>(pc);
    if (options.com_path.empty()) {
        program_argv.push_back(nullptr);
        return run_checked(pc, host_program_start, static_cast<int>(program_argv.size()) - 1,
                           program_argv.data());
    }
    const std::vector<std::string> args(program_argv.begin() + 1, program_argv.end());
    return run_com_image(pc, options.com_path, com_image, options.cpu, args);
}

// Finishes the sound (with --play, its underruns told) and closes the
// outputs, telling each that failed: whether any did.
bool finish_outputs(audio::SpeakerAudio* sound, bool play, std::initializer_list<CheckedOutput*> outputs)
{
    bool failed = false;
    if (sound != nullptr) {
        sound->finish();
        if (!sound->ok()) {
            report_failure(PROGRAM, EXIT_OUTPUT_FAILED, sound->error());
            failed = true;
        }
        if (play && sound->pacing() == audio::SoundOutput::Pacing::Device)
            std::fprintf(stderr,
                         "%s: sound card: %llu underruns, first sound %.0f ms after the start "
                         "(%.0f ms after the speaker first moved)\n",
                         PROGRAM, static_cast<unsigned long long>(sound->underruns()),
                         sound->first_sound_since_start_ms(), sound->first_sound_ms());
    }
    for (CheckedOutput* out : outputs) {
        if (!out->close()) {
            report_failure(PROGRAM, EXIT_OUTPUT_FAILED, out->error());
            failed = true;
        }
    }
    return failed;
}

}  // namespace

int main(int argc, char** argv)
{
    SimOptions options;
    const ParseResult parsed = parse_sim_options(argc, argv, &options);
    if (parsed.status == ParseStatus::help) {
        print_sim_help(stdout);
        return finish_standard_output(PROGRAM);
    }
    if (parsed.status == ParseStatus::version) {
        std::printf("%s %s\n", PROGRAM, KLANGOR_VERSION);
        return finish_standard_output(PROGRAM);
    }
    if (parsed.status == ParseStatus::bad_option)
        return refuse(parsed.message);
    std::vector<uint8_t> com_image;
    const char* sample_file = parsed.first_program_arg + 1 < argc ? argv[parsed.first_program_arg + 1] : nullptr;
    const std::string refused = check_before_run(options, sample_file, &com_image);
    if (!refused.empty())
        return refuse(refused);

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

    // Whatever the program does, the run ends: at the limit in virtual time.
    const int first = parsed.first_program_arg;
    const uint64_t limit_ms = options.time_limit_ms != 0
                                  ? options.time_limit_ms
                                  : default_time_limit_ms(first < argc ? argv[first] : nullptr, sample_file);
    options.pc.time_limit = time_limit_clocks(limit_ms);
    sim::Pc pc(options.pc);
    pc.dos().set_console_echo(console.file());
    pc.set_trace(trace.file());
    const std::unique_ptr<audio::SpeakerAudio> sound = start_sound(pc, options);
    if (sound != nullptr && !sound->ok())
        return refuse(sound->error());

    std::vector<char*> program_argv{argv[0]};
    program_argv.insert(program_argv.end(), argv + parsed.first_program_arg, argv + argc);
    host_machine_attach(&pc);
    const CheckedRun run = run_program(pc, options, com_image, sound != nullptr, program_argv);
    const int code = report_checked_run(run, PROGRAM);
    if (options.cpu_stats && !options.com_path.empty() && run.loaded)
        print_cpu_stats(stderr, run);
    // A failed output is told once the run is over.
    const bool output_failed = finish_outputs(sound.get(), options.play, {&trace, &console});
    host_machine_attach(nullptr);
    return exit_code_after_outputs(code, output_failed);
}
