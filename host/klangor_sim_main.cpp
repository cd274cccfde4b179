// KLANGOR on a configurable simulated PC: options for the machine and the
// run first, then the program's own arguments, passed on unchanged.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "host/audio/speaker_audio.h"
#include "host/com_program.h"
#include "host/output_file.h"
#include "host/pacing.h"
#include "host/program_run.h"
#include "host/sim_options.h"
#include "machine/host/host_machine.h"
#include "sim/pc.h"

int main(int argc, char** argv)
{
    // Every check comes before any output is opened: the options, the
    // program for --com, and that no output would write over an input or
    // another output.
    SimOptions options;
    const ParseResult parsed = parse_sim_options(argc, argv, &options);
    if (parsed.status == ParseStatus::help) {
        print_sim_help(stdout);
        return finish_standard_output("klangor-sim");
    }
    if (parsed.status == ParseStatus::version) {
        std::printf("klangor-sim " KLANGOR_VERSION "\n");
        return finish_standard_output("klangor-sim");
    }
    if (parsed.status == ParseStatus::bad_option) {
        std::fprintf(stderr, "klangor-sim: %s\n", parsed.message.c_str());
        return EXIT_BAD_OPTION;
    }
    if (!options.com_path.empty()) {
        std::vector<uint8_t> image;
        std::string error;
        if (!read_com_file(options.com_path, &image, &error)) {
            std::fprintf(stderr, "klangor-sim: %s\n", error.c_str());
            return EXIT_BAD_OPTION;
        }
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
    if (!clash.empty()) {
        std::fprintf(stderr, "klangor-sim: %s\n", clash.c_str());
        return EXIT_BAD_OPTION;
    }

    // The outputs: files are put in place at the end, whole (see
    // host/output_file.h); one that cannot be opened stops the run here,
    // and the others are left as they were.
    CheckedOutput trace;
    if (!options.trace_path.empty()) {
        if (!trace.create(options.trace_path)) {
            std::fprintf(stderr, "klangor-sim: %s\n", trace.error().c_str());
            return EXIT_BAD_OPTION;
        }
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
        sound_options.program_name = "klangor-sim";
        sound = std::make_unique<audio::SpeakerAudio>(pc, sound_options);
        if (!sound->ok()) {
            std::fprintf(stderr, "klangor-sim: %s\n", sound->error().c_str());
            return EXIT_BAD_OPTION;
        }
    }
    host_machine_attach(&pc);
    int code;
    ComRun com;
    {
        std::unique_ptr<RealTimePacer> pacer;
        if (!options.fast && sound == nullptr)
            pacer = std::make_unique<RealTimePacer>(pc);
        if (options.com_path.empty()) {
            const CheckedRun run = run_checked(pc, host_program_start, static_cast<int>(program_argv.size()) - 1,
                                               program_argv.data());
            code = report_checked_run(run, "klangor-sim");
        } else {
            const std::vector<std::string> args(program_argv.begin() + 1, program_argv.end() - 1);
            com = run_com_program(pc, options.com_path, options.cpu, args);
            code = com.exit_code;
            if (!com.loaded) {
                std::fprintf(stderr, "klangor-sim: %s\n", com.error.c_str());
                code = EXIT_BAD_OPTION;
            } else if (!com.error.empty()) {
                std::fprintf(stderr, "klangor-sim: %s\n", com.error.c_str());
            }
        }
    }
    if (options.cpu_stats && com.loaded)
        print_cpu_stats(stderr, com);
    // A failed output is told once the run is over; the program's own exit
    // code, when not 0, still wins.
    bool output_failed = false;
    if (sound != nullptr) {
        sound->finish();
        if (!sound->ok()) {
            std::fprintf(stderr, "klangor-sim: %s\n", sound->error().c_str());
            output_failed = true;
        }
        if (options.play && sound->pacing() == audio::SoundOutput::Pacing::Device)
            std::fprintf(stderr,
                         "klangor-sim: sound card: %llu underruns, first sound %.0f ms after the start "
                         "(%.0f ms after the speaker first moved)\n",
                         static_cast<unsigned long long>(sound->underruns()), sound->first_sound_since_start_ms(),
                         sound->first_sound_ms());
    }
    host_machine_attach(nullptr);
    for (CheckedOutput* out : {&trace, &console}) {
        if (!out->close()) {
            std::fprintf(stderr, "klangor-sim: %s\n", out->error().c_str());
            output_failed = true;
        }
    }
    return code != 0 ? code : output_failed ? EXIT_OUTPUT_FAILED : 0;
}
