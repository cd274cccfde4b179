; SVTEST.COM: the speaker sample driver (driver/sv.asm) on its own, for
; tests/test_driver_com.cpp. It runs a script that the test has placed at
; SCRIPT_SEGMENT:0000 before the run, and the test runs the same script
; with the C++ driver, to compare the results and every port write and DOS
; and BIOS call.
;
; The script, steps of an opcode byte and its operands (words little-endian):
;   'P' shift, offset (bytes), rate, count low, count high, samples offset,
;       samples segment: sv_play
;   'A' sv_pause    'R' sv_resume    'S' sv_status    'W' sv_wait
;   'N' n: waits until the last block played has taken n samples (or has
;       ended), polling the driver's state; for blocks that do not cross a
;       segment in those n
;   'T' with interrupts disabled, prints an empty text through DOS: the test
;       raises IRQ 0 there, and the tick waits for the driver's next DOS call
;   0   end
; Every sv_play, sv_pause, sv_resume and sv_status adds a letter to the
; results, Y for SV_YES, N for SV_NO, ? for anything else, which the program
; writes to standard output at the end.

        cpu     8086

%include "machine/dos/com.inc"

[map all SVTEST.map]

SCRIPT_SEGMENT          equ     6000h
RESULTS_MAX             equ     200
TICK_STACK_BYTES        equ     1024

; ---------------------------------------------------------------------------
        section .data

empty_text              db      '$'

; ---------------------------------------------------------------------------
        section .bss

        alignb  2
block_start             resw    2       ; the last block's first sample (FarPtr)
results_end             resw    1
results                 resb    RESULTS_MAX

; ---------------------------------------------------------------------------
        section .text

start:
        cld
        call    sv_init
        mov     word [results_end], results
        xor     si, si                  ; the script's next byte
next_step:
        call    script_byte
        cmp     al, 'P'
        je      step_play
        cmp     al, 'A'
        je      step_pause
        cmp     al, 'R'
        je      step_resume
        cmp     al, 'S'
        je      step_status
        cmp     al, 'W'
        je      step_wait
        cmp     al, 'N'
        je      step_samples
        cmp     al, 'T'
        je      step_tick

        ; The end (or a step this program does not know).
        mov     dx, results
        mov     cx, [results_end]
        sub     cx, dx
        mov     bx, DOS_STANDARD_OUTPUT
        mov     ah, DOS_WRITE
        int     INT_DOS
        mov     ax, DOS_EXIT << 8
        int     INT_DOS

step_play:
        call    script_word
        push    ax                      ; shift, offset
        call    script_word
        mov     bx, ax                  ; rate
        call    script_word
        mov     cx, ax                  ; count
        call    script_word
        mov     dx, ax
        call    script_word
        mov     di, ax                  ; samples
        mov     [block_start + FarPtr.offset], ax
        call    script_word
        mov     es, ax
        mov     [block_start + FarPtr.segment], ax
        pop     ax
        call    sv_play
        jmp     short record
step_pause:
        call    sv_pause
        jmp     short record
step_resume:
        call    sv_resume
        jmp     short record
step_status:
        call    sv_status
        jmp     short record
step_wait:
        call    sv_wait
        jmp     next_step
step_samples:
        call    script_word
        mov     bx, ax
.poll:
        cmp     byte [sv + SvState.playing], SV_NO
        je      .done
        ; The samples taken: the distance from the block's start to the
        ; tick's pointer (laid out afresh by sv_play), within 64 KiB. Read
        ; between two ticks, the pair is never ahead of the truth.
        mov     ax, [sv + SvState.sample_ptr + FarPtr.segment]
        sub     ax, [block_start + FarPtr.segment]
        mov     cl, 4
        shl     ax, cl
        add     ax, [sv + SvState.sample_ptr + FarPtr.offset]
        sub     ax, [block_start + FarPtr.offset]
        cmp     ax, bx
        jb      .poll
.done:
        jmp     next_step
step_tick:
        cli
        mov     dx, empty_text
        mov     ah, DOS_PRINT_STRING
        int     INT_DOS
        jmp     next_step

; record - a result letter for AL.
record:
        mov     bl, 'Y'
        cmp     al, SV_YES
        je      .store
        mov     bl, 'N'
        cmp     al, SV_NO
        je      .store
        mov     bl, '?'
.store:
        mov     di, [results_end]
        cmp     di, results + RESULTS_MAX
        jae     .full
        mov     [di], bl
        inc     word [results_end]
.full:
        jmp     next_step

; script_byte, script_word - the script's next byte (AL) or word (AX).
; Input:  SI -> it in SCRIPT_SEGMENT; Output: SI past it
; Uses:   AX, SI
script_byte:
        push    ds
        mov     ax, SCRIPT_SEGMENT
        mov     ds, ax
        lodsb
        pop     ds
        ret
script_word:
        push    ds
        mov     ax, SCRIPT_SEGMENT
        mov     ds, ax
        lodsw
        pop     ds
        ret

%include "driver/sv.asm"
