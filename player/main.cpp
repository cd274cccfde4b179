// The program's main: checks the command line, takes the buffer and the
// file, reports the conditioning, plays the file and gives everything back.
#include "machine/machine.h"
#include "machine/pc_services.h"
#include "player/klangor.h"

namespace {

void print_usage()
{
    con_printf("Usage: KLANGOR play_frequency raw_sound_file\n"
               "\n"
               "Parameters:\n"
               "play_frequency: may range from 4679Hz - 22050Hz\n"
               "raw_sound_file: should be a headerless unsigned sampled voice\n"
               "\n"
               "KLANGOR V" KLANGOR_VERSION " - a sampled voice player for the PC speaker\n"
               "Sound by pulse-width modulation of timer channel 2, by the KLANGOR developers\n");
}

}  // namespace

void report_conditioning(Conditioning conditioning)
{
    if (conditioning.shift != 0)
        con_printf("scaling SV to %u%%, ", scaling_percent(conditioning));
    con_printf("offset: %d\n", static_cast<int>(conditioning.offset));
}

namespace player {

int main(int argc, char** argv)
{
    if (argc != 3) {
        print_usage();
        return EXIT_USAGE;
    }

    const int32_t value = decimal_value(argv[1]);
    if (value < RATE_MIN_HZ || value > RATE_MAX_HZ) {
        con_printf(INVALID_RATE_TEXT "\n");
        return EXIT_BAD_RATE;
    }
    const uint16_t rate = static_cast<uint16_t>(value);

    FarPtr buffer;
    if (!far_alloc(CHUNK_BYTES, &buffer)) {
        con_printf("?Insufficient memory\n");
        return EXIT_NO_MEMORY;
    }

    const char* path = argv[2];
    const int file = file_open_read(path);
    if (file < 0) {
        con_printf("?Error opening %s\n", path);
        far_free(buffer);
        return EXIT_OPEN_FAILED;
    }

    const Conditioning conditioning = conditioning_for_rate(rate);
    report_conditioning(conditioning);

    // Ctrl-Break, while the file plays, asks the driver to stop.
    const FarPtr saved_break_vector = dos_get_vector(INT_CTRL_BREAK);
    dos_set_vector(INT_CTRL_BREAK, break_entry());
    const ExitCode result = play_file(file, buffer, rate, conditioning);
    dos_set_vector(INT_CTRL_BREAK, saved_break_vector);
    if (result == EXIT_READ_FAILED)
        con_printf("?Error reading %s\n", path);

    far_free(buffer);
    file_close(file);
    // Stopped by the user: DOS ends the program as at any Ctrl-C.
    if (result == EXIT_STOPPED)
        dos_end_at_break();
    return result;
}

}  // namespace player
