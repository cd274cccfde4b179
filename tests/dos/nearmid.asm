; NEARMID.COM: a test-only helper for the FreeDOS tests. Waits until the
; DOS time of day reads 23:59:55, so that what the batch file plays next
; runs across midnight however long the machine took to get here. Returns
; at once outside the hour before midnight (also when it is already past).
; Build: nasm -f bin -I ROOT/ -o NEARMID.COM nearmid.asm

%include "machine/dos/checked.inc"
%include "machine/dos/services.inc"

        cpu     8086
        bits    16
        org     COM_ENTRY

DOS_GET_TIME    equ     2Ch             ; CH:CL:DH.DL = h:m:s.hundredths
LAST_HOUR       equ     23
START_MINUTE    equ     59
START_SECOND    equ     55

.again:
        sti
        hlt                             ; QEMU idles till the next tick
        mov     ah, DOS_GET_TIME
        int     INT_DOS
        cmp     ch, LAST_HOUR
        jne     .done
        cmp     cl, START_MINUTE
        jb      .again
        cmp     dh, START_SECOND
        jb      .again
.done:
        mov     ax, DOS_EXIT << 8
        int     INT_DOS
