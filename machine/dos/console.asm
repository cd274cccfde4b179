; Text to standard output through DOS: handle 1, so that it can be
; redirected, as the C++ build's con_printf writes it. Line ends are in the
; texts themselves (CR LF).

        cpu     8086

; ---------------------------------------------------------------------------
        section .bss

NUMBER_DIGITS           equ     5       ; 65535
                        resb    1       ; room for a sign
number_digits           resb    NUMBER_DIGITS
number_end              resb    1       ; the NUL

; ---------------------------------------------------------------------------
        section .text

; print_text - writes a text to standard output.
; Input:  SI -> the text, ended by a NUL
; Uses:   AX, BX, CX, DX, SI
print_text:
        mov     dx, si
.find_end:
        lodsb
        test    al, al
        jnz     .find_end
        mov     cx, si
        sub     cx, dx
        dec     cx                      ; without the NUL
        mov     bx, DOS_STANDARD_OUTPUT
        mov     ah, DOS_WRITE
        int     INT_DOS
        ret

; print_signed - writes a number in decimal, with a '-' when it is below 0.
; Input:  AX = the number
; Uses:   AX, BX, CX, DX, SI
print_signed:
        test    ax, ax
        jns     print_unsigned
        neg     ax
        call    decimal_text
        dec     si
        mov     byte [si], '-'
        jmp     print_text

; print_unsigned - writes a number in decimal.
; Input:  AX = the number, 0 to 65535
; Uses:   AX, BX, CX, DX, SI
print_unsigned:
        call    decimal_text
        jmp     print_text

; decimal_text - a number as decimal digits.
; Input:  AX = the number, 0 to 65535
; Output: SI -> its digits, ended by a NUL, with a byte free before them
; Uses:   AX, BX, DX, SI
decimal_text:
        mov     si, number_end
        mov     byte [si], 0
        mov     bx, 10
.next_digit:
        xor     dx, dx
        div     bx
        add     dl, '0'
        dec     si
        mov     [si], dl
        test    ax, ax
        jnz     .next_digit
        ret
