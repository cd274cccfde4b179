; TIMECHK.COM: a test-only helper for the DOS tests. Prints the DOS date and
; time of day (INT 21h 2Ah, 2Ch) and the real-time clock's (INT 1Ah 04h,
; 02h) on one line,
;     DOS yyyy-mm-dd hh:mm:ss.cc RTC yyyy-mm-dd hh:mm:ss
; so that a test can tell whether KLANGOR set the DOS time and date again
; after playing, and whether the clock itself kept its date. ("RTC none"
; when a clock read reports carry: no clock, or one that keeps no date.)
; Build: nasm -f bin -I ROOT/ -o TIMECHK.COM timechk.asm

%include "machine/dos/checked.inc"
%include "machine/dos/services.inc"

        cpu     8086
        bits    16
        org     COM_ENTRY

DOS_WRITE_CHAR  equ     02h             ; DL = character
DOS_GET_DATE    equ     2Ah             ; CX = year, DH = month, DL = day
DOS_GET_TIME    equ     2Ch             ; CH:CL:DH.DL = h:m:s.hundredths

start:
        mov     dx, dos_text
        call    print_string
        mov     ah, DOS_GET_DATE
        int     INT_DOS
        push    dx
        mov     ax, cx
        mov     bl, 100
        div     bl                      ; AL = century, AH = year in it
        push    ax
        call    print_decimal
        pop     ax
        mov     al, ah
        call    print_decimal
        call    print_dash
        pop     dx
        push    dx
        mov     al, dh
        call    print_decimal
        call    print_dash
        pop     dx
        mov     al, dl
        call    print_decimal
        call    print_space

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
        call    print_string
        ; Date and time are read apart: a test reading across midnight
        ; sees which came first in the two values.
        clc
        mov     ah, BIOS_READ_RTC_DATE
        int     INT_BIOS_TIME
        jc      .no_clock
        push    dx
        push    cx
        mov     al, ch
        call    print_bcd
        pop     cx
        mov     al, cl
        call    print_bcd
        call    print_dash
        pop     dx
        push    dx
        mov     al, dh
        call    print_bcd
        call    print_dash
        pop     dx
        mov     al, dl
        call    print_bcd
        call    print_space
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
        jmp     short .done
.no_clock:
        mov     dx, none_text
        call    print_string
.done:
        mov     dx, crlf_text
        call    print_string
        mov     ax, DOS_EXIT << 8
        int     INT_DOS

; DS:DX -> text ended by '$'.
print_string:
        mov     ah, DOS_PRINT_STRING
        int     INT_DOS
        ret

; AL = 0..99, printed as two digits.
print_decimal:
        aam                             ; AH = AL / 10, AL = AL mod 10
        xchg    al, ah
        jmp     short print_two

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
        jmp     short print_char

print_dash:
        mov     dl, '-'
        jmp     short print_char
print_space:
        mov     dl, ' '
        jmp     short print_char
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
