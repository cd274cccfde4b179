; The speaker sample driver: takes the timer and the speaker over for a
; block of samples, writes one conditioned sample per timer interrupt as
; channel 2's count, and gives everything back at the block's end. The
; same driver as driver/sv_engine.cpp and driver/sv_control.cpp, which the
; host programs run on the simulated PC.
;
; Channel 2 runs in mode 0: each count written pulls its output (and with
; it the speaker line) low until the count runs out. Written once per
; sample period, the sample value becomes the width of the low pulse, and
; the speaker cone's inertia averages the pulses into the waveform.
;
; %included by a .COM program (KLANGOR.COM, the driver's test program)
; after machine/dos/com.inc; the driver's state lies in a section of its
; own, .state, after .bss. The program calls sv_init once before any
; other routine. The foreground routines expect DS = ES = CS = the program's
; segment and the direction flag clear; they keep SI, DI, BP, DS and ES.
; The caller defines TICK_STACK_BYTES, the room the tick needs for the stop
; sequence's DOS and BIOS calls.

        cpu     8086

SEGMENT_STEP            equ     1000h   ; a far pointer 64 KiB further on

; ---------------------------------------------------------------------------
        section .data

sv_ident_text           db      SV_IDENT_TEXT, 0

; The state is written on every tick: after the program's other memory, on
; an emulated PC (which watches writes to the memory its translated code
; came from) it lies clear of the code.
        section .state

sv                      resb    SvState_size

; ---------------------------------------------------------------------------
        section .bss

        alignb  2
tick_interrupted_sp     resw    1
tick_interrupted_ss     resw    1
                        resb    TICK_STACK_BYTES
tick_stack_top:

; ---------------------------------------------------------------------------
        section .text

; sv_init - the driver's state as at the program's start: idle, nothing
;       paused, every field 0, the identification text in place.
; Uses:   AX, CX, SI, DI
sv_init:
        mov     di, sv
        mov     cx, SvState_size
        xor     al, al
        rep     stosb
        mov     si, sv_ident_text
        mov     di, sv + SvState.ident
        mov     cx, SV_IDENT_LENGTH + 1
        rep     movsb
        ret

; sv_play - starts a block of samples: one per timer interrupt, each
;       conditioned as s - (s >> shift) + offset (modulo 256; a shift of 0,
;       or of 8 and more, keeps the sample whole).
; Input:  AL = shift, AH = offset (signed), BX = rate in Hz,
;         DX:CX = count of samples, ES:DI -> the first sample
; Output: AL = SV_YES if started; SV_NO if a block plays, the count is 0 or
;         the rate is outside RATE_MIN_HZ to RATE_MAX_HZ (nothing changes)
; Uses:   AX, BX, CX, DX
sv_play:
        ; Every check comes before the first store: a refused request leaves
        ; a paused block as it was.
        cmp     byte [sv + SvState.playing], SV_NO
        jne     .refused
        push    ax
        mov     ax, cx
        or      ax, dx
        pop     ax
        jz      .refused
        cmp     bx, RATE_MIN_HZ
        jb      .refused
        cmp     bx, RATE_MAX_HZ
        ja      .refused

        mov     [sv + SvState.remaining_lo], cx
        cmp     cx, 1                   ; carry: the low word is 0
        sbb     dx, 0
        mov     [sv + SvState.remaining_hi], dx
        mov     [sv + SvState.sample_ptr + FarPtr.offset], di
        mov     [sv + SvState.sample_ptr + FarPtr.segment], es
        push    ax
        mov     dx, PIT_CLOCK_HZ >> 16
        mov     ax, PIT_CLOCK_HZ & 0FFFFh
        div     bx                      ; 54 to 255: no overflow
        mov     [sv + SvState.divisor], al
        pop     ax
        cmp     al, SHIFT_KEEPS_ALL
        jb      .shift_kept
        mov     al, SHIFT_KEEPS_ALL
.shift_kept:
        mov     [sv + SvState.shift], al
        mov     [sv + SvState.offset], ah

        ; The table the tick looks every sample up in. A shift by 8 leaves
        ; nothing of a byte (the 8086 shifts CL times, later processors
        ; take CL modulo 32), so shift 0 is done as 8: the sample passes
        ; whole.
        mov     cl, al
        test    cl, cl
        jnz     .fill
        mov     cl, SHIFT_KEEPS_ALL
.fill:
        mov     bx, sv + SvState.conditioned
        xor     dl, dl                  ; the sample value
.next_value:
        mov     al, dl
        shr     al, cl
        neg     al
        add     al, dl                  ; s - (s >> shift)
        add     al, ah                  ; + offset
        mov     [bx], al
        inc     bx
        inc     dl
        jnz     .next_value

        call    sv_timer_start
        mov     al, SV_YES
        ret
.refused:
        mov     al, SV_NO
        ret

; sv_pause - stops a playing block where it is, to be resumed.
; Output: AL = SV_YES if a playing block was stopped and can be resumed;
;         SV_NO if nothing was playing, or the block ended by itself while
;         being stopped (nothing is left to resume then)
; Uses:   AX, BX, CX, DX
sv_pause:
        ; With interrupts off, the test of `playing` and the stop go
        ; together; a tick can then only get in where DOS enables interrupts
        ; inside the stop sequence.
        cli
        mov     al, SV_NO
        cmp     byte [sv + SvState.playing], SV_NO
        je      .done
        mov     byte [sv + SvState.paused], SV_YES
        mov     byte [sv + SvState.block_ended], SV_NO
        mov     byte [sv + SvState.in_sequence], SV_YES
        call    sv_timer_stop
        mov     byte [sv + SvState.in_sequence], SV_NO
        mov     al, SV_YES
        cmp     byte [sv + SvState.block_ended], SV_NO
        je      .done
        ; The count is spent: the block has ended rather than paused.
        mov     byte [sv + SvState.paused], SV_NO
        mov     al, SV_NO
.done:
        sti
        ret

; sv_resume - continues a paused block from the sample after the last one
;       output.
; Output: AL = SV_YES if restarted; SV_NO if a block plays or none is paused
; Uses:   AX, BX, CX, DX
sv_resume:
        mov     al, SV_NO
        cmp     byte [sv + SvState.playing], SV_NO
        jne     .refused
        cmp     byte [sv + SvState.paused], SV_NO
        je      .refused
        call    sv_timer_start
        mov     al, SV_YES
.refused:
        ret

; sv_status - whether a block plays.
; Output: AL = SV_YES while a block plays, else SV_NO
; Uses:   AL
sv_status:
        mov     al, [sv + SvState.playing]
        ret

; sv_wait - returns once no block plays, or at once when the user asks to
;       stop: a Ctrl-C, the last key in the BIOS's keyboard buffer, or
;       stop_asked, set by the program's Ctrl-C and Ctrl-Break handler (the
;       block plays on then). The tick clears `playing` at the block's end;
;       the bytes are read afresh on every turn, and no DOS or BIOS call is
;       made. The emulated PC lets time run on to the next timer event while
;       the processor is in [sv_wait, sv_wait_end).
; Output: AL = SV_NO when no block plays, SV_YES when a stop was asked
; Uses:   AX, flags
sv_wait:
        push    bx
        push    es
        mov     ax, BDA_SEGMENT
        mov     es, ax
.poll:
        mov     al, SV_YES
        cmp     byte [sv + SvState.stop_asked], SV_NO
        jne     .done
        mov     bx, [es:BDA_KEYBOARD_TAIL]
        cmp     bx, [es:BDA_KEYBOARD_HEAD]
        je      .no_ctrl_c
        call    slot_before             ; the last key typed
        cmp     byte [es:bx], CTRL_C_CHARACTER
        je      .done
.no_ctrl_c:
        mov     al, SV_NO
        cmp     byte [sv + SvState.playing], SV_NO
        jne     .poll
.done:
        pop     es
        pop     bx
        ret

; slot_before - the BIOS keyboard buffer's slot before a slot, round the
;       ring. (Inside the wait's range: the wait calls it on every turn
;       while a key waits.)
; Input:  BX = a slot's offset in segment BDA_SEGMENT
; Output: BX = the slot before it
; Uses:   flags
slot_before:
        cmp     bx, BDA_KEYBOARD_BUFFER
        jne     .back
        mov     bx, BDA_KEYBOARD_BUFFER_END
.back:
        sub     bx, 2
        ret
sv_wait_end:

; sv_timer_start - takes the timer and the speaker over for the block the
;       state describes, at the state's divisor.
; Uses:   AX, BX, CX, DX
sv_timer_start:
        mov     byte [sv + SvState.playing], SV_YES
        mov     byte [sv + SvState.block_ended], SV_NO
        mov     byte [sv + SvState.in_sequence], SV_YES
        push    es
        mov     ax, (DOS_GET_VECTOR << 8) | TIMER_VECTOR
        int     INT_DOS
        mov     [sv + SvState.saved_timer_vector + FarPtr.offset], bx
        mov     [sv + SvState.saved_timer_vector + FarPtr.segment], es
        pop     es

        ; The hardware is set up before the tick goes in, and the tick goes
        ; in last: the first sample's tick finds the timer, the speaker and
        ; the whole block ready.
        cli
        push    es
        mov     ax, BDA_SEGMENT
        mov     es, ax
        call    floppy_motors_off
        ; From here the BIOS counts no more ticks.
        mov     ax, [es:BDA_TICK_COUNT]
        mov     [sv + SvState.start_ticks_lo], ax
        mov     ax, [es:BDA_TICK_COUNT + 2]
        mov     [sv + SvState.start_ticks_hi], ax
        pop     es
        call    samples_left
        mov     [sv + SvState.start_left_lo], ax
        mov     [sv + SvState.start_left_hi], dx
        ; Channel 0 interrupts every `divisor` input clocks.
        mov     al, PIT_CH0_LOHI_SQUARE_WAVE
        out     PIT_CONTROL, al
        mov     al, [sv + SvState.divisor]
        out     PIT_CHANNEL0, al
        xor     al, al
        out     PIT_CHANNEL0, al
        ; Channel 2 in mode 0 with a full count of 65536 (line held low),
        ; then switched to single-byte counts for the samples.
        mov     al, PIT_CH2_LOHI_ONE_SHOT
        out     PIT_CONTROL, al
        xor     al, al
        out     PIT_CHANNEL2, al
        out     PIT_CHANNEL2, al
        mov     al, PIT_CH2_LOBYTE_ONE_SHOT
        out     PIT_CONTROL, al
        ; Gate channel 2 and connect its output to the speaker.
        in      al, SYSTEM_CONTROL_B
        or      al, PORT_B_SPEAKER
        out     SYSTEM_CONTROL_B, al

        mov     dx, sv_tick
        mov     ax, (DOS_SET_VECTOR << 8) | TIMER_VECTOR
        int     INT_DOS

        ; DOS runs its services with interrupts enabled, so the block's
        ; last tick may already have come; then the stop sequence is ours
        ; to run.
        mov     byte [sv + SvState.in_sequence], SV_NO
        cmp     byte [sv + SvState.block_ended], SV_NO
        je      .started
        call    sv_timer_stop
.started:
        sti
        ret

; speaker_off - the speaker silent at once: channel 2's gate and its
;       connection to the speaker off, port 61h's other bits as they are.
; Uses:   AL
speaker_off:
        in      al, SYSTEM_CONTROL_B
        and     al, ~PORT_B_SPEAKER & 0FFh
        out     SYSTEM_CONTROL_B, al
        ret

; floppy_motors_off - the floppy motors off as the BIOS switches them off
;       when its countdown, which the system tick takes down, runs out: the
;       tick stands still while a block plays, and a motor would run to the
;       block's end. A count not 0 means a motor may be on; at 0 the BIOS
;       clears the motor bits (a BIOS that keeps them elsewhere, as SeaBIOS
;       does, has none set) and writes the output register with every motor
;       off.
; Input:  ES = BDA_SEGMENT
; Uses:   AL, DX
floppy_motors_off:
        cmp     byte [es:BDA_MOTOR_COUNT], 0
        je      .done
        mov     byte [es:BDA_MOTOR_COUNT], 0
        and     byte [es:BDA_MOTOR_STATUS], ~MOTOR_STATUS_DRIVES & 0FFh
        mov     al, FLOPPY_DOR_MOTORS_OFF
        mov     dx, FLOPPY_DOR
        out     dx, al
.done:
        ret

; samples_left - the samples the tick has still to output, from the
;       count's encoding (remaining_hi is one less while remaining_lo is 0).
; Output: DX:AX = the count
; Uses:   AX, DX, flags
samples_left:
        mov     ax, [sv + SvState.remaining_lo]
        mov     dx, [sv + SvState.remaining_hi]
        cmp     ax, 1                   ; carry: the low word is 0
        adc     dx, 0
        ret

; sv_timer_stop - gives the timer, vector 8 and the speaker back, and moves
;       the BIOS tick count, which stood still, on by the time the block
;       played.
; Uses:   AX, BX, CX, DX
sv_timer_stop:
        call    speaker_off             ; cutting the last pulse short
        mov     byte [sv + SvState.playing], SV_NO

        ; Channel 0 back to the BIOS's 65536-count square wave: about 18.2
        ; ticks a second.
        mov     al, PIT_CH0_LOHI_SQUARE_WAVE
        out     PIT_CONTROL, al
        xor     al, al
        out     PIT_CHANNEL0, al
        out     PIT_CHANNEL0, al

        push    ds
        lds     dx, [sv + SvState.saved_timer_vector]
        mov     ax, (DOS_SET_VECTOR << 8) | TIMER_VECTOR
        int     INT_DOS
        pop     ds
        ; Falls through.

; time_of_day_on - the BIOS tick count moved on by the time the block
;       played (samples played x divisor timer clocks, with the clocks
;       short of a whole tick carried to the next stop), as if the BIOS had
;       counted it; a midnight passed raises the BIOS's midnight flag, by
;       which DOS moves its date on at its next clock read, as after a real
;       BIOS tick. The battery clock is neither read nor written, nor is
;       DOS's time set (on an AT, DOS writes that to the battery clock).
;       Runs with interrupts disabled.
; Uses:   AX, BX, CX, DX
time_of_day_on:
        call    samples_left
        mov     cx, [sv + SvState.start_left_lo]
        mov     bx, [sv + SvState.start_left_hi]
        sub     cx, ax
        sbb     bx, dx                  ; BX:CX = samples played
        mov     al, [sv + SvState.divisor]
        xor     ah, ah
        xchg    ax, bx                  ; BX = divisor
        mul     bx
        xchg    ax, cx                  ; CX = high word x divisor
        mul     bx                      ; DX:AX = low word x divisor
        add     dx, cx
        add     ax, [sv + SvState.clocks_carried]
        adc     dx, 0                   ; DX:AX = timer clocks
        mov     [sv + SvState.clocks_carried], ax
        mov     ax, [sv + SvState.start_ticks_lo]
        add     ax, dx                  ; a tick is 65536 clocks
        mov     dx, [sv + SvState.start_ticks_hi]
        adc     dx, 0                   ; DX:AX = the tick count now
        push    es
        mov     bx, BDA_SEGMENT
        mov     es, bx
        cmp     dx, BIOS_TICKS_PER_DAY >> 16
        jb      .same_day
        ja      .midnight
        cmp     ax, BIOS_TICKS_PER_DAY & 0FFFFh
        jb      .same_day
.midnight:
        sub     ax, BIOS_TICKS_PER_DAY & 0FFFFh
        sbb     dx, BIOS_TICKS_PER_DAY >> 16
        mov     byte [es:BDA_MIDNIGHT_FLAG], 1
.same_day:
        mov     [es:BDA_TICK_COUNT], ax
        mov     [es:BDA_TICK_COUNT + 2], dx
        pop     es
        ret

; ---------------------------------------------------------------------------
; sv_tick - IRQ 0 while a block plays: the next sample out, the pointer on,
;       the count down and, after the block's last sample, the block's end;
;       the end of interrupt last. driver/sv_engine.cpp's sv_tick in the
;       same order.
;
; Entered with interrupts disabled. It keeps every register of the code it
; interrupted, reaches the driver's state through CS and assumes nothing
; about DS, ES, the stack or the direction flag. The 8259 holds IRQ 0 in
; service until the end of interrupt, which comes after the block's end
; has been handled, so ticks never nest.
;
; The usual tick runs on the interrupted stack, saving only the registers it
; uses (IRET gives back the flags):
;       SP+0    BX
;       SP+2    AX
;       SP+4    DS
;       SP+6    IP, CS, FLAGS of the interrupted code
; The block's end switches to the driver's own stack: the stop sequence
; calls DOS and the BIOS, and nothing is known about the room the
; interrupted stack has.
;
; The usual path, from the interrupt's acceptance to IRET, in the 8086
; family user's manual's execution clocks for the 8086 and the 8088 (one
; more bus cycle, 4 clocks, per word the 8088 moves), the acceptance counted
; as an INT n and IRET at the higher of the figures published for it; with
; the bytes fetched and the bytes of memory moved:
;
;                                       8086  8088  fetched  moved
;       interrupt acceptance             51    71      -      10
;       push ds                          10    14      1       2
;       push ax                          11    15      1       2
;       push bx                          11    15      1       2
;       lds bx, [cs:sample_ptr]          24    32      5       4
;       mov al, [bx]                     13    13      2       1
;       inc bx                            2     2      1       -
;       mov [cs:sample_ptr], bx          17    21      5       2
;       mov bx, conditioned               4     4      3       -
;       cs xlatb                         13    13      2       1
;       out PIT_CHANNEL2, al             10    10      2       -
;       jz (not taken)                    4     4      2       -
;       dec word [cs:remaining_lo]       23    31      5       4
;       jz (not taken)                    4     4      2       -
;       mov al, PIC_EOI                   4     4      2       -
;       out PIC_COMMAND, al              10    10      2       -
;       pop bx                            8    12      1       2
;       pop ax                            8    12      1       2
;       pop ds                            8    12      1       2
;       iret                             32    44      1       6
;       ------------------------------  ----  ----  -------  -----
;       19 instructions                 267   343     40      40
;
; The execution clocks leave the fetch out. The 8088 fetches a byte per
; 4-clock bus cycle over the bus it moves its data on: 40 bytes fetched,
; 40 moved, 2 port writes and the 2 interrupt acknowledge cycles are 84 bus
; cycles, 336 clocks. Taking for each instruction the longer of its
; execution clocks and its own bus cycles gives 385; the prefetch queue
; fills in the longer instructions' internal cycles, so the path takes
; between 343 and 385 clocks of the 432 that a period at 11025 Hz gives a
; 4.77 MHz 8088 (the PC's memory refresh takes a bus cycle about every 72
; clocks on top). The 8086 fetches and moves a word per bus cycle, about
; 45 cycles here: its 267 execution clocks are the longer part.
sv_tick:
        push    ds
        push    ax
        push    bx
        lds     bx, [cs:sv + SvState.sample_ptr]
        mov     al, [bx]                ; the sample
        inc     bx                      ; ZF: the offset wrapped
        mov     [cs:sv + SvState.sample_ptr + FarPtr.offset], bx
        mov     bx, sv + SvState.conditioned
        cs xlatb
        out     PIT_CHANNEL2, al        ; the pulse starts
        jz      .offset_wrapped
        dec     word [cs:sv + SvState.remaining_lo]
        jz      .low_word_spent
.end_of_interrupt:
        mov     al, PIC_EOI
        out     PIC_COMMAND, al
        pop     bx
        pop     ax
        pop     ds
        iret

.offset_wrapped:
        ; Linear advance: a block may be longer than one segment.
        add     word [cs:sv + SvState.sample_ptr + FarPtr.segment], SEGMENT_STEP
        dec     word [cs:sv + SvState.remaining_lo]
        jnz     .end_of_interrupt
.low_word_spent:
        dec     word [cs:sv + SvState.remaining_hi]
        jns     .end_of_interrupt

        ; The block's last sample is out. Interrupts are still off here.
        mov     [cs:tick_interrupted_sp], sp
        mov     [cs:tick_interrupted_ss], ss
        mov     ax, cs
        mov     ss, ax
        mov     sp, tick_stack_top
        mov     ds, ax
        push    cx
        push    dx
        mov     byte [sv + SvState.paused], SV_NO
        cmp     byte [sv + SvState.in_sequence], SV_NO
        jne     .inside_a_sequence
        call    sv_timer_stop
        jmp     short .stopped
.inside_a_sequence:
        ; The foreground is in the start or the pause's stop sequence,
        ; perhaps inside DOS: silence now, the rest is the foreground's.
        call    speaker_off
        mov     byte [sv + SvState.block_ended], SV_YES
.stopped:
        pop     dx
        pop     cx
        cli                             ; a BIOS service may have enabled them
        mov     ss, [tick_interrupted_ss]
        mov     sp, [tick_interrupted_sp]
        jmp     short .end_of_interrupt
