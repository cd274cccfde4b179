; The sample through an address the tick writes into its own instruction.
        cpu     8086
%include "floor.inc"
%macro HANDLER 0
        push    ax
        cs mov  al, [SAMPLES]
.address equ $ - 2
        inc     byte [cs:.address]
        jz      .wrapped
.out:
        out     42h, al
        end_of_interrupt
        pop     ax
        iret
.wrapped:
        jmp     .out
%endmacro
%include "irqframe.inc"
