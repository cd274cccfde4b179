; Rate conditioning: the sample period shrinks as the rate rises (255 timer
; clocks at 4679 Hz down to 54 at 22050 Hz), so samples are scaled down and
; pulled lower at higher rates to keep more of them inside the period. The
; bands are player/klangor.inc's.

        cpu     8086

; ---------------------------------------------------------------------------
        section .data

scaling_text            db      'scaling SV to ', 0
percent_text            db      '%, ', 0
offset_text             db      'offset: ', 0

; ---------------------------------------------------------------------------
        section .text

; conditioning_for_rate - the conditioning for a rate.
; Input:  AX = the rate, RATE_MIN_HZ to RATE_MAX_HZ
; Output: AL = shift, AH = offset
; Uses:   AX, BX, CX, DX
conditioning_for_rate:
        cmp     ax, MIDDLE_BAND_HZ
        jae     .middle_or_high
        sub     ax, RATE_MIN_HZ
        mov     bx, LOW_STEP_HZ
        mov     cx, LOW_SHIFT
        jmp     short .steps_down
.middle_or_high:
        cmp     ax, HIGH_BAND_HZ
        jae     .high
        sub     ax, MIDDLE_BAND_HZ
        mov     bx, MIDDLE_STEP_HZ
        mov     cx, ((MIDDLE_FIRST_OFFSET & 0FFh) << 8) | MIDDLE_SHIFT
        jmp     short .steps_down
.high:
        sub     ax, HIGH_BAND_HZ
        mov     bx, HIGH_STEP_HZ
        mov     cx, HIGH_SHIFT
.steps_down:
        ; CL = the band's shift, CH = its first offset
        xor     dx, dx
        div     bx                      ; whole steps into the band
        neg     al
        add     al, ch
        mov     ah, al
        mov     al, cl
        ret

; report_conditioning - the report line: "scaling SV to P%, " when the
;       samples are scaled, then "offset: N" and the line end.
; Input:  AL = shift, AH = offset
; Uses:   AX, BX, CX, DX, SI
report_conditioning:
        push    ax
        test    al, al
        jz      .offset
        mov     cl, al
        mov     al, 100
        shr     al, cl
        neg     al
        add     al, 100                 ; 100 - 100 / 2^shift
        cbw
        push    ax
        mov     si, scaling_text
        call    print_text
        pop     ax
        call    print_unsigned
        mov     si, percent_text
        call    print_text
.offset:
        mov     si, offset_text
        call    print_text
        pop     ax
        mov     al, ah
        cbw
        call    print_signed
        mov     si, line_end_text
        jmp     print_text
