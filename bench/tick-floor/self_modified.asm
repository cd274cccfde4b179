; The sample through an address the tick writes into its own instruction.
        cpu     8086
%macro HSETUP 0
        mov     word [FARPTR], SAMPLES
        mov     [FARPTR+2], cs
%endmacro
%macro HANDLER 0
        push    ax
        cs mov  al, [SAMPLES]
.address equ $ - 2
        inc     byte [cs:.address]
        jz      .wrapped
.out:
        out     42h, al
        mov     al, 20h
        out     20h, al
        pop     ax
        iret
.wrapped:
        jmp     .out
%endmacro
%include "irqframe.inc"
