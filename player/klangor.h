// The KLANGOR player: command line, rate conditioning and the chunked
// loading loop that feeds the speaker sample driver.
#pragma once

#include <cstdint>

#include "driver/sv.h"

// The sample buffer, and the largest block handed to the driver at once.
constexpr uint32_t CHUNK_BYTES = 262144;
// The largest single read: DOS counts a read's length in a 16-bit word, and
// 32767 keeps it below 8000h, positive wherever the count is taken as signed.
constexpr uint16_t READ_BYTES = 32767;

// Exit codes, the program's only report to batch files.
enum ExitCode : uint8_t {
    EXIT_PLAYED = 0,         // the whole file was played
    EXIT_USAGE = 1,          // wrong number of arguments
    EXIT_BAD_RATE = 2,       // play frequency not a number from 4679 to 22050
    EXIT_NO_MEMORY = 3,      // no room for the sample buffer
    EXIT_OPEN_FAILED = 4,    // the sample file cannot be opened
    EXIT_READ_FAILED = 5,    // reading the sample file failed part way
    // Stopped by Ctrl-C or Ctrl-Break on a DOS that did not end the program
    // when it was handed the break.
    EXIT_STOPPED = 6,
};

// How every sample is shaped before it becomes a pulse width: the sample s
// turns into s - (s >> shift) when shift is not 0, then offset is added
// modulo 256.
struct Conditioning {
    uint8_t shift;
    int8_t offset;
};

// The conditioning's three bands: from RATE_MIN_HZ full scale, the offset 0
// down to -37 in steps of LOW_STEP_HZ; from MIDDLE_BAND_HZ 75 percent, -4
// down to -18 in steps of MIDDLE_STEP_HZ; from HIGH_BAND_HZ 50 percent, 0
// down to -12 in steps of HIGH_STEP_HZ.
constexpr uint16_t MIDDLE_BAND_HZ = 9395;
constexpr uint16_t HIGH_BAND_HZ = 13547;
constexpr uint16_t LOW_STEP_HZ = 127;
constexpr uint16_t MIDDLE_STEP_HZ = 289;
constexpr uint16_t HIGH_STEP_HZ = 674;
constexpr int8_t MIDDLE_FIRST_OFFSET = -4;
constexpr uint8_t LOW_SHIFT = 0;     // 100 percent
constexpr uint8_t MIDDLE_SHIFT = 2;  // 75 percent
constexpr uint8_t HIGH_SHIFT = 1;    // 50 percent

namespace player {

// The program's main, called by the host programs' start-up
// (host_program_start); KLANGOR.COM's is player/main.asm.
int main(int argc, char** argv);

}  // namespace player

// What the program says to a rate that decimal_value and the rate limits
// refuse.
#define INVALID_RATE_TEXT "?Invalid play frequency"

// The decimal value of a text of digits, or -1 if any other character occurs.
// An empty text is 0. Values above RATE_MAX_HZ are held at RATE_MAX_HZ + 1 so
// that no number of digits can wrap back into the valid range.
int32_t decimal_value(const char* text);

// The conditioning for a rate from RATE_MIN_HZ to RATE_MAX_HZ.
Conditioning conditioning_for_rate(uint16_t rate);
// The share of its value a sample keeps, in percent: 100, 75 or 50.
unsigned scaling_percent(Conditioning conditioning);
// Its report line on standard output.
void report_conditioning(Conditioning conditioning);

// Streams the open file through the buffer into the driver, chunk by chunk,
// until a short read marks the end of the file. Returns EXIT_PLAYED;
// EXIT_READ_FAILED if a read failed (what was loaded before the failing
// read has then been played); EXIT_STOPPED when the user asked to stop
// (the block playing then is stopped where it was, the machine given
// back).
ExitCode play_file(int file, FarPtr buffer, uint16_t rate, Conditioning conditioning);
