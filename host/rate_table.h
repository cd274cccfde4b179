// Which rates each PC generation plays KLANGOR.COM at: the table README,
// KLANGOR.TXT, the manual pages and the web page take from docs/pc-rates.csv,
// measured here on the emulated PC (klangor_bench_com --csv writes it; a
// test checks the committed file against the emulated processors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/cpu_model.h"

namespace rates {

// The lowest and highest play rates, the pitch tolerance and the share of
// the processor the recommended rate leaves for the keyboard and DOS.
constexpr unsigned LOWEST_RATE = 4679;
constexpr unsigned HIGHEST_RATE = 22050;
constexpr double PITCH_TOLERANCE = 0.005;
constexpr double ROOM_LEFT = 0.10;
// The rates of the share columns; the tick's clocks are those at 11025 Hz.
constexpr unsigned SHARE_RATES[] = {8000, 11025, 22050};
constexpr unsigned TICK_CLOCKS_RATE = 11025;

struct Processor {
    sim::CpuModel model;
    uint32_t clock_hz;
};

// One processor of each PC generation at its usual clock, as the table lists them.
const std::vector<Processor>& processors();

// "8088", "386SX", ... and "4.77", "8", ... as the table writes them.
std::string processor_name(sim::CpuModel model);
std::string mhz_text(uint32_t hz);

// A file of `samples` bytes, random ones or one steady value, in the
// temporary directory under a name of one length, removed when done.
class SampleFile {
public:
    SampleFile(size_t samples, bool steady);
    ~SampleFile();
    SampleFile(const SampleFile&) = delete;
    SampleFile& operator=(const SampleFile&) = delete;
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// One run of `com` on `processor` at `rate`: the usual tick's instructions
// and clocks (interrupt acceptance and IRET included), or the reason it
// gives none.
struct TickRun {
    bool ran = false;
    uint32_t instructions = 0;
    uint32_t clocks = 0;
    std::string why_not;
};
TickRun tick_at(const std::string& com, const Processor& processor, unsigned rate);

// The tick's share of the processor at `rate`, in percent: its clocks per
// timer period as channel 0 is set for the rate.
double share_percent(uint32_t tick_clocks, const Processor& processor, unsigned rate);

// Whether a quarter second of a steady tone at `rate` keeps its pitch within
// PITCH_TOLERANCE (the tick rate achieved against the timer's).
bool keeps_pitch(const std::string& com, const Processor& processor, unsigned rate);
// Whether the tick at `rate` leaves ROOM_LEFT of the processor.
bool leaves_room(const std::string& com, const Processor& processor, unsigned rate);

// A row of the table.
struct Row {
    std::string processor;
    std::string mhz;
    uint32_t tick_clocks = 0;
    double share_pct[3] = {};
    unsigned pitch_max_hz = 0;    // 0: not even the lowest rate
    unsigned recommended_hz = 0;  // the highest that keeps the pitch and leaves the room
};

// The whole row for one processor, measured (bisection over the rates); false
// with `why_not` set when the program does not play there.
bool measure_row(const std::string& com, const Processor& processor, Row* row, std::string* why_not);

// The CSV text of the table, its header first, and a table read back from
// it (false on a line that does not parse).
std::string csv_text(const std::vector<Row>& rows);
bool parse_csv(const std::string& text, std::vector<Row>* rows);
// The share as the table writes it (one decimal).
std::string share_text(double percent);

}  // namespace rates
