; RESERVE.COM: a test-only helper for the FreeDOS tests. Stays resident
; holding RESERVE_KB of memory, so that less than KLANGOR's 256 KiB buffer
; is left for the programs run after it (about 470 KB are free under the
; FreeDOS boot floppy).
; Build: nasm -f bin -I ROOT/ -o RESERVE.COM reserve.asm

%include "machine/dos/checked.inc"
%include "machine/dos/services.inc"

        cpu     8086
        bits    16
        org     COM_ENTRY

DOS_KEEP        equ     31h             ; AL = exit code, DX = paragraphs kept
RESERVE_KB      equ     300

        mov     dx, RESERVE_KB * 1024 / 16
        mov     ax, DOS_KEEP << 8
        int     INT_DOS
