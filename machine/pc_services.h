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

// INT 1Ah function (AH): read the real-time clock's time, in BCD.
constexpr uint8_t BIOS_READ_RTC_TIME = 0x02;
