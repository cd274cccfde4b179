// The machine seam on the simulated PC: every call of machine/machine.h
// goes to the PC attached here (a test makes a sim::Pc, attaches it, runs
// the program and looks at the PC afterwards).
#pragma once

#include "machine/machine.h"
#include "sim/pc.h"

// Routes the seam to `pc`; null detaches (a seam call then aborts).
void host_machine_attach(sim::Pc* pc);
sim::Pc* host_machine_pc();
