// The speaker line of a klangor-sim run, rebuilt exactly from its trace and
// compared with the sound the sample file was made from.
//
//   build/host/bench/klangor_line_snr RATE TRACE ORIGINAL
//
// TRACE is `klangor-sim --trace` of KLANGOR playing the file at RATE;
// ORIGINAL any sound file libsndfile reads (mixed to one channel and
// resampled to RATE as klangor-prep does). From the trace's port writes it
// rebuilds the line one value per timer clock, played through the simulated
// PC's 8254 (sim/pit.h), which makes it as the chip does: a control word for channel 2 in mode 0 drives OUT low; a count N written at
// clock t holds it low until t + N + 1 (N = 0 counts 65536), counting only
// while the gate (port 61h bit 0) is high; the speaker hears OUT while port
// 61h bit 1 is set. The line runs from the first sample's write (the first
// one-byte count) to one period after the last. Prints one line:
//
//   samples N saturated P % voice V dB wide W dB
//
// the voice-band (300-3400 Hz) and wide-band (60-3800 Hz) signal-to-error
// of the line against the original, gain and delay fitted (see
// prep/line_measure.h).
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "io/exit_codes.h"
#include "prep/line_measure.h"
#include "prep/sound_input.h"
#include "machine/pc_hardware.h"
#include "player/klangor.h"
#include "sim/pit.h"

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

struct Line {
    std::vector<bool> low;  // one value per clock from the first sample's write
    uint64_t samples = 0;
    uint64_t saturated = 0;
};

// The trace's port writes played into the simulated PC's 8254 (sim/pit.h),
// one clock at a time, and the speaker's line read from channel 2's output
// and port 61h. A sample is a one-byte count of channel 2, as the driver
// writes them; it saturates when the line is still low at the next one.
Line rebuild_line(const std::vector<PortWrite>& writes, uint32_t period)
{
    Line line;
    if (writes.empty())
        return line;
    uint64_t last_write = 0;
    for (const PortWrite& w : writes)
        if (w.port == port::PIT_CHANNEL2)
            last_write = w.clock;

    sim::Pit pit;
    bool one_byte_counts = false, speaker = false, started = false;
    uint64_t end = 0, previous_sample = 0;
    uint32_t previous_width = 0;
    size_t next = 0;
    for (uint64_t t = writes.front().clock; next < writes.size() || (started && t < end); ++t) {
        for (; next < writes.size() && writes[next].clock == t; ++next) {
            const PortWrite& w = writes[next];
            switch (w.port) {
            case port::PIT_CONTROL:
                pit.write_control(t, w.value);
                if ((w.value >> pit_control::SELECT_SHIFT) == 2) {
                    const auto access = static_cast<PitAccess>((w.value >> pit_control::ACCESS_SHIFT) & 3);
                    if (access != PitAccess::latch)
                        one_byte_counts = access == PitAccess::low;
                }
                break;
            case port::PIT_CHANNEL0:
            case port::PIT_CHANNEL1:
                pit.write_counter(t, w.port - port::PIT_CHANNEL0, w.value);
                break;
            case port::PIT_CHANNEL2:
                pit.write_counter(t, 2, w.value);
                if (!one_byte_counts)
                    break;
                if (!started) {
                    started = true;
                    end = last_write + period;
                } else if (previous_width >= t - previous_sample) {
                    ++line.saturated;
                }
                previous_sample = t;
                previous_width = pit.channel2_count() + 1;
                ++line.samples;
                break;
            case port::SYSTEM_CONTROL_B:
                pit.set_gate2(t, (w.value & PORT_B_TIMER2_GATE) != 0);
                speaker = (w.value & PORT_B_SPEAKER_DATA) != 0;
                break;
            }
        }
        if (started && t < end)
            line.low.push_back(!(pit.out2(t) && speaker));
    }
    if (line.samples > 0 && previous_width >= period)
        ++line.saturated;
    return line;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* const program = "klangor_line_snr";
    if (argc != 4)
        return report_failure(program, EXIT_BAD_ARGUMENTS, "usage: klangor_line_snr RATE TRACE ORIGINAL");
    const int32_t rate = decimal_value(argv[1]);
    if (rate < RATE_MIN_HZ || rate > RATE_MAX_HZ)
        return report_failure(program, EXIT_BAD_ARGUMENTS, std::string("bad rate ") + argv[1]);
    const uint32_t period = PIT_CLOCK_HZ / static_cast<uint32_t>(rate);

    std::vector<PortWrite> writes;
    if (!read_trace(argv[2], &writes))
        return report_failure(program, EXIT_NO_INPUT, std::string("cannot read ") + argv[2]);
    const Line line = rebuild_line(writes, period);
    if (line.samples == 0)
        return report_failure(program, EXIT_BAD_INPUT, std::string("no samples in ") + argv[2]);

    const int fd = open(argv[3], O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return report_failure(program, EXIT_NO_INPUT, std::string("cannot open ") + argv[3]);
    prep::Sound original;
    const prep::ReadResult read = prep::read_sound(fd, static_cast<uint32_t>(rate), &original);
    close(fd);
    if (read.status != prep::ReadStatus::ok)
        return report_failure(program, EXIT_BAD_INPUT, std::string(argv[3]) + ": " + read.message);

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
