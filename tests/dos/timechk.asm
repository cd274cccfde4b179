; TIMECHK.COM: a test-only helper for the DOSBox tests. Prints the DOS time
; of day (INT 21h 2Ch) and the real-time clock (INT 1Ah 02h) on one line,
;     DOS hh:mm:ss.cc RTC hh:mm:ss
; so that a test can tell whether KLANGOR set the DOS time again after
; playing. ("RTC none" when the clock read reports carry.)
; Build: nasm -f bin -I ROOT/ -o TIMECHK.COM timechk.asm

%include "machine/dos/checked.inc"
%include "machine/dos/services.inc"

        cpu     8086
        bits    16
        org     COM_ENTRY

DOS_WRITE_CHAR  equ     02h             ; DL = character
DOS_GET_TIME    equ     2Ch             ; CH:CL:DH.DL = h:m:s.hundredths

start:
        mov     dx, dos_text
        mov     ah, DOS_PRINT_STRING
        int     INT_DOS
        mov     ah, DOS_GET_TIME
        int     INT_DOS
        push    dx
        push    cx
        mov     al, ch
        call    print_decimal
        call    print_colon
        pop     cx
        mov     al, cl
        call    print_decimal
        call    print_colon
        pop     dx
        push    dx
        mov     al, dh
        call    print_decimal
        mov     dl, '.'
        call    print_char
        pop     dx
        mov     al, dl
        call    print_decimal

        mov     dx, rtc_text
        mov     ah, DOS_PRINT_STRING
        int     INT_DOS
        clc
        mov     ah, BIOS_READ_RTC_TIME
        int     INT_BIOS_TIME
        jc      .no_clock
        push    dx
        push    cx
        mov     al, ch
        call    print_bcd
        call    print_colon
        pop     cx
        mov     al, cl
        call    print_bcd
        call    print_colon
        pop     dx
        mov     al, dh
        call    print_bcd
        jmp     .done
.no_clock:
        mov     dx, none_text
        mov     ah, DOS_PRINT_STRING
        int     INT_DOS
.done:
        mov     dx, crlf_text
        mov     ah, DOS_PRINT_STRING
        int     INT_DOS
        mov     ax, DOS_EXIT << 8
        int     INT_DOS

; AL = 0..99, printed as two digits.
print_decimal:
        aam                             ; AH = AL / 10, AL = AL mod 10
        xchg    al, ah
        jmp     print_two

; AL = two BCD digits.
print_bcd:
        mov     ah, al
        and     ah, 0Fh
        mov     cl, 4
        shr     al, cl
print_two:                              ; AL = tens, AH = units
        push    ax
        mov     dl, al
        add     dl, '0'
        call    print_char
        pop     ax
        mov     dl, ah
        add     dl, '0'
        jmp     print_char

print_colon:
        mov     dl, ':'
print_char:
        mov     ah, DOS_WRITE_CHAR
        int     INT_DOS
        ret

dos_text        db      "DOS $"
rtc_text        db      " RTC $"
none_text       db      "none$"
crlf_text       db      13, 10, "$"
