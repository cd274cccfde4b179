// The end-of-run check: is the machine as the program found it? A program
// that takes the timer over must give everything back before it exits, or
// the PC it leaves behind is hung or slowly dying: the BIOS tick stopped,
// the keyboard and every other interrupt below IRQ 0 dead, the speaker
// whining.
#pragma once

#include <string>
#include <vector>

#include "sim/pc.h"

namespace sim {

// What is not as it was at power-on, one short phrase each; empty when the
// machine is as it was:
// - vector 8 at the BIOS timer handler;
// - channel 0 in mode 3 (square wave) at a count of 65536;
// - port 61h's timer 2 gate and speaker data bits off;
// - no IRQ 0 in service at the 8259;
// - every DOS memory block released and every file handle closed.
std::vector<std::string> end_of_run_problems(const Pc& pc);

// The problems as one line (without a line end): "a, b, c".
std::string join_problems(const std::vector<std::string>& problems);

}  // namespace sim
