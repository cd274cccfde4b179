; The block in the program's own segment: the pointer's offset in BX, no DS.
        cpu     8086
%macro HSETUP 0
        mov     word [FARPTR], SAMPLES
        mov     [FARPTR+2], cs
%endmacro
%macro HANDLER 0
        push    ax
        push    bx
        mov     bx, [cs:FARPTR]
        cs mov  al, [bx]
        inc     byte [cs:FARPTR]
        jz      .wrapped
.conditioned:
        add     al, 5
        out     42h, al
        mov     al, 20h
        out     20h, al
        pop     bx
        pop     ax
        iret
.wrapped:
        jmp     .conditioned
%endmacro
%include "irqframe.inc"
