; The paged tick's usual path: the far pointer, the step of its low byte, shift 0's conditioning.
        cpu     8086
%include "floor.inc"
%macro HANDLER 0
        push    ax
        push    ds
        push    bx
        lds     bx, [cs:FARPTR]
        mov     al, [bx]
        inc     byte [cs:FARPTR]
        jz      .wrapped
.conditioned:
        add     al, 5
        out     42h, al
        end_of_interrupt
        pop     bx
        pop     ds
        pop     ax
        iret
.wrapped:
        jmp     .conditioned
%endmacro
%include "irqframe.inc"
