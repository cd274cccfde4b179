#include "host/rate_table.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "host/com_program.h"
#include "machine/pc_hardware.h"
#include "sim/pc.h"

namespace rates {

SampleFile::SampleFile(size_t samples, bool steady)
{
    // A name of one length whatever the process and the run: the
    // program's command line, and with it the time it takes before the
    // first tick, is the same in every measurement, and the tick meets
    // the 8088's and 8086's memory refresh at the same phase.
    static unsigned serial = 0;
    char name[48];
    std::snprintf(name, sizeof name, "klangor-rates-%010u-%08u.raw", static_cast<unsigned>(getpid()),
                  serial++ % 100000000u);
    path_ = std::filesystem::temp_directory_path() / name;
    std::vector<char> bytes(samples, static_cast<char>(0x80));
    uint32_t x = 1;
    if (!steady) {
        for (char& b : bytes) {
            x = x * 1103515245u + 12345u;
            b = static_cast<char>(x >> 24);
        }
    }
    std::ofstream(path_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

SampleFile::~SampleFile()
{
    std::filesystem::remove(path_);
}

namespace {

sim::CpuConfig config_of(const Processor& p)
{
    sim::CpuConfig c;
    c.model = p.model;
    c.clock_hz = p.clock_hz;
    return c;
}

// Why a run gives no figures: the instruction the processor lacks, the
// emulated PC's check, or the program's own exit code and first line.
std::string why_not(const CheckedRun& run, const sim::Pc& pc)
{
    if (!run.error.empty())
        return run.error;
    std::string line = pc.dos().console();
    line = line.substr(0, line.find_first_of("\r\n"));
    return "the program exits with code " + std::to_string(run.exit_code) + (line.empty() ? "" : ": " + line);
}

// The highest rate in [low, high] for which `holds` is true, by bisection,
// when it holds at `low`; 0 when it does not.
template <typename Holds>
unsigned highest(unsigned low, unsigned high, Holds holds)
{
    if (holds(high))
        return high;
    if (!holds(low))
        return 0;
    unsigned good = low, bad = high;
    while (bad - good > 1) {
        const unsigned mid = good + (bad - good) / 2;
        (holds(mid) ? good : bad) = mid;
    }
    return good;
}

}  // namespace

const std::vector<Processor>& processors()
{
    static const std::vector<Processor> list = {
        {sim::CpuModel::i8088, sim::cpu_default_clock_hz(sim::CpuModel::i8088)},
        {sim::CpuModel::i8086, 8000000},
        {sim::CpuModel::i80186, 8000000},
        {sim::CpuModel::i80286, 8000000},
        {sim::CpuModel::i80286, 12000000},
        {sim::CpuModel::i386sx, 16000000},
        {sim::CpuModel::i386dx, 25000000},
        {sim::CpuModel::i486, 33000000},
    };
    return list;
}

std::string processor_name(sim::CpuModel model)
{
    std::string name = sim::cpu_model_name(model);
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

std::string mhz_text(uint32_t hz)
{
    char text[16];
    std::snprintf(text, sizeof text, hz % 1000000 == 0 ? "%.0f" : "%.2f", hz / 1e6);
    return text;
}

TickRun tick_at(const std::string& com, const Processor& processor, unsigned rate)
{
    const SampleFile samples(5000, false);
    sim::Pc pc;
    const CheckedRun run = run_com_program(pc, com, config_of(processor), {std::to_string(rate), samples.path()});
    const sim::TickPath* usual = run.stats.usual_path();
    TickRun tick;
    if (!run.loaded || run.exit_code != 0 || usual == nullptr) {
        tick.why_not = why_not(run, pc);
        return tick;
    }
    tick.ran = true;
    tick.instructions = run.stats.usual_instructions();
    tick.clocks = usual->clocks_on(processor.model);
    return tick;
}

double share_percent(uint32_t tick_clocks, const Processor& processor, unsigned rate)
{
    const uint32_t period = PIT_CLOCK_HZ / rate;
    return 100.0 * tick_clocks * (double(PIT_CLOCK_HZ) / period) / processor.clock_hz;
}

bool keeps_pitch(const std::string& com, const Processor& processor, unsigned rate)
{
    const SampleFile samples(rate / 4, true);
    sim::Pc pc;
    const CheckedRun run = run_com_program(pc, com, config_of(processor), {std::to_string(rate), samples.path()});
    if (!run.loaded || run.exit_code != 0 || run.stats.ticks < 2)
        return false;
    const double achieved_period =
        double(run.stats.last_tick_clock - run.stats.first_tick_clock) / double(run.stats.ticks - 1);
    return 1.0 - run.stats.channel0_period_clocks / achieved_period <= PITCH_TOLERANCE;
}

bool leaves_room(const std::string& com, const Processor& processor, unsigned rate)
{
    const TickRun tick = tick_at(com, processor, rate);
    return tick.ran && share_percent(tick.clocks, processor, rate) <= 100.0 * (1.0 - ROOM_LEFT);
}

bool measure_row(const std::string& com, const Processor& processor, Row* row, std::string* why_not)
{
    row->processor = processor_name(processor.model);
    row->mhz = mhz_text(processor.clock_hz);
    for (size_t i = 0; i < std::size(SHARE_RATES); ++i) {
        const TickRun tick = tick_at(com, processor, SHARE_RATES[i]);
        if (!tick.ran) {
            *why_not = tick.why_not;
            return false;
        }
        row->share_pct[i] = share_percent(tick.clocks, processor, SHARE_RATES[i]);
        if (SHARE_RATES[i] == TICK_CLOCKS_RATE)
            row->tick_clocks = tick.clocks;
    }
    row->pitch_max_hz = highest(LOWEST_RATE, HIGHEST_RATE, [&](unsigned r) { return keeps_pitch(com, processor, r); });
    row->recommended_hz = row->pitch_max_hz == 0 ? 0 : highest(LOWEST_RATE, row->pitch_max_hz, [&](unsigned r) {
        return leaves_room(com, processor, r);
    });
    return true;
}

std::string share_text(double percent)
{
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", percent);
    return text;
}

namespace {

constexpr const char* HEADER =
    "processor,mhz,tick_clocks,share_8000_pct,share_11025_pct,share_22050_pct,pitch_max_hz,recommended_hz";

}  // namespace

std::string csv_text(const std::vector<Row>& rows)
{
    std::string text = std::string(HEADER) + "\n";
    for (const Row& r : rows) {
        text += r.processor + "," + r.mhz + "," + std::to_string(r.tick_clocks);
        for (double share : r.share_pct)
            text += "," + share_text(share);
        text += "," + std::to_string(r.pitch_max_hz) + "," + std::to_string(r.recommended_hz) + "\n";
    }
    return text;
}

bool parse_csv(const std::string& text, std::vector<Row>* rows)
{
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != HEADER)
        return false;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');)
            fields.push_back(cell);
        if (fields.size() != 8)
            return false;
        Row r;
        r.processor = fields[0];
        r.mhz = fields[1];
        try {
            r.tick_clocks = static_cast<uint32_t>(std::stoul(fields[2]));
            for (int i = 0; i < 3; ++i)
                r.share_pct[i] = std::stod(fields[3 + i]);
            r.pitch_max_hz = static_cast<unsigned>(std::stoul(fields[6]));
            r.recommended_hz = static_cast<unsigned>(std::stoul(fields[7]));
        } catch (...) {
            return false;
        }
        rows->push_back(r);
    }
    return true;
}

}  // namespace rates
