// Runs of KLANGOR.COM on the emulated processor, and of the host build of
// the same program, on simulated PCs set up alike, with what each did in a
// form the two can be compared in.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/com_program.h"
#include "sim/pc.h"

#ifndef KLANGOR_COM_PATH
#error "KLANGOR_COM_PATH must name the DOS build's KLANGOR.COM"
#endif

inline const std::string& klangor_com_path()
{
    static const std::string path = KLANGOR_COM_PATH;
    return path;
}

struct ProgramRun {
    int code = -1;
    std::string output;                  // line ends as LF
    std::vector<std::string> events;     // "out 42 7f", "int 21 25"
    std::vector<std::string> resources;  // "alloc", "open", ...
    std::string error;                   // the emulated run's check or fault
    sim::CpuStats stats;
    uint64_t dos_reentries = 0;
};

// The port writes and BIOS and DOS calls in order, without the interrupts
// themselves (when the timer interrupts differs between the two by design)
// and with what only a DOS program does: shrinking its block (4Ah), ending
// (4Ch), printing a '$' string (09h). A program's consecutive writes to
// standard output count as one, since either may cut its text into pieces
// of its own size.
inline std::vector<std::string> comparable_events(const std::vector<sim::Event>& events)
{
    std::vector<std::string> words;
    char text[32];
    for (const sim::Event& e : events) {
        if (e.kind == sim::EventKind::out) {
            std::snprintf(text, sizeof text, "out %02x %02x", e.number, e.value);
        } else if (e.kind == sim::EventKind::int_call) {
            if (e.number == 0x21 && (e.value == 0x4A || e.value == 0x4C || e.value == 0x09))
                continue;
            std::snprintf(text, sizeof text, "int %02x %02x", e.number, e.value);
            if (e.number == 0x21 && e.value == 0x40 && !words.empty() && words.back() == text)
                continue;
        } else {
            continue;
        }
        words.emplace_back(text);
    }
    return words;
}

inline std::vector<std::string> comparable_events(const sim::Pc& pc)
{
    return comparable_events(pc.events());
}

inline std::vector<std::string> resource_names(const sim::Pc& pc)
{
    std::vector<std::string> names;
    for (const sim::ResourceEvent& e : pc.dos().resource_log())
        names.emplace_back(sim::resource_kind_name(e.kind));
    return names;
}

inline std::string without_cr(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (c != '\r')
            out.push_back(c);
    return out;
}

// KLANGOR.COM with these arguments on a PC set up by `config`.
inline ProgramRun run_com(const std::vector<std::string>& args, const sim::PcConfig& config = sim::PcConfig(),
                          const sim::CpuConfig& cpu = sim::CpuConfig(), const std::string& com = klangor_com_path())
{
    ProgramRun run;
    sim::Pc pc(config);
    pc.record_events(true);
    const CheckedRun r = run_com_program(pc, com, cpu, args);
    run.code = r.loaded ? r.exit_code : -1;
    run.error = r.error;
    run.stats = r.stats;
    run.output = without_cr(pc.dos().console());
    run.events = comparable_events(pc);
    run.resources = resource_names(pc);
    run.dos_reentries = pc.dos_reentries();
    return run;
}

ProgramRun run_host_build(const std::vector<std::string>& args, const sim::PcConfig& config = sim::PcConfig());
