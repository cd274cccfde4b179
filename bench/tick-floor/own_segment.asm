; The block in the program's own segment: the pointer's offset in BX, no DS.
; With UNCONDITIONED, the samples are taken as conditioned beforehand.
        cpu     8086
%include "floor.inc"
%macro HANDLER 0
        push    ax
        push    bx
        mov     bx, [cs:FARPTR]
        cs mov  al, [bx]
        inc     byte [cs:FARPTR]
        jz      .wrapped
.conditioned:
%ifndef UNCONDITIONED
        add     al, 5
%endif
        out     42h, al
        end_of_interrupt
        pop     bx
        pop     ax
        iret
.wrapped:
        jmp     .conditioned
%endmacro
%include "irqframe.inc"
