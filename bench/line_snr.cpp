// The speaker line of a klangor-sim run, rebuilt exactly from its trace and
// compared with the sound the sample file was made from.
//
//   build/host/bench/klangor_line_snr RATE TRACE ORIGINAL
//
// TRACE is `klangor-sim --trace` of KLANGOR playing the file at RATE;
// ORIGINAL any sound file libsndfile reads (mixed to one channel and
// resampled to RATE as klangor-prep does). From the trace's port writes it
// rebuilds the line one value per timer clock, as the 8254 makes it: a
// control word for channel 2 in mode 0 drives OUT low; a count N written at
// clock t holds it low until t + N + 1 (N = 0 counts 65536), counting only
// while the gate (port 61h bit 0) is high; the speaker hears OUT while port
// 61h bit 1 is set. The line runs from the first sample's write (the first
// one-byte count) to one period after the last. Prints one line:
//
//   samples N saturated P % voice V dB wide W dB
//
// the voice-band (300-3400 Hz) and wide-band (60-3800 Hz) signal-to-error
// of the line against the original, gain and delay fitted (see
// host/prep/line_measure.h).
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "driver/sv.h"
#include "driver/sv_state.h"
#include "host/prep/line_measure.h"
#include "host/prep/sound_input.h"
#include "machine/pc_hardware.h"
#include "player/klangor.h"

namespace {

struct PortWrite {
    uint64_t clock;
    uint16_t port;
    uint8_t value;
};

bool read_trace(const char* path, std::vector<PortWrite>* writes)
{
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        return false;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        uint64_t clock;
        unsigned port, value;
        if (std::sscanf(line, "%" SCNu64 " out %x %x", &clock, &port, &value) == 3)
            writes->push_back({clock, static_cast<uint16_t>(port), static_cast<uint8_t>(value)});
    }
    std::fclose(f);
    return true;
}

namespace control = pit_control;

struct Line {
    std::vector<bool> low;  // one value per clock from the first sample's write
    uint64_t samples = 0;
    uint64_t saturated = 0;
};

// Channel 2 and the speaker, clock by clock.
Line rebuild_line(const std::vector<PortWrite>& writes, uint32_t period)
{
    Line line;
    PitAccess access = PitAccess::low_high;
    bool high_byte_next = false;
    uint8_t low_byte = 0;
    bool out_high = true, counting = false, gate = false, speaker = false;
    uint32_t left = 0;  // clocks until OUT goes high, the load clock included
    uint64_t first = 0, last = 0;
    bool started = false;
    uint64_t last_write = 0;
    for (const PortWrite& w : writes)
        if (w.port == port::PIT_CHANNEL2)
            last_write = w.clock;

    size_t next = 0;
    uint64_t previous_sample = 0;
    uint32_t previous_width = 0;
    for (uint64_t t = writes.empty() ? 0 : writes.front().clock; next < writes.size() || (started && t < last);
         ++t) {
        for (; next < writes.size() && writes[next].clock == t; ++next) {
            const PortWrite& w = writes[next];
            if (w.port == port::PIT_CONTROL && (w.value >> control::SELECT_SHIFT) == 2) {
                const auto a = static_cast<PitAccess>((w.value >> control::ACCESS_SHIFT) & 3);
                if (a != PitAccess::latch && ((w.value >> control::MODE_SHIFT) & 7) == 0) {
                    access = a;
                    high_byte_next = false;
                    out_high = false;
                    counting = false;
                }
            } else if (w.port == port::PIT_CHANNEL2) {
                uint32_t count;
                if (access == PitAccess::low_high && !high_byte_next) {
                    low_byte = w.value;
                    high_byte_next = true;
                    out_high = false;
                    counting = false;
                    continue;
                }
                if (access == PitAccess::low_high) {
                    count = low_byte | (uint32_t{w.value} << 8);
                    high_byte_next = false;
                } else {
                    count = access == PitAccess::high ? uint32_t{w.value} << 8 : w.value;
                }
                if (count == 0)
                    count = 65536;
                out_high = false;
                counting = true;
                left = count + 1;
                if (access == PitAccess::low) {
                    // One sample: it saturates when the line is still low at
                    // the next one.
                    if (!started) {
                        started = true;
                        first = t;
                        last = last_write + period;
                    } else if (previous_width >= t - previous_sample) {
                        ++line.saturated;
                    }
                    previous_sample = t;
                    previous_width = count + 1;
                    ++line.samples;
                }
            } else if (w.port == port::SYSTEM_CONTROL_B) {
                gate = (w.value & PORT_B_TIMER2_GATE) != 0;
                speaker = (w.value & PORT_B_SPEAKER_DATA) != 0;
            }
        }
        if (started && t < last)
            line.low.push_back(!(out_high && speaker));
        if (counting && gate && --left == 0) {
            counting = false;
            out_high = true;
        }
    }
    if (line.samples > 0 && previous_width >= period)
        ++line.saturated;
    (void)first;
    return line;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: klangor_line_snr RATE TRACE ORIGINAL\n");
        return 64;
    }
    const int32_t rate = decimal_value(argv[1]);
    if (rate < RATE_MIN_HZ || rate > RATE_MAX_HZ) {
        std::fprintf(stderr, "klangor_line_snr: bad rate %s\n", argv[1]);
        return 64;
    }
    const uint32_t period = PIT_CLOCK_HZ / static_cast<uint32_t>(rate);

    std::vector<PortWrite> writes;
    if (!read_trace(argv[2], &writes)) {
        std::fprintf(stderr, "klangor_line_snr: cannot read %s\n", argv[2]);
        return 66;
    }
    const Line line = rebuild_line(writes, period);
    if (line.samples == 0) {
        std::fprintf(stderr, "klangor_line_snr: no samples in %s\n", argv[2]);
        return 65;
    }

    const int fd = open(argv[3], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "klangor_line_snr: cannot open %s\n", argv[3]);
        return 66;
    }
    prep::Sound original;
    const prep::ReadResult read = prep::read_sound(fd, static_cast<uint32_t>(rate), &original);
    close(fd);
    if (read.status != prep::ReadStatus::ok) {
        std::fprintf(stderr, "klangor_line_snr: %s: %s\n", argv[3], read.message.c_str());
        return 65;
    }

    const size_t clocks_in_periods = (line.low.size() + period - 1) / period;
    const prep::AnalysisGrid grid =
        prep::analysis_grid(std::max<size_t>(clocks_in_periods, original.samples.size()), static_cast<uint32_t>(rate));
    const prep::LineFidelity fidelity = prep::compare_line(prep::line_spectrum_from_clocks(line.low, period, grid),
                                                           prep::sound_spectrum(original.samples, grid), grid);
    std::printf("samples %" PRIu64 " saturated %.2f %% voice %.1f dB wide %.1f dB\n", line.samples,
                100.0 * static_cast<double>(line.saturated) / static_cast<double>(line.samples), fidelity.voice.snr_db,
                fidelity.wide.snr_db);
    return 0;
}
