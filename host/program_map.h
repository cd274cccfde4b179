// The symbol map written beside a DOS program by its build, for the
// emulated PC: where the foreground waits for the timer, and where the
// code lies.
//
// KLANGOR.COM is assembled by NASM with -f bin, whose map directive
// ([map all KLANGOR.map]) writes the program's origin, a table of sections
// and the symbols of each section, addresses in hex:
//
//   -- Program origin ----...
//   00000100
//   -- Sections (summary) ----...
//   Vstart            Start             Stop              Length    Class     Name
//                100               100               10A  0000000A  progbits  .text
//   -- Symbols ----...
//   ---- Section .text ----...
//   Real              Virtual           Name
//                108               108  sv_wait
//
// The foreground's wait is [sv_wait, sv_wait_end).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct MapSection {
    std::string name;
    uint32_t start = 0;   // address in the program's segment (the origin included)
    uint32_t length = 0;
    bool progbits = true; // false: nobits (no bytes in the file)
};

struct ProgramMap {
    uint32_t origin = 0;
    std::vector<MapSection> sections;
    std::map<std::string, uint32_t> symbols;  // name -> address in the segment

    const MapSection* section(const std::string& name) const;
    // The foreground's wait for the timer, [sv_wait, sv_wait_end); false
    // when the map has not both.
    bool wait_range(uint32_t* begin, uint32_t* end) const;
};

// Reads NASM's map of a -f bin program; false when `text` is not one (no
// origin or no section table).
bool parse_nasm_map(const std::string& text, ProgramMap* map);

// The wait's range in a NASM map.
bool find_wait_range(const std::string& map_text, uint32_t* begin, uint32_t* end);

// The map beside a program: KLANGOR.map for KLANGOR.COM.
std::string map_path_for(const std::string& program_path);
