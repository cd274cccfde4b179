// KLANGOR.COM's constants and structures against the C++ definitions: NASM
// writes every one the assembly shares with the C++ sources as a
// static_assert (machine/dos/checked.inc, tests/asm_checks.asm), and a value,
// a field's width or the fields' order that differs stops this build.
#include <cstddef>

#include "driver/sv_state.h"
#include "machine/pc_hardware.h"
#include "machine/pc_services.h"
#include "player/klangor.h"

#include "asm_checks.h"
