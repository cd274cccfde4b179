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
; 80186/80188, stuck at 0 in the 80286's real mode, free on the 80386 in
; real mode. In virtual-8086 mode (DOS under EMM386 and the like) POPF
; leaves IOPL alone, but there the machine status word's PE bit is set,
; which on an 80286 running DOS it never is.
FLAGS_HIGH_NIBBLE       equ     0F000h
FLAGS_IOPL_NT           equ     07000h
MSW_PE                  equ     0001h   ; protection enabled

; The timer tick's ports and the values it writes.
PIT_CHANNEL2            equ     42h     ; speaker timer: the sample's count
PIC_COMMAND             equ     20h     ; master 8259A
PIC_EOI                 equ     20h     ; non-specific end of interrupt

; The driver's state (SvState, driver/sv_state.h): the offsets of the
; fields the tick uses; machine/dos/runtime.cpp checks them.
%define SV_FIELD(name, offset) name equ offset
%include "machine/dos/tick_fields.inc"
%undef SV_FIELD

; The foreground's stack: its deepest is about 220 bytes; the rest is for
; DOS, which saves the caller's registers there, and for the handlers of
; interrupts that come in the foreground.
STACK_BYTES             equ     1536
INT_STACK_BYTES         equ     1024    ; the tick's, DOS and BIOS calls at a block's end included

        extern  klangor_start           ; int klangor_start(void), machine/dos/crt.cpp
        extern  sv                      ; the driver's state, driver/sv_engine.cpp
        extern  klangor_tick_after_wrap, klangor_tick_after_low_count  ; machine/dos/runtime.cpp
        extern  __bss_start, __bss_end, __program_paragraphs

        global  _start
        global  klangor_tick_entry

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
        cpu     286
        smsw    ax
        test    ax, MSW_PE
        jnz     .is_386                 ; virtual-8086 mode: only a 386 or later has it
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
; IRQ 0 while a block plays: the driver's tick, which sv_tick
; (driver/sv_engine.cpp) does in one piece on the simulated PC, in the same
; order. At the highest rate it comes every 54 timer clocks, so the usual
; tick is done right here, on the interrupted program's stack, saving only
; the registers it uses (IRET restores the flags): the sample through the
; conditioning table to channel 2, the sample pointer on, the count's low
; word down, the end of interrupt. Only when the pointer's offset wraps or
; the low word runs out does it switch to a stack of its own and call the
; compiled rest of the tick.
;
; Entered with interrupts disabled. Ticks never nest (the end of interrupt
; comes last, and the compiled rest sends it), so one stack and one save
; area serve every tick.
klangor_tick_entry:
        push    ds
        push    ax
        push    bx
        lds     bx, [cs:sv + SV_SAMPLE_PTR]
        mov     al, [bx]
        inc     bx                      ; ZF: the offset wrapped
        mov     [cs:sv + SV_SAMPLE_PTR], bx
        mov     bx, sv + SV_CONDITIONED
        cs xlatb
        out     PIT_CHANNEL2, al
        jz      .after_wrap
        dec     word [cs:sv + SV_REMAINING_LO]
        jz      .after_low_count
        mov     al, PIC_EOI
        out     PIC_COMMAND, al
.return:
        pop     bx
        pop     ax
        pop     ds
        iret

.after_wrap:
        mov     bx, klangor_tick_after_wrap
        jmp     .rest
.after_low_count:
        mov     bx, klangor_tick_after_low_count
        ; The compiled code (which may call DOS and the BIOS at a block's
        ; end) needs its own stack: it reaches locals through DS as well as
        ; SS, and nothing is known about the interrupted stack's size or its
        ; ESP high half. It keeps EBX, ESI, EDI and EBP itself.
.rest:
        mov     [cs:interrupted_esp], esp
        mov     [cs:interrupted_ss], ss
        mov     ss, [cs:program_segment]
        mov     esp, int_stack_top
        push    eax
        push    ecx
        push    edx
        push    es
        push    fs                      ; far_read8 loads FS
        mov     ax, ss
        mov     ds, ax
        mov     es, ax
        cld
        call    dword [bx]              ; a 32-bit near address
        pop     fs
        pop     es
        pop     edx
        pop     ecx
        pop     eax
        lss     esp, [cs:interrupted_esp]
        jmp     .return

; ---------------------------------------------------------------------------
        section .rodata

not_386_text    db      "?This program needs an 80386 or later", 13, 10, "$"
no_memory_text  db      "?Insufficient memory", 13, 10, "$"

; ---------------------------------------------------------------------------
        section .data

program_segment         dw      0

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
