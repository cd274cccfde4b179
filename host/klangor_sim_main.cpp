// KLANGOR on a configurable simulated PC: options for the machine and the
// run first, then the program's own arguments, passed on unchanged.
#include <cstdio>
#include <memory>
#include <vector>

#include "host/audio/speaker_audio.h"
#include "host/com_program.h"
#include "host/pacing.h"
#include "host/sim_options.h"
#include "machine/host/host_machine.h"
#include "player/klangor.h"
#include "sim/pc.h"

int main(int argc, char** argv)
{
    SimOptions options;
    const ParseResult parsed = parse_sim_options(argc, argv, &options);
    if (parsed.status == ParseStatus::help) {
        print_sim_help(stdout);
        return 0;
    }
    if (parsed.status == ParseStatus::bad_option) {
        std::fprintf(stderr, "klangor-sim: %s\n", parsed.message.c_str());
        return EXIT_BAD_OPTION;
    }
    if (options.cpu_stats && options.com_path.empty()) {
        std::fprintf(stderr, "klangor-sim: --cpu-stats needs --com\n");
        return EXIT_BAD_OPTION;
    }

    std::FILE* trace = nullptr;
    if (!options.trace_path.empty()) {
        trace = std::fopen(options.trace_path.c_str(), "w");
        if (trace == nullptr) {
            std::fprintf(stderr, "klangor-sim: cannot write the trace to %s\n", options.trace_path.c_str());
            return EXIT_BAD_OPTION;
        }
        static char buffer[1 << 16];
        std::setvbuf(trace, buffer, _IOFBF, sizeof buffer);
    }

    // The program sees its own name and the arguments after the options.
    std::vector<char*> program_argv;
    program_argv.push_back(argv[0]);
    for (int i = parsed.first_program_arg; i < argc; ++i)
        program_argv.push_back(argv[i]);
    program_argv.push_back(nullptr);

    sim::Pc pc(options.pc);
    pc.set_console_echo(stdout);
    pc.set_trace(trace);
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
            code = player::main(static_cast<int>(program_argv.size()) - 1, program_argv.data());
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
    if (sound != nullptr) {
        sound->finish();
        if (!sound->ok())
            std::fprintf(stderr, "klangor-sim: %s\n", sound->error().c_str());
        if (options.play && sound->pacing() == audio::SoundOutput::Pacing::Device)
            std::fprintf(stderr,
                         "klangor-sim: sound card: %llu underruns, first sound %.0f ms after the start "
                         "(%.0f ms after the speaker first moved)\n",
                         static_cast<unsigned long long>(sound->underruns()), sound->first_sound_since_start_ms(),
                         sound->first_sound_ms());
    }
    host_machine_attach(nullptr);
    if (trace != nullptr)
        std::fclose(trace);
    return code;
}
