; WAIT.COM: a test-only helper for the DOSBox tests. Waits about half a
; second (ten ticks of the BIOS clock), so that a sound recording holds
; some silence before and after what a test plays: DOSBox's recording
; starts a little late and loses its last block when DOSBox quits.
; Build: nasm -f bin -o WAIT.COM wait.asm

        cpu     8086
        bits    16
        org     100h

BIOS_GET_TICKS  equ     00h             ; INT 1Ah: CX:DX = ticks since midnight
DOS_EXIT        equ     4Ch
WAIT_TICKS      equ     10              ; about 0.55 s at 18.2 ticks a second

        mov     ah, BIOS_GET_TICKS
        int     1Ah
        mov     bx, dx                  ; the low word is enough for a short wait
.again:
        mov     ah, BIOS_GET_TICKS
        int     1Ah
        sub     dx, bx
        cmp     dx, WAIT_TICKS
        jb      .again
        mov     ax, DOS_EXIT << 8
        int     21h
