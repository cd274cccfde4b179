#include "host/program_map.h"

#include <sstream>

namespace {

constexpr const char* WAIT_BEGIN = "sv_wait";
constexpr const char* WAIT_END = "sv_wait_end";

bool starts_with(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

bool parse_hex(const std::string& word, uint32_t* value)
{
    if (word.empty() || word.size() > 8)
        return false;
    uint32_t v = 0;
    for (const char c : word) {
        const char l = static_cast<char>(c | 0x20);
        const int digit = c >= '0' && c <= '9' ? c - '0' : l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
        if (digit < 0)
            return false;
        v = v * 16 + static_cast<uint32_t>(digit);
    }
    *value = v;
    return true;
}

std::vector<std::string> words_of(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

}  // namespace

const MapSection* ProgramMap::section(const std::string& name) const
{
    for (const MapSection& s : sections)
        if (s.name == name)
            return &s;
    return nullptr;
}

bool ProgramMap::wait_range(uint32_t* begin, uint32_t* end) const
{
    const auto b = symbols.find(WAIT_BEGIN);
    const auto e = symbols.find(WAIT_END);
    if (b == symbols.end() || e == symbols.end() || e->second <= b->second)
        return false;
    *begin = b->second;
    *end = e->second;
    return true;
}

bool parse_nasm_map(const std::string& text, ProgramMap* map)
{
    enum class Part { other, origin, sections, symbols } part = Part::other;
    bool have_origin = false;
    bool have_sections = false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (starts_with(line, "-- ")) {
            part = starts_with(line, "-- Program origin")      ? Part::origin
                   : starts_with(line, "-- Sections (summary)") ? Part::sections
                   : starts_with(line, "-- Symbols")            ? Part::symbols
                                                                : Part::other;
            continue;
        }
        const std::vector<std::string> w = words_of(line);
        if (w.empty() || starts_with(line, "----"))
            continue;
        switch (part) {
        case Part::origin:
            have_origin = parse_hex(w[0], &map->origin);
            break;
        case Part::sections: {
            // Vstart Start Stop Length Class Name
            MapSection s;
            uint32_t vstart, stop;
            if (w.size() == 6 && parse_hex(w[0], &vstart) && parse_hex(w[1], &s.start) && parse_hex(w[2], &stop) &&
                parse_hex(w[3], &s.length)) {
                s.progbits = w[4] == "progbits";
                s.name = w[5];
                map->sections.push_back(s);
                have_sections = true;
            }
            break;
        }
        case Part::symbols: {
            // Real Virtual Name
            uint32_t real, virt;
            if (w.size() == 3 && parse_hex(w[0], &real) && parse_hex(w[1], &virt))
                map->symbols[w[2]] = virt;
            break;
        }
        case Part::other:
            break;
        }
    }
    return have_origin && have_sections;
}

bool find_wait_range(const std::string& map_text, uint32_t* begin, uint32_t* end)
{
    ProgramMap map;
    return parse_nasm_map(map_text, &map) && map.wait_range(begin, end);
}

std::string map_path_for(const std::string& program_path)
{
    const size_t dot = program_path.find_last_of('.');
    const size_t slash = program_path.find_last_of('/');
    const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                                 ? program_path.substr(0, dot)
                                 : program_path;
    return stem + ".map";
}
