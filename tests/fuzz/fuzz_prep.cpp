// libFuzzer over the preparation: the bytes of a sound file, in memory, to
// the sample bytes out. Whatever the bytes, it must end with a result (no
// crash, no sanitizer report, bounded memory), and when it prepares a sound,
// every byte lies in the rate's window and there is one per sample.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "driver/sv.h"
#include "prep/prep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the rate: the lowest, the highest and two
    // between (each rate's encoder tables are made once in the process).
    static const uint16_t RATES[] = {RATE_MIN_HZ, 8000, 11025, RATE_MAX_HZ};
    const prep::Window window = prep::window_for_rate(RATES[data[0] % std::size(RATES)]);
    const int fd = memfd_create("sound", MFD_CLOEXEC);
    if (fd < 0 || write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1) || lseek(fd, 0, SEEK_SET) != 0)
        std::abort();
    // A few thousand bytes out are enough to check: a few bytes at a low
    // rate in, made into a second of sound at a high one, would take the
    // encoder's time from the next inputs.
    constexpr size_t OUT_MAX = 8192;
    std::vector<uint8_t> out;
    prep::PrepareStats stats;
    const prep::ReadResult r = prep::prepare_sound(
        fd, window, 0,
        [&](std::span<const uint8_t> bytes) {
            out.insert(out.end(), bytes.begin(), bytes.end());
            return out.size() < OUT_MAX;
        },
        &stats);
    close(fd);
    if (r.status != prep::ReadStatus::ok)
        return 0;
    if (stats.written && out.size() != stats.samples)
        std::abort();
    for (uint8_t b : out)
        if (b < window.low || b > window.high)
            std::abort();
    return 0;
}
