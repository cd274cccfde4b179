// A .COM program laid out in memory as DOS loads one: the program segment
// prefix (PSP) with its command tail, the environment with the program's
// name, and the image at 100h, all in the program's one 64 KiB segment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/pc_services.h"
#include "sim/memory.h"
#include "sim/pc.h"

namespace sim {

// The PSP's segment and where DOS puts the environment.
constexpr uint16_t PSP_SEGMENT = PROGRAM_SEGMENT;
constexpr uint16_t ENVIRONMENT_SEGMENT = 0x0700;
// The program starts at PSP:COM_ENTRY (machine/pc_services.h) with SP at
// FFFEh, a word 0 on the stack (a return from the outermost level goes to
// PSP:0000, INT 20h).
constexpr uint16_t COM_STACK_POINTER = 0xFFFE;
// A .COM image may fill its segment from 100h up to the stack DOS gives it.
constexpr uint32_t COM_MAX_BYTES = 0xFF00 - COM_ENTRY;
// The longest command tail is PSP_TAIL_MAX: the PSP holds 127 bytes after
// its length byte, the last of them the CR that ends the tail.
// The program's memory block is its whole segment.
constexpr uint16_t PROGRAM_BLOCK_PARAGRAPHS = 0x1000;

// Why an image of `bytes` cannot be a .COM program (it is empty, or longer
// than COM_MAX_BYTES), one line; empty when it can.
std::string com_size_problem(uint64_t bytes);

// The command tail DOS gives a program run with `args`: each argument after
// a blank. Empty when the arguments can be put on a DOS command line that
// way and give the same arguments back; otherwise why not, one line: an
// empty argument, one with a blank, tab or CR in it, or a tail longer than
// 126 characters.
std::string command_tail_problem(const std::vector<std::string>& args);
std::string command_tail(const std::vector<std::string>& args);

// Lays the program out for `tail` (which command_tail_problem passed): the
// PSP, the environment (one variable and the program's full name, as DOS 3
// and later leave it) and the image. False with `error` set when the image
// does not fit (com_size_problem).
bool lay_out_com(Memory& memory, const std::vector<uint8_t>& image, const std::string& program_name,
                 const std::string& tail, std::string* error);

// DOS puts back the vectors it saved in the PSP (termination, Ctrl-C,
// critical error) when a program ends.
void restore_psp_vectors(Memory& memory);

}  // namespace sim
