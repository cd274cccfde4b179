// The BIOS and DOS services the program calls, by their numbers: the DOS
// side issues them, the simulated PC answers to them and names them in its
// trace.
#pragma once

#include <cstdint>

constexpr uint8_t INT_BIOS_TIME = 0x1A;
constexpr uint8_t INT_DOS = 0x21;

// INT 21h functions (AH).
constexpr uint8_t DOS_PRINT_STRING = 0x09;
constexpr uint8_t DOS_SET_VECTOR = 0x25;
constexpr uint8_t DOS_SET_DATE = 0x2B;
constexpr uint8_t DOS_SET_TIME = 0x2D;
constexpr uint8_t DOS_GET_VECTOR = 0x35;
constexpr uint8_t DOS_OPEN = 0x3D;
constexpr uint8_t DOS_CLOSE = 0x3E;
constexpr uint8_t DOS_READ = 0x3F;
constexpr uint8_t DOS_WRITE = 0x40;
constexpr uint8_t DOS_ALLOCATE = 0x48;
constexpr uint8_t DOS_FREE = 0x49;
constexpr uint8_t DOS_RESIZE_BLOCK = 0x4A;
constexpr uint8_t DOS_EXIT = 0x4C;

// Open (3Dh): the access code in AL for reading only.
constexpr uint8_t DOS_OPEN_READ_ONLY = 0x00;
// The handle DOS gives every program for its standard output.
constexpr uint16_t DOS_STANDARD_OUTPUT = 1;

// The program segment prefix DOS lays before a program: the command tail
// (the text after the program's name, at most PSP_TAIL_MAX characters and
// a CR), and a .COM program's first byte right after it.
constexpr uint16_t PSP_TAIL_LENGTH = 0x80;
constexpr uint16_t PSP_TAIL = 0x81;
constexpr uint8_t PSP_TAIL_MAX = 126;
constexpr uint16_t COM_ENTRY = 0x100;

// INT 1Ah functions (AH): read the real-time clock's time and date, in BCD.
constexpr uint8_t BIOS_READ_RTC_TIME = 0x02;
constexpr uint8_t BIOS_READ_RTC_DATE = 0x04;

// The interrupt DOS issues when it sees a Ctrl-C (with BREAK=ON at any
// INT 21h call): its own handler there ends the program.
constexpr uint8_t INT_CTRL_C = 0x23;
