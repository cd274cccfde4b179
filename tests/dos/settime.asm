; SETTIME.COM: a test-only resident helper for the DOSBox tests.
;
; DOSBox's own DOS answers Set Time (INT 21h function 2Dh) without setting
; anything: its time of day is always worked out from the BIOS tick count
; at 0040:006Ch. MS-DOS sets the time through its clock driver, which on a
; PC sets that same tick count. This helper gives DOSBox that behaviour:
; it takes function 2Dh over, turns the time into ticks since midnight and
; sets them with INT 1Ah function 01h; every other call goes on to DOS.
; With it loaded, a test can tell whether KLANGOR set the DOS time again
; from the real-time clock after playing.
; Build: nasm -f bin -I ROOT/ -o SETTIME.COM settime.asm

%include "machine/dos/checked.inc"
%include "machine/dos/hardware.inc"
%include "machine/dos/services.inc"

        cpu     386
        bits    16
        org     COM_ENTRY

DOS_KEEP        equ     31h             ; terminate and stay resident, DX = paragraphs
BIOS_SET_TICKS  equ     01h             ; INT 1Ah: CX:DX = ticks since midnight

        jmp     install

previous_int21  dd      0

int21:
        cmp     ah, DOS_SET_TIME
        je      .set_time
        jmp     far [cs:previous_int21]
.set_time:
        cmp     ch, 23
        ja      .invalid
        cmp     cl, 59
        ja      .invalid
        cmp     dh, 59
        ja      .invalid
        cmp     dl, 99
        ja      .invalid
        push    eax
        push    ebx
        push    ecx
        push    edx
        ; hundredths since midnight
        movzx   eax, ch
        imul    eax, eax, 60
        movzx   ebx, cl
        add     eax, ebx
        imul    eax, eax, 60
        movzx   ebx, dh
        add     eax, ebx
        imul    eax, eax, 100
        movzx   ebx, dl
        add     eax, ebx
        ; ticks = hundredths * PIT_CLOCK_HZ / (65536 * 100)
        mov     ebx, PIT_CLOCK_HZ
        mul     ebx
        mov     ebx, 65536 * 100
        div     ebx
        mov     dx, ax
        shr     eax, 16
        mov     cx, ax
        mov     ah, BIOS_SET_TICKS
        int     INT_BIOS_TIME
        pop     edx
        pop     ecx
        pop     ebx
        pop     eax
        mov     al, 0
        iret
.invalid:
        mov     al, 0FFh
        iret

resident_end:

install:
        mov     ax, (DOS_GET_VECTOR << 8) | INT_DOS
        int     INT_DOS
        mov     [previous_int21], bx
        mov     [previous_int21 + 2], es
        mov     dx, int21
        mov     ax, (DOS_SET_VECTOR << 8) | INT_DOS
        int     INT_DOS
        mov     dx, installed_text
        mov     ah, DOS_PRINT_STRING
        int     INT_DOS
        mov     dx, (resident_end - $$ + COM_ENTRY + 15) / 16
        mov     ax, DOS_KEEP << 8
        int     INT_DOS

installed_text  db      "SETTIME: DOS Set Time now sets the BIOS tick count", 13, 10, "$"
