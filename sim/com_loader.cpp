/*
 * Checks a .COM image and its arguments against DOS's limits, then lays out, in the program's one
 * segment, the PSP, the environment block and the image. Callers check the arguments with
 * command_tail_problem before passing command_tail's result to lay_out_com. When the program ends,
 * restore_psp_vectors puts back the interrupt vectors that lay_out_com saved in the PSP.
 */
#include "sim/com_loader.h"

namespace sim {

namespace {

// The instruction INT n starts with.
constexpr uint8_t INT_OPCODE = 0xCD;

constexpr uint32_t psp_linear()
{
    // The PSP's linear address: its segment times the paragraph size.
    return uint32_t{PSP_SEGMENT} * PARAGRAPH_BYTES;
}

}  // namespace

std::string com_size_problem(uint64_t bytes)
{
    if (bytes != 0 && bytes <= COM_MAX_BYTES)
        return "";
    return "a .COM program is 1 to " + std::to_string(COM_MAX_BYTES) + " bytes long; this one is " +
           (bytes == 0 ? std::string("empty") : std::to_string(bytes) + " bytes long");
}

std::string command_tail_problem(const std::vector<std::string>& args)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string which = "argument " + std::to_string(i + 1);
        if (args[i].empty())
            return which + " is empty, which a DOS command line cannot pass";
        for (const char c : args[i]) {
            // Inside one argument, a blank or tab would split it in two and a CR would end the
            // tail early.
            if (c == ' ' || c == '\t' || c == '\r')
                return which + " holds a " + (c == ' ' ? "blank" : c == '\t' ? "tab" : "carriage return") +
                       ", which a DOS command line cannot pass in one argument";
        }
    }
    // Each argument adds one blank plus its own length: {"a", "bc"} gives " a bc", 5 characters.
    const size_t length = command_tail(args).size();
    if (length > PSP_TAIL_MAX)
        return "the arguments make a DOS command tail of " + std::to_string(length) +
               " characters; DOS passes at most " + std::to_string(PSP_TAIL_MAX);
    return "";
}

std::string command_tail(const std::vector<std::string>& args)
{
    std::string tail;
    for (const std::string& a : args)
        tail += " " + a;
    return tail;
}

bool lay_out_com(Memory& m, const std::vector<uint8_t>& image, const std::string& program_name,
                 const std::string& tail, std::string* error)
{
    const std::string problem = com_size_problem(image.size());
    if (!problem.empty()) {
        *error = problem;
        return false;
    }
    const uint32_t psp = psp_linear();
    // The whole 64 KiB segment is cleared first, so every PSP field not written below reads as 0.
    m.fill(psp, 0, 0x10000);
    // PSP:0000 holds INT 20h, so a RET to the word 0 on the stack ends the program.
    m.write8(psp + PSP_INT20, INT_OPCODE);
    m.write8(psp + PSP_INT20 + 1, INT_TERMINATE);
    m.write16(psp + PSP_TOP_SEGMENT, ARENA_END_SEGMENT);
    // Each saved vector takes 4 bytes; restore_psp_vectors reads them back from the same offsets.
    for (uint8_t v = 0; v < PSP_SAVED_VECTOR_COUNT; ++v)
        m.write_far(psp + PSP_SAVED_VECTORS + 4u * v, m.read_far(vector_linear(PSP_SAVED_VECTOR_FIRST + v)));
    m.write16(psp + PSP_ENVIRONMENT, ENVIRONMENT_SEGMENT);

    m.write8(psp + PSP_TAIL_LENGTH, static_cast<uint8_t>(tail.size()));
    m.write_block(psp + PSP_TAIL, reinterpret_cast<const uint8_t*>(tail.data()), tail.size());
    // The CR follows the tail, and the length byte does not count it.
    m.write8(psp + PSP_TAIL + static_cast<uint32_t>(tail.size()), '\r');

    // One variable, the end of the strings, a count of 1 and the program's
    // full name.
    std::string env = "PATH=C:\\";
    // The first NUL ends the variable and the second ends the list; the word 1 follows, low byte
    // first.
    env.push_back('\0');
    env.push_back('\0');
    env.push_back('\1');
    env.push_back('\0');
    env += "C:\\" + program_name;
    env.push_back('\0');
    m.write_block(uint32_t{ENVIRONMENT_SEGMENT} * PARAGRAPH_BYTES, reinterpret_cast<const uint8_t*>(env.data()),
                  env.size());

    m.write_block(psp + COM_ENTRY, image.data(), image.size());
    // The word 0 at SP, so a RET from the outermost level goes to PSP:0000.
    m.write16(psp + COM_STACK_POINTER, 0x0000);
    return true;
}

void restore_psp_vectors(Memory& m)
{
    const uint32_t psp = psp_linear();
    for (uint8_t v = 0; v < PSP_SAVED_VECTOR_COUNT; ++v)
        m.write_far(vector_linear(PSP_SAVED_VECTOR_FIRST + v), m.read_far(psp + PSP_SAVED_VECTORS + 4u * v));
}

}  // namespace sim
