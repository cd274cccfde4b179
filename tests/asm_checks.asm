; Writes the constants and structures that KLANGOR.COM shares with the C++
; sources out as C++ static_asserts (see machine/dos/checked.inc), for
; tests/test_asm_checks.cpp to compile:
;   nasm -f bin -I SOURCE/ -o asm_checks.h SOURCE/tests/asm_checks.asm

        cpu     8086

%define KLANGOR_CXX_CHECKS
; The identification text's width is each side's own.
%define KLANGOR_BUILD_STAMP '0000-00-00 00:00:00'

%include "machine/dos/checked.inc"
%include "machine/dos/hardware.inc"
%include "machine/dos/services.inc"
%include "driver/sv.inc"
%include "player/klangor.inc"
