; WAIT.COM: a test-only helper for the DOSBox tests. Waits about half a
; second (ten ticks of the BIOS clock), so that a sound recording holds
; some silence before and after what a test plays: DOSBox's recording
; starts a little late and loses its last block when DOSBox quits.
; Build: nasm -f bin -I ROOT/ -o WAIT.COM wait.asm

%include "machine/dos/checked.inc"
%include "machine/dos/services.inc"

        cpu     8086
        bits    16
        org     COM_ENTRY

BIOS_GET_TICKS  equ     00h             ; INT 1Ah: CX:DX = ticks since midnight
WAIT_TICKS      equ     10              ; about 0.55 s at 18.2 ticks a second

        mov     ah, BIOS_GET_TICKS
        int     INT_BIOS_TIME
        mov     bx, dx                  ; the low word is enough for a short wait
.again:
        mov     ah, BIOS_GET_TICKS
        int     INT_BIOS_TIME
        sub     dx, bx
        cmp     dx, WAIT_TICKS
        jb      .again
        mov     ax, DOS_EXIT << 8
        int     INT_DOS
