; The program's main: checks the command line, takes the buffer and the
; file, reports the conditioning, plays the file and gives everything back.
; The same steps as player/main.cpp.

        cpu     8086

; ---------------------------------------------------------------------------
        section .data

usage_text:
        db      'Usage: KLANGOR play_frequency raw_sound_file', CR, LF
        db      CR, LF
        db      'Parameters:', CR, LF
        db      'play_frequency: may range from 4679Hz - 22050Hz', CR, LF
        db      'raw_sound_file: should be a headerless unsigned sampled voice', CR, LF
        db      CR, LF
        db      'KLANGOR V', KLANGOR_VERSION, ' - a sampled voice player for the PC speaker', CR, LF
        db      'Sound by pulse-width modulation of timer channel 2, by the KLANGOR developers', CR, LF, 0
bad_rate_text           db      '?Invalid play frequency', CR, LF, 0
no_memory_text          db      '?Insufficient memory', CR, LF, 0
open_failed_text        db      '?Error opening ', 0
read_failed_text        db      '?Error reading ', 0
line_end_text           db      CR, LF, 0

; ---------------------------------------------------------------------------
        section .bss

        alignb  2
path                    resw    1       ; the sample file's name, as given
rate                    resw    1       ; Hz
buffer_segment          resw    1       ; CHUNK_BYTES from offset 0
file                    resw    1       ; handle
conditioning            resw    1       ; shift, then offset
saved_break_vector      resw    2       ; vector 1Bh as the play found it

; ---------------------------------------------------------------------------
        section .text

; main - the player.
; Input:  CX = the number of arguments after the program's name,
;         SI -> the first, DI -> the second, each ended by a NUL
; Output: AL = the exit code
; Uses:   AX, BX, CX, DX, SI, DI, BP, ES
main:
        cmp     cx, 2
        jne     .usage
        mov     [path], di

        ; The rate is checked before anything is taken.
        call    decimal_value
        jc      .bad_rate
        cmp     ax, RATE_MIN_HZ
        jb      .bad_rate
        mov     [rate], ax

        mov     bx, (CHUNK_BYTES + 15) >> 4
        mov     ah, DOS_ALLOCATE
        int     INT_DOS
        jc      .no_memory
        mov     [buffer_segment], ax

        mov     dx, [path]
        mov     ax, (DOS_OPEN << 8) | DOS_OPEN_READ_ONLY
        int     INT_DOS
        jc      .open_failed
        mov     [file], ax

        mov     ax, [rate]
        call    conditioning_for_rate
        mov     [conditioning], ax
        call    report_conditioning

        ; Ctrl-Break, while the file plays, asks the driver to stop.
        mov     ax, (DOS_GET_VECTOR << 8) | INT_CTRL_BREAK
        int     INT_DOS
        mov     [saved_break_vector], bx
        mov     [saved_break_vector + 2], es
        mov     dx, break_handler
        mov     ax, (DOS_SET_VECTOR << 8) | INT_CTRL_BREAK
        int     INT_DOS
        call    play_file
        push    ax
        push    ds
        lds     dx, [saved_break_vector]
        mov     ax, (DOS_SET_VECTOR << 8) | INT_CTRL_BREAK
        int     INT_DOS
        pop     ds
        pop     ax
        cmp     al, EXIT_READ_FAILED
        jne     .release
        push    ax
        mov     si, read_failed_text
        call    print_path_message
        pop     ax
.release:
        ; The buffer first, then the file.
        push    ax
        call    free_buffer
        mov     bx, [file]
        mov     ah, DOS_CLOSE
        int     INT_DOS
        pop     ax
        ; Stopped by the user: DOS ends the program as at any Ctrl-C.
        cmp     al, EXIT_STOPPED
        jne     .done
        call    dos_end_at_break
        mov     al, EXIT_STOPPED
.done:
        ret

.open_failed:
        mov     si, open_failed_text
        call    print_path_message
        call    free_buffer
        mov     al, EXIT_OPEN_FAILED
        ret

.usage:
        mov     si, usage_text
        mov     al, EXIT_USAGE
        jmp     short .message
.bad_rate:
        mov     si, bad_rate_text
        mov     al, EXIT_BAD_RATE
        jmp     short .message
.no_memory:
        mov     si, no_memory_text
        mov     al, EXIT_NO_MEMORY
.message:
        push    ax
        call    print_text
        pop     ax
        ret

; print_path_message - a message naming the sample file: the text, the
;       file's name as given, the line end.
; Input:  SI -> the text before the name, ended by a NUL
; Uses:   AX, BX, CX, DX, SI
print_path_message:
        call    print_text
        mov     si, [path]
        call    print_text
        mov     si, line_end_text
        jmp     print_text

; free_buffer - gives the sample buffer back to DOS.
; Uses:   AX, ES
free_buffer:
        mov     es, [buffer_segment]
        mov     ah, DOS_FREE
        int     INT_DOS
        ret

; decimal_value - the value of a text of decimal digits; an empty text is 0.
; Input:  SI -> the text, ended by a NUL
; Output: AX = its value; carry set when a character is not a digit or the
;         value is above RATE_MAX_HZ (no digits can then wrap round into an
;         accepted rate)
; Uses:   AX, BX, DX, SI
decimal_value:
        xor     ax, ax
.next_digit:
        mov     bl, [si]
        inc     si
        test    bl, bl                  ; clears the carry
        jz      .done
        sub     bl, '0'
        cmp     bl, 9
        ja      .invalid
        cmp     ax, RATE_MAX_HZ / 10
        ja      .invalid
        mov     dx, 10
        mul     dx
        xor     bh, bh
        add     ax, bx
        cmp     ax, RATE_MAX_HZ
        jbe     .next_digit
.invalid:
        stc
.done:
        ret
