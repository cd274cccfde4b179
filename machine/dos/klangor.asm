; KLANGOR.COM, the DOS program's root: the file NASM assembles, which
; includes every other part (the player in player/, the driver in driver/,
; the DOS and hardware facts here in machine/dos/).
;
; It plays a headerless unsigned 8-bit mono sample file through
; the PC speaker by pulse-width modulation of timer channel 2. 8086 code,
; for every IBM PC compatible from the 8088 up.
;
; One flat image in the program segment (machine/dos/com.inc), entered with
; CS = DS = ES = SS = the PSP's segment: .text holds every instruction,
; .data the texts, .bss the variables and the stacks, .state the driver's
; state.
;
; Build (cmake/dos-program.cmake does it): from the output folder,
;   nasm -f bin -I SOURCE/ -DKLANGOR_BUILD_STAMP='YYYY-MM-DD HH:MM:SS'
;        -l KLANGOR.lst -o KLANGOR.COM SOURCE/machine/dos/klangor.asm
; which writes the symbol map KLANGOR.map there as well.

        cpu     8086

%include "machine/dos/com.inc"
%include "player/klangor.inc"

[map all KLANGOR.map]

; The memory KLANGOR keeps for itself from the PSP on: the image, the
; variables, the tick's stack for the DOS and BIOS calls of a block's end,
; and the foreground's stack, which takes the rest (DOS saves the caller's
; registers on it, and the interrupts that come in the foreground use it
; too). With the 256 KiB buffer it makes the program's need: 263K free as
; MEM shows it are enough, 262K are not.
PROGRAM_PARAGRAPHS      equ     480     ; 7.5 KiB
TICK_STACK_BYTES        equ     1024
STACK_MIN_BYTES         equ     2048

; ---------------------------------------------------------------------------
        section .text

; start - the program's entry: the Ctrl-C handler, the memory, the stack,
;       the command line, then main; ends the program with main's exit code.
start:
        cld

        ; With BREAK=ON DOS looks for a Ctrl-C at every call, also at those
        ; the tick makes at a block's end; its own handler would end the
        ; program there, inside the timer interrupt, with the timer still
        ; ours. The program's own asks the driver to stop, and the player
        ; hands the break back to DOS once everything is given back. DOS
        ; puts its handler back from the PSP when the program ends.
        mov     dx, break_handler
        mov     ax, (DOS_SET_VECTOR << 8) | INT_CTRL_C
        int     INT_DOS

        ; At a disk error (a floppy taken out while the next block is read)
        ; DOS asks the user through the handler in vector 24h; KLANGOR's
        ; hands the question on to that one and lets only a Retry through.
        ; DOS puts its handler back from the PSP when the program ends.
        mov     ax, (DOS_GET_VECTOR << 8) | INT_CRITICAL_ERROR
        int     INT_DOS
        mov     [dos_critical_error + FarPtr.offset], bx
        mov     [dos_critical_error + FarPtr.segment], es
        push    cs
        pop     es
        mov     dx, answer_critical_error
        mov     ax, (DOS_SET_VECTOR << 8) | INT_CRITICAL_ERROR
        int     INT_DOS

        ; DOS gave a .COM all the memory there is; keep the PSP, the image
        ; and the stacks, so that the sample buffer can be had. DOS's stack
        ; (at the segment's top, or the block's) serves until the block has
        ; its size.
        mov     bx, PROGRAM_PARAGRAPHS
        mov     ah, DOS_RESIZE_BLOCK
        int     INT_DOS
        jc      .no_memory
        mov     sp, stack_top

        call    sv_init
        call    split_tail
        call    main
        mov     ah, DOS_EXIT
        int     INT_DOS

.no_memory:
        mov     si, no_memory_text
        call    print_text
        mov     ax, (DOS_EXIT << 8) | EXIT_NO_MEMORY
        int     INT_DOS

; break_handler - INT 23h (DOS saw a Ctrl-C) and INT 1Bh (the BIOS saw
;       Ctrl-Break): asks the driver to stop at its next look (sv_wait) and
;       returns with IRET, so that DOS or the BIOS goes on with what it was
;       doing: nothing of the stop happens inside a DOS call, not even one
;       the tick makes at a block's end.
break_handler:
        mov     byte [cs:sv + SvState.stop_asked], SV_YES
        iret

; dos_end_at_break - hands the user's break to DOS once the program has
;       given everything back: DOS's own Ctrl-C handler in vector 23h again
;       (as the PSP keeps it), a Ctrl-C first in the BIOS's keyboard buffer
;       (the head moved to the one typed last, the keys before it dropped as
;       DOS drops them at a Ctrl-C; or one put before the head, in the
;       head's place when the ring is full, for a Ctrl-Break or a Ctrl-C DOS
;       took itself), and a console call at which DOS sees it and ends the
;       program as at any Ctrl-C. Returns only on a DOS that did not.
; Uses:   AX, BX, CX, DX, ES
dos_end_at_break:
        push    ds
        lds     dx, [PSP_SAVED_VECTORS + 4 * (INT_CTRL_C - PSP_SAVED_VECTOR_FIRST)]
        mov     ax, (DOS_SET_VECTOR << 8) | INT_CTRL_C
        int     INT_DOS
        pop     ds
        mov     ax, BDA_SEGMENT
        mov     es, ax
        cli
        mov     dx, [es:BDA_KEYBOARD_HEAD]
        mov     cx, [es:BDA_KEYBOARD_TAIL]
        mov     bx, cx
        cmp     bx, dx
        je      .put
        call    slot_before             ; the last key typed
        cmp     byte [es:bx], CTRL_C_CHARACTER
        je      .first
.put:
        mov     bx, dx
        call    slot_before
        cmp     bx, cx
        jne     .in_front
        mov     bx, dx                  ; the ring is full
.in_front:
        mov     word [es:bx], CTRL_C_KEY_WORD
.first:
        mov     [es:BDA_KEYBOARD_HEAD], bx
        sti
        mov     ah, DOS_CHECK_INPUT
        int     INT_DOS
        ret

; answer_critical_error - INT 24h: DOS's own handler asks the user, and a
;       Retry (the disk put back) goes back to DOS as it is; every other
;       answer becomes Fail, so that a read that did not deliver its bytes
;       returns with the carry and the program ends as at any read error,
;       with its message and exit code and the machine given back. (Abort
;       would have DOS end the program with exit code 0 and no word; Ignore
;       would play what was never read.)
; Input:  AH, AL, DI, BP:SI as DOS passes them
; Output: AL = CRITICAL_RETRY or CRITICAL_FAIL
answer_critical_error:
        pushf
        call    far [cs:dos_critical_error]
        cmp     al, CRITICAL_RETRY
        je      .answered
        mov     al, CRITICAL_FAIL
.answered:
        iret

; split_tail - the command tail split into arguments at blanks, tabs and
;       its CR, in place, as DOS C run times do it (no quoting).
; Output: CX = the number of arguments, SI -> the first, DI -> the second
;         (each ended by a NUL; 0 where there is none)
; Uses:   AX, BX, CX, SI, DI
split_tail:
        mov     si, PSP_TAIL
        mov     bl, [PSP_TAIL_LENGTH]
        cmp     bl, PSP_TAIL_MAX
        jbe     .length_kept
        mov     bl, PSP_TAIL_MAX
.length_kept:
        xor     bh, bh
        mov     [si + bx], bh           ; the tail's end
        xor     cx, cx
        mov     [arguments], cx
        mov     [arguments + 2], cx
        mov     di, arguments
.between:
        lodsb
        test    al, al
        jz      .done
        call    is_separator
        je      .separator
        inc     cx                      ; an argument starts
        cmp     cx, 2
        ja      .inside
        lea     ax, [si - 1]
        stosw
.inside:
        lodsb
        test    al, al
        jz      .done
        call    is_separator
        jne     .inside
.separator:
        mov     byte [si - 1], 0
        jmp     short .between
.done:
        mov     si, [arguments]
        mov     di, [arguments + 2]
        ret

; is_separator - whether a character of the tail separates arguments.
; Input:  AL = the character
; Output: ZF set for a blank, a tab or a CR
; Uses:   flags
is_separator:
        cmp     al, ' '
        je      .done
        cmp     al, TAB
        je      .done
        cmp     al, CR
.done:
        ret

%include "machine/dos/console.asm"
%include "player/main.asm"
%include "player/conditioning.asm"
%include "player/playback.asm"
%include "driver/sv.asm"

; ---------------------------------------------------------------------------
        section .text
text_end:
TEXT_BYTES              equ     text_end - $$

        section .data
data_end:
DATA_BYTES              equ     data_end - $$

        section .bss

        alignb  2
arguments               resw    2       ; the first two arguments
dos_critical_error      resb    FarPtr_size     ; the handler DOS had in vector 24h

; The foreground's stack up to the driver's state, which ends the memory
; kept. (Every section starts on an even address.) A division by zero here:
; the program has outgrown PROGRAM_PARAGRAPHS.
STACK_BYTES             equ     PROGRAM_PARAGRAPHS * 16 - COM_ENTRY - ((TEXT_BYTES + 1) & ~1) \
                                - ((DATA_BYTES + 1) & ~1) - ($ - $$) - ((SvState_size + 1) & ~1)
                        resb    STACK_BYTES / (STACK_BYTES >= STACK_MIN_BYTES)
stack_top:
