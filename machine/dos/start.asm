; KLANGOR.COM start-up and the timer interrupt entry: the few lines that
; must be assembly. Everything else is compiled C++.
;
; The compiled code is 16-bit code with 32-bit operands: its calls push a
; 32-bit return address (so assembly calls it with "call dword" / o32), and
; it addresses the stack through ESP and EBP, whose high halves must be 0.
; It also assumes DS = ES = SS = the program's segment, and that the
; direction flag is clear.

        bits    16

; DOS services (INT 21h, function number in AH)
DOS_PRINT_STRING        equ     09h     ; DS:DX -> text ended by '$'
DOS_SET_VECTOR          equ     25h     ; AL = vector, DS:DX -> handler
DOS_RESIZE_BLOCK        equ     4Ah     ; ES = block, BX = paragraphs
DOS_EXIT                equ     4Ch     ; AL = exit code

; Exit codes the start-up gives itself; the player's main gives the rest.
EXIT_NO_MEMORY          equ     3
EXIT_NOT_386            equ     6

INT_CTRL_C              equ     23h     ; what DOS issues when it sees a Ctrl-C

; FLAGS bits 12 to 15 (IOPL and NT): stuck at 1 on the 8086/8088 and the
; 80186/80188, stuck at 0 in the 80286's real mode, free on the 80386.
FLAGS_HIGH_NIBBLE       equ     0F000h
FLAGS_IOPL_NT           equ     07000h

STACK_BYTES             equ     2048    ; the foreground's stack
INT_STACK_BYTES         equ     1024    ; the tick's, DOS and BIOS calls at a block's end included

        extern  klangor_start           ; int klangor_start(void), machine/dos/crt.cpp
        extern  __bss_start, __bss_end, __program_paragraphs

        global  _start
        global  klangor_tick_entry
        global  klangor_tick_handler

; ---------------------------------------------------------------------------
        section .startup progbits alloc exec

; DOS enters a .COM at 100h with CS = DS = ES = SS = the PSP's segment.
_start:
        cpu     8086
        ; Until the processor is known only 8086 instructions may run.
        pushf
        pop     ax
        mov     cx, ax                  ; the flags as they came
        and     ax, ~FLAGS_HIGH_NIBBLE
        push    ax
        popf
        pushf
        pop     ax
        and     ax, FLAGS_HIGH_NIBBLE
        cmp     ax, FLAGS_HIGH_NIBBLE
        je      .not_386                ; 8086 or 80186: the bits would not clear
        mov     ax, cx
        or      ax, FLAGS_IOPL_NT
        push    ax
        popf
        pushf
        pop     ax
        push    cx
        popf                            ; the flags back as they came
        test    ax, FLAGS_IOPL_NT
        jnz     .is_386                 ; 80286 in real mode: the bits would not set
.not_386:
        mov     dx, not_386_text
        mov     ah, DOS_PRINT_STRING
        int     21h
        mov     ax, (DOS_EXIT << 8) | EXIT_NOT_386
        int     21h

        cpu     386
.is_386:
        cld
        mov     [program_segment], cs

        ; With BREAK=ON DOS looks for a Ctrl-C at every call, also at those
        ; the tick makes at a block's end; its own handler would end the
        ; program there, inside the timer interrupt, with the timer still
        ; ours. KLANGOR reads no keyboard, so a break is simply ignored.
        ; DOS puts its handler back from the PSP when the program ends.
        mov     dx, ignore_break
        mov     ax, (DOS_SET_VECTOR << 8) | INT_CTRL_C
        int     21h

        ; DOS gave a .COM all the memory there is; keep only the image, the
        ; zeroed data and the stacks, so that the sample buffer can be had.
        mov     bx, __program_paragraphs
        mov     ah, DOS_RESIZE_BLOCK
        int     21h
        jc      .no_memory

        ; DOS does not clear memory: zero the uninitialised data (the
        ; stacks lie in it). The stack DOS set up lies above it.
        mov     di, __bss_start
        mov     cx, __bss_end
        sub     cx, di
        xor     al, al
        rep     stosb

        cli
        mov     esp, stack_top          ; high half cleared too
        sti
        xor     ebp, ebp

        call    dword klangor_start     ; exit code in AL
        mov     ah, DOS_EXIT
        int     21h

.no_memory:
        mov     dx, no_memory_text
        mov     ah, DOS_PRINT_STRING
        int     21h
        mov     ax, (DOS_EXIT << 8) | EXIT_NO_MEMORY
        int     21h

; INT 23h, Ctrl-C: returning with IRET tells DOS to go on with the call it
; was in.
ignore_break:
        iret

; ---------------------------------------------------------------------------
; IRQ 0 while a block plays. Entered with interrupts disabled on whatever
; stack the interrupted code had (our foreground's, DOS's or another
; handler's), so the handler runs on a stack of its own: the compiled code
; reaches locals through DS as well as SS, and nothing is known about the
; size or the ESP high half of the interrupted stack. Ticks never nest (the
; handler writes the end of interrupt last), so one stack and one save area
; serve every tick.
klangor_tick_entry:
        mov     [cs:interrupted_esp], esp
        mov     [cs:interrupted_ss], ss
        mov     ss, [cs:program_segment]
        mov     esp, int_stack_top
        pushad
        push    ds
        push    es
        push    fs                      ; far_read8 loads FS
        mov     ax, ss
        mov     ds, ax
        mov     es, ax
        cld
        call    dword [klangor_tick_handler]
        pop     fs
        pop     es
        pop     ds
        popad
        lss     esp, [cs:interrupted_esp]
        iret

; ---------------------------------------------------------------------------
        section .rodata

not_386_text    db      "?This program needs an 80386 or later", 13, 10, "$"
no_memory_text  db      "?Insufficient memory", 13, 10, "$"

; ---------------------------------------------------------------------------
        section .data

program_segment         dw      0
; The handler the tick entry calls: a 32-bit near code address, set by
; interrupt_entry() before the vector points here.
klangor_tick_handler    dd      0

; ---------------------------------------------------------------------------
        section .bss

        alignb  4
interrupted_esp         resd    1       ; read back as one m16:32 by LSS
interrupted_ss          resw    1

        alignb  16
                        resb    STACK_BYTES
stack_top:
                        resb    INT_STACK_BYTES
int_stack_top:
