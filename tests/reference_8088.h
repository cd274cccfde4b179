// The 8088 reference table (../shared/8088-reference: reference.csv and
// the sources of its sequences) as the timing tests read it: its rows, and
// a source assembled with NASM into a .COM image.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef KLANGOR_8088_REFERENCE_DIR
#error "KLANGOR_8088_REFERENCE_DIR must name the 8088 reference table's directory"
#endif
#ifndef KLANGOR_NASM_PROGRAM
#error "KLANGOR_NASM_PROGRAM must name NASM"
#endif
#ifndef KLANGOR_TEST_FIXTURE_SOURCE_DIR
#error "KLANGOR_TEST_FIXTURE_SOURCE_DIR must name the tests' fixtures"
#endif

namespace reference_8088 {

struct Row {
    std::string id;
    bool refresh = false;
    int instructions = 0;  // 0 for the rows that time the interrupt entry alone
    double median = 0, min = 0, max = 0;

    bool irq() const { return id.rfind("irq0_", 0) == 0; }
};

inline std::filesystem::path sources_dir()
{
    return std::filesystem::path(KLANGOR_8088_REFERENCE_DIR) / "sources";
}

// The fields of one CSV line, quotes removed.
inline std::vector<std::string> csv_fields(const std::string& line)
{
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (char c : line) {
        if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted)
            fields.emplace_back();
        else
            fields.back().push_back(c);
    }
    return fields;
}

inline std::vector<Row> rows(std::string* error)
{
    std::ifstream in(std::filesystem::path(KLANGOR_8088_REFERENCE_DIR) / "reference.csv");
    if (!in) {
        *error = std::string("no reference table at ") + KLANGOR_8088_REFERENCE_DIR +
                 "/reference.csv (the shared directory beside the clone)";
        return {};
    }
    std::vector<Row> rows;
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        const std::vector<std::string> f = csv_fields(line);
        if (f.size() < 9)
            continue;
        Row r;
        r.id = f[0];
        r.refresh = f[2] == "refresh_on";
        r.instructions = std::atoi(f[4].c_str());
        r.median = std::atof(f[5].c_str());
        r.min = std::atof(f[6].c_str());
        r.max = std::atof(f[7].c_str());
        rows.push_back(r);
    }
    return rows;
}

// A loop body the table does not hold (tests/fixtures/bus8088_loops.tsv),
// with its clocks an iteration without refresh on the clock-by-clock model
// of the 8088's bus.
struct LoopBody {
    uint64_t clocks = 0;
    std::string text;  // the instructions, separated by " / "
};

inline std::vector<LoopBody> loop_bodies(std::string* error)
{
    std::ifstream in(std::filesystem::path(KLANGOR_TEST_FIXTURE_SOURCE_DIR) / "bus8088_loops.tsv");
    if (!in) {
        *error = "no bus8088_loops.tsv";
        return {};
    }
    std::vector<LoopBody> bodies;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            *error = "no clocks in: " + line;
            return {};
        }
        bodies.push_back({std::strtoull(line.c_str(), nullptr, 10), line.substr(tab + 1)});
    }
    return bodies;
}

// Writes `body` as a loop in the table's frame to `source`.
inline void write_loop_source(const LoopBody& body, const std::filesystem::path& source)
{
    std::string lines = body.text;
    for (size_t at = lines.find(" / "); at != std::string::npos; at = lines.find(" / "))
        lines.replace(at, 3, "\n");
    std::ofstream(source) << "%macro SETUP 0\n%endmacro\n%macro BODY 0\n"
                          << lines << "\n%endmacro\n%macro OOL 0\n%endmacro\n%include \"frame.inc\"\n";
}

// `source` assembled into `com` with the reference's sources and the
// source's own folder on the include path and `defines` ("-DX -DY=1 ...",
// or empty); the image, or none with `error` set.
inline std::vector<uint8_t> assemble(const std::filesystem::path& source, const std::filesystem::path& com,
                                     const std::string& defines, std::string* error)
{
    const std::string command = std::string(KLANGOR_NASM_PROGRAM) + " -f bin -I " + sources_dir().string() +
                                "/ -I " + source.parent_path().string() + "/ " + defines +
                                (defines.empty() ? "" : " ") + "-o " + com.string() + " " + source.string();
    if (std::system(command.c_str()) != 0) {
        *error = "nasm failed: " + command;
        return {};
    }
    std::ifstream in(com, std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.size() < 11) {
        *error = "no program from " + command;
        return {};
    }
    return image;
}

}  // namespace reference_8088
