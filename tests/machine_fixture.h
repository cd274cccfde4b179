// A simulated PC for each test, with the program's machine seam bound to it
// and the driver back in its power-on state.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "driver/sv_state.h"
#include "host/host_machine.h"
#include "player/klangor.h"
#include "sim/pc.h"
#include "tests/temp_dir.h"

// The conditioning the driver applies to one sample.
inline uint8_t conditioned(uint8_t s, uint8_t shift, int8_t offset)
{
    if (shift != 0 && shift < 8)
        s = static_cast<uint8_t>(s - (s >> shift));
    return static_cast<uint8_t>(s + offset);
}

inline std::vector<uint8_t> conditioned(const std::vector<uint8_t>& samples, Conditioning c)
{
    std::vector<uint8_t> out;
    out.reserve(samples.size());
    for (uint8_t s : samples)
        out.push_back(conditioned(s, c.shift, c.offset));
    return out;
}

// The driver's state as at power-on.
inline void reset_driver_state()
{
    sv.playing = SV_NO;
    sv.paused = SV_NO;
    sv.pages_lo = 0;
    sv.pages_hi = 0;
    sv.sample_ptr = FarPtr{0, 0};
    sv.tail = 0;
    sv.in_tail = SV_NO;
    sv.saved_timer_vector = FarPtr{0, 0};
    sv.divisor = 0;
    sv.shift = 0;
    sv.offset = 0;
    sv.in_sequence = SV_NO;
    sv.block_ended = SV_NO;
    sv.stop_asked = SV_NO;
    sv.start_ticks_lo = 0;
    sv.start_ticks_hi = 0;
    sv.start_linear_lo = 0;
    sv.start_linear_hi = 0;
    sv.clocks_carried = 0;
}

// Every byte written to channel 2 as a single-byte count: one per tick of
// the driver, the sample it output (heard or, with the speaker off, not).
inline std::vector<uint8_t> channel2_sample_writes(const std::vector<sim::Event>& events)
{
    std::vector<uint8_t> out;
    uint8_t control = 0;
    for (const sim::Event& e : events) {
        if (e.kind != sim::EventKind::out)
            continue;
        if (e.number == port::PIT_CONTROL && (e.value & 0xC0) == 0x80)  // channel 2's
            control = e.value;
        else if (e.number == port::PIT_CHANNEL2 && control == PIT_CH2_LOBYTE_ONE_SHOT)
            out.push_back(e.value);
    }
    return out;
}

// `n` bytes of samples that repeat nothing a test could trip over.
inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(rng());
    return bytes;
}

class MachineTest : public testing::Test {
protected:
    sim::Pc pc;

    MachineTest()
    {
        reset_driver();
        host_machine_attach(&pc);
        pc.record_events(true);
    }
    ~MachineTest() override
    {
        host_machine_attach(nullptr);
        std::error_code ignored;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ignored);
    }

    static void reset_driver() { reset_driver_state(); }

    const std::string& console() const { return pc.dos().console(); }

    int run_main(const std::vector<std::string>& args)
    {
        std::vector<std::string> copies = args;
        std::vector<char*> argv;
        for (std::string& a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return player::main(static_cast<int>(args.size()), argv.data());
    }

    // A file in this test's own temporary folder (tests/temp_dir.h).
    std::string temp_file(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        if (dir_.empty()) {
            const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
            std::string unique = std::string(info->test_suite_name()) + "." + info->name();
            for (char& c : unique)
                if (c == '/')
                    c = '_';
            dir_ = test_temp_dir(unique);
        }
        const std::filesystem::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    size_t blocks_in_use() const { return pc.dos().blocks_in_use(); }
    size_t files_open() const { return static_cast<size_t>(pc.dos().open_files()); }
    void set_free_kib(uint32_t kib) { pc.dos().set_free_bytes(kib * 1024); }

    std::vector<std::string> resource_log() const
    {
        std::vector<std::string> names;
        for (const sim::ResourceEvent& e : pc.dos().resource_log()) {
            std::string n = sim::resource_kind_name(e.kind);
            for (char& c : n)
                if (c == '_')
                    c = '-';
            names.push_back(n);
        }
        return names;
    }

    std::vector<uint8_t> sample_writes() const { return channel2_sample_writes(pc.events()); }

    // The events as trace-like words, for comparing whole sequences:
    // "out 43 36", "int 21 25", "irq".
    std::vector<std::string> event_words(size_t from = 0, size_t to = SIZE_MAX) const
    {
        std::vector<std::string> words;
        const std::vector<sim::Event>& ev = pc.events();
        char text[32];
        for (size_t i = from; i < ev.size() && i < to; ++i) {
            const sim::Event& e = ev[i];
            if (e.kind == sim::EventKind::out)
                std::snprintf(text, sizeof text, "out %02x %02x", e.number, e.value);
            else if (e.kind == sim::EventKind::int_call)
                std::snprintf(text, sizeof text, "int %02x %02x", e.number, e.value);
            else
                std::snprintf(text, sizeof text, "irq");
            words.emplace_back(text);
        }
        return words;
    }

    // Places bytes in simulated memory at a far address, walking it as a
    // linear address.
    void place(FarPtr at, const std::vector<uint8_t>& bytes)
    {
        pc.memory().write_block(far_linear(at), bytes.data(), bytes.size());
    }

private:
    std::filesystem::path dir_;
};
