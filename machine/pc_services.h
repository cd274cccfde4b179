// The BIOS and DOS services the program calls, by their numbers: the DOS
// side issues them, the simulated PC answers to them and names them in its
// trace.
#pragma once

#include <cstdint>

constexpr uint8_t INT_BIOS_TIME = 0x1A;
// Ends the program (and what the PSP's first two bytes do).
constexpr uint8_t INT_TERMINATE = 0x20;
constexpr uint8_t INT_DOS = 0x21;

// INT 21h functions (AH).
// The console's character functions, 01h to 0Ch: DOS looks for a Ctrl-C
// at each of them, whatever BREAK says.
constexpr uint8_t DOS_CONSOLE_FIRST = 0x01;
constexpr uint8_t DOS_CONSOLE_LAST = 0x0C;
// Check standard input: AL = FFh when a character waits. One of the
// console's, so DOS looks for a Ctrl-C there.
constexpr uint8_t DOS_CHECK_INPUT = 0x0B;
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

// The program segment prefix DOS lays before a program: INT 20h, the
// segment above the program's memory, the vectors 22h to 24h as they were
// before the program (DOS puts them back when it ends), the environment's
// segment, the command tail (the text after the program's name, at most
// PSP_TAIL_MAX characters and a CR), and a .COM program's first byte right
// after it.
constexpr uint16_t PSP_INT20 = 0x00;
constexpr uint16_t PSP_TOP_SEGMENT = 0x02;
constexpr uint16_t PSP_SAVED_VECTORS = 0x0A;
constexpr uint8_t PSP_SAVED_VECTOR_FIRST = 0x22;
constexpr uint8_t PSP_SAVED_VECTOR_COUNT = 3;
constexpr uint16_t PSP_ENVIRONMENT = 0x2C;
constexpr uint16_t PSP_TAIL_LENGTH = 0x80;
constexpr uint16_t PSP_TAIL = 0x81;
constexpr uint8_t PSP_TAIL_MAX = 126;
constexpr uint16_t COM_ENTRY = 0x100;

// INT 1Ah functions (AH): read the tick count (CX:DX; AL the midnight
// flag, which the read clears) and set it (which clears the flag); read
// and set the real-time clock's time and date, in BCD (an AT's: a PC/XT
// has no such clock and returns carry).
constexpr uint8_t BIOS_READ_TICKS = 0x00;
constexpr uint8_t BIOS_SET_TICKS = 0x01;
constexpr uint8_t BIOS_READ_RTC_TIME = 0x02;
constexpr uint8_t BIOS_SET_RTC_TIME = 0x03;
constexpr uint8_t BIOS_READ_RTC_DATE = 0x04;
constexpr uint8_t BIOS_SET_RTC_DATE = 0x05;

// The interrupt the BIOS keyboard handler issues on Ctrl-Break (DOS's
// handler there leaves a Ctrl-C for DOS to see).
constexpr uint8_t INT_CTRL_BREAK = 0x1B;

// The interrupt DOS issues when it sees a Ctrl-C (with BREAK=ON at any
// INT 21h call): its own handler there ends the program.
constexpr uint8_t INT_CTRL_C = 0x23;
// The character a Ctrl-C puts in the BIOS keyboard buffer, and its word
// there (the C key's scan code high).
constexpr uint8_t CTRL_C_CHARACTER = 0x03;
constexpr uint16_t CTRL_C_KEY_WORD = 0x2E03;

// The interrupt DOS issues at a critical error: a disk that fails in a way
// the user may mend (a drive door open, a disk taken out, a bad sector).
// AH says what failed and which answers DOS allows besides Abort, AL the
// drive (0 for A:), DI the error, BP:SI the device's header; the handler
// answers in AL, and DOS acts on it: Ignore returns as if the call had
// succeeded, Retry tries it again, Abort ends the program (exit code 0 at
// FreeDOS and MS-DOS), Fail (DOS 3.0 on) returns from the call with the
// carry set and error 83 (fail on INT 24h). DOS's own handler (COMMAND.COM's)
// asks the user "Abort, Retry, Ignore, Fail?".
constexpr uint8_t INT_CRITICAL_ERROR = 0x24;
constexpr uint8_t CRITICAL_IGNORE = 0;
constexpr uint8_t CRITICAL_RETRY = 1;
constexpr uint8_t CRITICAL_ABORT = 2;
constexpr uint8_t CRITICAL_FAIL = 3;
// AH: bits 1-2 the disk area (3: the files' data), the answers allowed.
constexpr uint8_t CRITICAL_DATA_AREA = 0x06;
constexpr uint8_t CRITICAL_FAIL_ALLOWED = 0x08;
constexpr uint8_t CRITICAL_RETRY_ALLOWED = 0x10;
constexpr uint8_t CRITICAL_IGNORE_ALLOWED = 0x20;
// DI: the drive is not ready (no disk, its door open).
constexpr uint16_t CRITICAL_DRIVE_NOT_READY = 0x02;
