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
