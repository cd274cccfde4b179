; NEARMID.COM: a test-only helper for the FreeDOS tests. Waits until the
; real-time clock reads 23:59:55, so that what the batch file plays next
; runs across midnight however long the machine took to get here. Returns
; at once outside the hour before midnight (also when it is already past).
; Build: nasm -f bin -I ROOT/ -o NEARMID.COM nearmid.asm

%include "machine/dos/checked.inc"
%include "machine/dos/services.inc"

        cpu     8086
        bits    16
        org     COM_ENTRY

LAST_HOUR       equ     23h             ; BCD, as the clock reads
START_MINUTE    equ     59h
START_SECOND    equ     55h

.again:
        sti
        hlt                             ; QEMU idles till the next tick
        clc
        mov     ah, BIOS_READ_RTC_TIME  ; CH:CL:DH = h:m:s in BCD
        int     INT_BIOS_TIME
        jc      .done
        cmp     ch, LAST_HOUR
        jne     .done
        cmp     cl, START_MINUTE
        jb      .again
        cmp     dh, START_SECOND
        jb      .again
.done:
        mov     ax, DOS_EXIT << 8
        int     INT_DOS
