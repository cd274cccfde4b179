; The block in the program's own segment, its samples conditioned beforehand.
%include "floor.inc"
%macro HANDLER 0
        push    ax
        push    bx
        mov     bx, [cs:FARPTR]
        cs mov  al, [bx]
        inc     byte [cs:FARPTR]
        jz      .wrapped
.out:
        out     42h, al
        end_of_interrupt
        pop     bx
        pop     ax
        iret
.wrapped:
        jmp     .out
%endmacro
%include "irqframe.inc"
