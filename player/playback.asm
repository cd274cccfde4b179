; The chunked loading loop: the file streams through the one buffer, a pass
; at a time, and each pass is played to its end before the next is read.
; Between passes the driver has given the timer back, so the reads run with
; the system's own clock ticking and there is a short silence per chunk.
; The same reads as player/playback.cpp.

        cpu     8086

WHOLE_READS             equ     CHUNK_BYTES / READ_BYTES        ; 8
LAST_READ_BYTES         equ     CHUNK_BYTES % READ_BYTES        ; 8
%if LAST_READ_BYTES == 0
%error "a pass ends with a read of the rest of the buffer"
%endif

; ---------------------------------------------------------------------------
        section .text

; play_file - streams the open file through the buffer into the driver,
;       chunk by chunk, until a short read marks the end of the file.
; Input:  [file], [buffer_segment], [rate], [conditioning]
; Output: AL = EXIT_PLAYED; EXIT_READ_FAILED if a read failed (what was
;         read before it has been played); EXIT_STOPPED when the user asked
;         to stop (the block then playing stopped where it was)
; Uses:   AX, BX, CX, DX, SI, DI, BP, ES
play_file:
.pass:
        xor     si, si                  ; DI:SI = bytes loaded in this pass
        xor     di, di
        mov     es, [buffer_segment]    ; ES:DX = where the next read goes,
        xor     dx, dx                  ; the offset kept below 16
        mov     bp, WHOLE_READS
.whole_read:
        mov     cx, READ_BYTES
        call    read_into
        jc      .failed
        cmp     ax, cx
        jb      .end_of_file
        ; On by READ_BYTES, the segment taking what goes past 15 in the
        ; offset: no read of at most 65520 bytes then runs past the end of
        ; its segment.
        add     dx, cx
        mov     ax, dx
        mov     cl, 4
        shr     ax, cl
        mov     cx, es
        add     cx, ax
        mov     es, cx
        and     dx, 0Fh
        dec     bp
        jnz     .whole_read
        ; The rest of the buffer: 8 bytes after eight whole reads.
        mov     cx, LAST_READ_BYTES
        call    read_into
        jc      .failed
        cmp     ax, cx
        jb      .end_of_file
        call    play_loaded
        jc      .stopped
        jmp     short .pass

.end_of_file:
        call    play_loaded
        mov     al, EXIT_PLAYED
        jnc     .done
.stopped:
        mov     al, EXIT_STOPPED
.done:
        ret
.failed:
        call    play_loaded
        jc      .stopped
        mov     al, EXIT_READ_FAILED
        ret

; read_into - one read from the file, counted into the pass's bytes.
; Input:  ES:DX -> where the bytes go, CX = how many, DI:SI = bytes loaded
; Output: AX = bytes read and added to DI:SI; carry set: the read failed
;         (nothing added)
; Uses:   AX, BX
read_into:
        mov     bx, [file]
        push    ds
        push    es
        pop     ds
        mov     ah, DOS_READ
        int     INT_DOS
        pop     ds
        jc      .done
        add     si, ax
        adc     di, 0
.done:
        ret

; play_loaded - plays what this pass placed in the buffer, from its start,
;       and waits for the end; with nothing loaded the driver refuses and
;       the wait returns at once. A stop asked for while the pass was read
;       stops the block at once.
; Input:  DI:SI = bytes loaded
; Output: carry set when the user asked to stop (the block stopped)
; Uses:   AX, BX, CX, DX, DI, ES
play_loaded:
        mov     ax, [conditioning]
        mov     bx, [rate]
        mov     cx, si
        mov     dx, di
        mov     es, [buffer_segment]
        xor     di, di
        call    sv_play
        call    sv_wait
        cmp     al, SV_NO               ; clears the carry when equal
        je      .done
        call    sv_pause
        stc
.done:
        ret
