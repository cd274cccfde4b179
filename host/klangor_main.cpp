// KLANGOR on the simulated PC, at the real pace: the program's own command
// line, texts and exit codes, and the speaker through the sound card (paced
// by it; without one, silently by the wall clock). The end-of-run check
// runs here too.
#include <cstdio>

#include "host/audio/speaker_audio.h"
#include "host/program_run.h"
#include "machine/host/host_machine.h"
#include "sim/pc.h"

int main(int argc, char** argv)
{
    sim::Pc pc;
    pc.set_console_echo(stdout);
    host_machine_attach(&pc);
    int code;
    {
        audio::SpeakerAudio sound(pc, audio::SpeakerAudioOptions{});
        code = report_checked_run(run_checked(pc, host_program_start, argc, argv), "klangor");
    }
    host_machine_attach(nullptr);
    return code;
}
