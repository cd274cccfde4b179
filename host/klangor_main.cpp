// KLANGOR on the simulated PC, at the real pace: the program's own command
// line, texts and exit codes, and the speaker through the sound card (paced
// by it; without one, silently by the wall clock).
#include <unistd.h>

#include <cstdio>

#include "host/audio/speaker_audio.h"
#include "host/output_file.h"
#include "host/sim_options.h"
#include "machine/host/host_machine.h"
#include "player/klangor.h"
#include "sim/pc.h"

int main(int argc, char** argv)
{
    // Standard output sent by the shell to the sample file would be read
    // back as sound.
    if (argc >= 3) {
        const std::string clash = output_clash({NamedFile{"the sample file", argv[2]}}, {}, true);
        if (!clash.empty()) {
            std::fprintf(stderr, "klangor: %s\n", clash.c_str());
            return EXIT_BAD_OPTION;
        }
    }
    CheckedOutput console;
    console.adopt(STDOUT_FILENO, "standard output");

    sim::Pc pc;
    pc.set_console_echo(console.file());
    host_machine_attach(&pc);
    int code;
    {
        audio::SpeakerAudio sound(pc, audio::SpeakerAudioOptions{});
        code = player::main(argc, argv);
    }
    host_machine_attach(nullptr);
    // A failed standard output is told once the run is over; the program's
    // own exit code, when not 0, still wins.
    if (!console.close()) {
        std::fprintf(stderr, "klangor: %s\n", console.error().c_str());
        return code != 0 ? code : EXIT_OUTPUT_FAILED;
    }
    return code;
}
