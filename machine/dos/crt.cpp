// The C++ half of the start-up: the command line out of the PSP, then the
// player's main. start.asm has already checked the processor, shrunk the
// memory block, cleared the zeroed data and set up the stack.
#include "machine/machine.h"
#include "player/klangor.h"

namespace {

// Where DOS keeps things in the program segment prefix, which starts the
// .COM's segment.
constexpr uint16_t PSP_ENVIRONMENT_SEGMENT = 0x2C;
constexpr uint16_t PSP_TAIL_LENGTH = 0x80;
constexpr uint16_t PSP_TAIL = 0x81;
constexpr uint8_t MAX_TAIL = 126;

// The tail holds at most 126 characters and its CR before the code at 100h,
// so at most 63 arguments; one more
// for the program's name and one for the null that ends argv.
constexpr int MAX_ARGS = 66;
constexpr int NAME_BYTES = 80;

char* argv_table[MAX_ARGS];
char program_name[NAME_BYTES];

char* psp_byte(uint16_t offset)
{
    return reinterpret_cast<char*>(static_cast<uintptr_t>(offset));
}

// DOS 3 and later put the program's full path after the environment's
// strings and a word that counts the strings after them (1). On older DOS,
// or when it is missing, the name is the program's own.
void find_program_name()
{
    const uint16_t env = *reinterpret_cast<uint16_t*>(psp_byte(PSP_ENVIRONMENT_SEGMENT));
    const char* fallback = "KLANGOR";
    if (env != 0) {
        FarPtr p = {0, env};
        // Strings "NAME=value", each ended by a NUL; an empty one ends them.
        while (far_read8(p) != 0) {
            while (far_read8(p) != 0)
                ++p.offset;
            ++p.offset;
        }
        ++p.offset;
        if (far_read8(p) == 1 && (++p.offset, far_read8(p) == 0)) {
            ++p.offset;
            int n = 0;
            uint8_t c;
            while (n < NAME_BYTES - 1 && (c = far_read8(p)) != 0) {
                program_name[n++] = static_cast<char>(c);
                ++p.offset;
            }
            program_name[n] = '\0';
            if (n != 0)
                return;
        }
    }
    for (int i = 0; (program_name[i] = fallback[i]) != '\0'; ++i) {
    }
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

// Called by start.asm; returns the exit code.
extern "C" int klangor_start()
{
    find_program_name();
    int argc = 0;
    argv_table[argc++] = program_name;

    // Split the tail at blanks and tabs in place, as DOS C run times do:
    // no quoting, the CR that DOS puts at its end ends it as well.
    char* tail = psp_byte(PSP_TAIL);
    const uint8_t length = static_cast<uint8_t>(*psp_byte(PSP_TAIL_LENGTH));
    tail[length < MAX_TAIL ? length : MAX_TAIL] = '\0';
    for (char* c = tail; *c != '\0';) {
        if (is_blank(*c) || *c == '\r') {
            *c++ = '\0';
            continue;
        }
        if (argc < MAX_ARGS - 1)
            argv_table[argc++] = c;
        while (*c != '\0' && !is_blank(*c) && *c != '\r')
            ++c;
    }
    argv_table[argc] = nullptr;
    return player::main(argc, argv_table);
}
