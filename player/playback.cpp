// The chunked loading loop: the file streams through the one buffer, a pass
// at a time, and each pass is played to its end before the next is read.
// Between passes the driver has given the timer back, so the reads run with
// the system's own clock ticking and there is a short silence per chunk.
#include "machine/machine.h"
#include "player/klangor.h"

namespace {

// How a read went: the bytes it placed, or that it failed.
struct ReadResult {
    uint32_t bytes;
    bool failed;
};

ReadResult read_into(int file, FarPtr dest, uint16_t bytes)
{
    const int32_t got = file_read(file, dest, bytes);
    if (got < 0)
        return ReadResult{0, true};
    return ReadResult{static_cast<uint32_t>(got), false};
}

}  // namespace

ExitCode play_file(int file, FarPtr buffer, uint16_t rate, Conditioning conditioning)
{
    bool end_of_file = false;
    bool read_failed = false;

    while (!end_of_file && !read_failed) {
        uint32_t remaining = CHUNK_BYTES;
        uint32_t loaded = 0;
        FarPtr dest = buffer;

        // Reads of READ_BYTES until less than that is wanted, then the rest
        // of the buffer (8 bytes after eight whole reads). A short read is
        // the end of the file; a failed one ends the pass as well.
        while (remaining != 0) {
            const uint16_t wanted = remaining < READ_BYTES ? static_cast<uint16_t>(remaining) : READ_BYTES;
            const ReadResult r = read_into(file, dest, wanted);
            loaded += r.bytes;
            if (r.failed) {
                read_failed = true;
                break;
            }
            if (r.bytes < wanted) {
                end_of_file = true;
                break;
            }
            remaining -= wanted;
            dest = far_add(dest, wanted);
        }

        // Plays exactly what this pass placed in the buffer; with nothing
        // loaded the driver refuses and the wait returns at once. A stop
        // asked for while the pass was read stops the block at once.
        sv_play(conditioning.shift, conditioning.offset, rate, loaded, buffer);
        if (sv_wait() != SV_NO) {
            sv_pause();
            return EXIT_STOPPED;
        }
    }
    return read_failed ? EXIT_READ_FAILED : EXIT_PLAYED;
}
