; POWEROFF.COM: a test-only helper for the FreeDOS tests in QEMU. Writes
; what DOS holds in its buffers to the disks, then writes to QEMU's
; isa-debug-exit port, which ends QEMU at once: the test reads the results
; back from the floppy image.
; Build: nasm -f bin -I ROOT/ -DEXIT_PORT=port -o POWEROFF.COM poweroff.asm

%include "machine/dos/checked.inc"
%include "machine/dos/services.inc"

        cpu     8086
        bits    16
        org     COM_ENTRY

DOS_FLUSH_BUFFERS equ   0Dh

        mov     ah, DOS_FLUSH_BUFFERS
        int     INT_DOS
        mov     dx, EXIT_PORT
        xor     al, al                  ; QEMU exits with (0 << 1) | 1
        out     dx, al
        ; Not in QEMU: nothing to end, so stop here.
        cli
.halt:
        hlt
        jmp     short .halt
