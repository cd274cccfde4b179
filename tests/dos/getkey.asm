; GETKEY.COM: a test-only helper for the FreeDOS tests. Says on standard
; error (the screen, whatever standard output is redirected to) that it
; waits, then reads one key through DOS (INT 21h 08h), which looks for
; Ctrl-C and Ctrl-Break: stopped by either, it shows how DOS ends a program
; on them, the exit code a batch file sees included. Any other key: exit
; code 0.
; Build: nasm -f bin -I ROOT/ -o GETKEY.COM getkey.asm

%include "machine/dos/checked.inc"
%include "machine/dos/services.inc"

        cpu     8086
        bits    16
        org     COM_ENTRY

DOS_READ_KEY    equ     08h             ; AL <- key, no echo; Ctrl-C checked
STANDARD_ERROR  equ     2               ; handle

        mov     dx, waiting_text
        mov     cx, waiting_length
        mov     bx, STANDARD_ERROR
        mov     ah, DOS_WRITE
        int     INT_DOS
        mov     ah, DOS_READ_KEY
        int     INT_DOS
        mov     ax, DOS_EXIT << 8
        int     INT_DOS

waiting_text    db      "GETKEY waits", 13, 10
waiting_length  equ     $ - waiting_text
