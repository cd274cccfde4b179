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

; Opcodes sv_play writes into the tick that conditions with a shift of 1.
ADD_AL_IMM8             equ     04h     ; add al, imm8
SUB_AL_IMM8             equ     2Ch     ; sub al, imm8

; A tick's instructions (see the ticks below), at these offsets from its
; first byte: the step's address, and the conditioning after the step.
TICK_STEP               equ     13      ; inc byte [cs:imm16]: what the step counts
TICK_CONDITIONING       equ     17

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
tick_live               resw    1       ; the tick sv_play chose for the block
tick_interrupted_sp     resw    1
tick_interrupted_ss     resw    1
                        resb    TICK_STACK_BYTES
tick_stack_top:
; In the tail the step counts here, from FFh: every tick's step wraps, and
; takes the tick to where the tail is counted.
tail_step               resb    1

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

        push    si
        push    di
        push    dx
        push    ax
        mov     dx, PIT_CLOCK_HZ >> 16
        mov     ax, PIT_CLOCK_HZ & 0FFFFh
        div     bx                      ; 54 to 255: no overflow
        mov     [sv + SvState.divisor], al
        pop     ax
        pop     dx
        call    choose_tick
        call    fill_conditioned
        call    lay_out_block
        pop     di
        pop     si

        call    sv_timer_start
        mov     al, SV_YES
        ret
.refused:
        mov     al, SV_NO
        ret

; choose_tick - the tick that conditions with the block's shift, the
;       offset written into its instructions.
; Input:  AL = shift, AH = offset
; Output: AL = the shift (8 for 8 and more), also in the state with the
;         offset; BX = the tick, also in tick_live
; Uses:   AX, BX
choose_tick:
        cmp     al, SHIFT_KEEPS_ALL
        jb      .shift_kept
        mov     al, SHIFT_KEEPS_ALL
.shift_kept:
        mov     [sv + SvState.shift], al
        mov     [sv + SvState.offset], ah
        mov     bx, tick_whole
        mov     [tick_whole.offset], ah
        test    al, al
        jz      .chosen
        cmp     al, SHIFT_KEEPS_ALL
        je      .chosen
        mov     bx, tick_table
        cmp     al, 1
        jne     .chosen
        ; s - (s >> 1) + offset is (s + 1 + 2 * offset) >> 1 taken over
        ; nine bits, of which one add (offset 0 and up) or sub (below 0)
        ; leaves the ninth in the carry for the RCR.
        mov     bx, tick_half
        push    ax
        mov     al, ah
        shl     al, 1                   ; carry: the offset is below 0
        inc     al                      ; 1 + 2 * offset, modulo 256
        mov     ah, ADD_AL_IMM8
        jnc     .half_set
        neg     al
        mov     ah, SUB_AL_IMM8
.half_set:
        mov     [tick_half.operation], ah
        mov     [tick_half.operation + 1], al
        pop     ax
.chosen:
        mov     [tick_live], bx
        ret

; fill_conditioned - the table of every sample byte conditioned, for the
;       ticks that look it up. A shift by 8 leaves nothing of a byte (the
;       8086 shifts CL times, later processors take CL modulo 32), so shift
;       0 is done as 8: the sample passes whole.
; Input:  AL = shift (0 to 8), AH = offset
; Uses:   AX
fill_conditioned:
        push    cx
        push    dx
        push    di
        mov     cl, al
        test    cl, cl
        jnz     .fill
        mov     cl, SHIFT_KEEPS_ALL
.fill:
        mov     di, sv + SvState.conditioned
        xor     dl, dl                  ; the sample value
.next_value:
        mov     al, dl
        shr     al, cl
        neg     al
        add     al, dl                  ; s - (s >> shift)
        add     al, ah                  ; + offset
        mov     [di], al
        inc     di
        inc     dl
        jnz     .next_value
        pop     di
        pop     dx
        pop     cx
        ret

; lay_out_block - the block as the tick steps through it: the first
;       sample's far pointer taken so far back in segment that the last
;       paragraph boundary in the block falls where the offset's low byte
;       wraps. The pages run up to that boundary, every wrap one page and
;       every 64 KiB the segment's step, and the tail, the 0 to 15 samples
;       after it, is counted tick by tick. A block that ends before
;       reaching a paragraph boundary is all tail.
; Input:  DX:CX = count (not 0), ES:DI -> the first sample, BX = the tick
; Output: the state's sample pointer, pages and tail; the tick's step
; Uses:   AX, CX, DX, SI, DI
lay_out_block:
        mov     si, di
        shr     si, 1
        shr     si, 1
        shr     si, 1
        shr     si, 1
        mov     ax, es
        add     si, ax                  ; the first sample's paragraph
        and     di, 0Fh                 ; and its place in it
        mov     ax, di
        add     ax, cx
        and     ax, 0Fh                 ; the tail's length
        test    dx, dx
        jnz     .paged
        cmp     cx, ax
        ja      .paged
        mov     [sv + SvState.tail], cl
        xor     ax, ax
        mov     [sv + SvState.pages_lo], ax
        mov     [sv + SvState.pages_hi], ax
        mov     [sv + SvState.sample_ptr + FarPtr.segment], si
        mov     [sv + SvState.sample_ptr + FarPtr.offset], di
        mov     byte [sv + SvState.in_tail], SV_YES
        mov     word [bx + TICK_STEP], tail_step
        jmp     short .step_set

.paged:
        mov     [sv + SvState.tail], al
        sub     cx, ax
        sbb     dx, 0                   ; DX:CX = the samples of the pages
        ; The paragraphs to go back: as many as the boundary after the
        ; pages lies past a multiple of 16.
        mov     ax, di
        add     ax, cx
        shr     ax, 1
        shr     ax, 1
        shr     ax, 1
        shr     ax, 1
        neg     ax
        and     ax, 0Fh
        sub     si, ax
        shl     ax, 1
        shl     ax, 1
        shl     ax, 1
        shl     ax, 1
        add     di, ax                  ; 0 to 255: in the segment's first page
        mov     [sv + SvState.sample_ptr + FarPtr.segment], si
        mov     [sv + SvState.sample_ptr + FarPtr.offset], di
        mov     byte [sv + SvState.in_tail], SV_NO
        mov     word [bx + TICK_STEP], sv + SvState.sample_ptr + FarPtr.offset
        ; Pages: the whole ones in the samples, and one more for the first
        ; when it starts inside a page.
        mov     cl, ch
        mov     ch, dl
        mov     dl, dh
        xor     dh, dh
        cmp     di, 1                   ; carry: the first page is whole
        cmc
        adc     cx, 0
        adc     dx, 0
        mov     [sv + SvState.pages_lo], cx
        cmp     cx, 1                   ; carry: the low word is 0
        sbb     dx, 0
        mov     [sv + SvState.pages_hi], dx
.step_set:
        mov     byte [tail_step], 0FFh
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
        call    sample_linear
        mov     [sv + SvState.start_linear_lo], ax
        mov     [sv + SvState.start_linear_hi], dx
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

        mov     dx, [tick_live]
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

; sample_linear - the sample pointer as a linear address: it moves on by
;       one with every sample the tick outputs, through its pages, segment
;       steps and tail alike.
; Output: DX:AX = the address
; Uses:   AX, DX, flags
sample_linear:
        mov     ax, 16
        mul     word [sv + SvState.sample_ptr + FarPtr.segment]
        add     ax, [sv + SvState.sample_ptr + FarPtr.offset]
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
        call    sample_linear
        sub     ax, [sv + SvState.start_linear_lo]
        sbb     dx, [sv + SvState.start_linear_hi]
        mov     cx, ax
        mov     bx, dx                  ; BX:CX = samples played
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

;---------------------------------------------------------------------------
; The tick - IRQ 0 while a block plays: the next sample out, conditioned,
;       the pointer on and, after the block's last sample, the block's end;
;       the end of interrupt last. driver/sv_engine.cpp's sv_tick in the
;       same order.
;
; Entered with interrupts disabled. It keeps every register of the code it
; interrupted, reaches the driver's state through CS and assumes nothing
; about DS, ES, the stack or the direction flag. The 8259 holds IRQ 0 in
; service until the end of interrupt, which comes after the block's end
; has been handled, so ticks never nest.
;
; There are three ticks, one for each way of conditioning (sv_play chooses
; one, writes the offset into its instructions and installs it), alike up
; to the conditioning: the sample through the far pointer, then the step,
; an INC of the offset's low byte alone. Only when that wraps, every 256th
; sample, does a tick go on in tick_page: the offset's high byte, every
; 64 KiB the segment, and the count of pages. sv_play lays the block out so
; that the last wrap falls on the block's last paragraph boundary; the tail
; after it, 0 to 15 samples, is counted there too, the step's address
; pointed at a byte that wraps every tick. So the usual tick makes one test
; and one memory write besides its stack. The values sv_play and tick_page
; write into a tick's instructions take effect at the next interrupt, which
; empties every processor's prefetch queue; the sample pointer is data,
; since an emulated processor translates code again after every write to
; it.
;
; The usual tick runs on the interrupted stack, saving only the registers
; it uses (IRET gives back the flags); only the block's end switches to the
; driver's own stack: the stop sequence calls DOS and the BIOS, and nothing
; is known about the room the interrupted stack has.
;       SP+0    BX
;       SP+2    DS
;       SP+4    AX
;       SP+6    IP, CS, FLAGS of the interrupted code
;
; The usual path of tick_whole, from the interrupt's acceptance to IRET,
; with the bytes the 8088 fetches and moves over its 8-bit bus, each a
; 4-clock bus cycle (the I/O cycles one clock more on the XT):
;
;                                       fetched  moved
;       interrupt acceptance                -      10
;       push ax                             1       2
;       push ds                             1       2
;       push bx                             1       2
;       lds bx, [cs:sample_ptr]             5       4
;       mov al, [bx]                        2       1
;       inc byte [cs:sample_ptr]            5       2
;       jz (not taken)                      2       -
;       add al, offset                      2       -
;       out PIT_CHANNEL2, al                2       1
;       mov al, PIC_EOI                     2       -
;       out PIC_COMMAND, al                 2       1
;       pop bx                              1       2
;       pop ds                              1       2
;       pop ax                              1       2
;       iret                                1       6
;       ------------------------------  -------  -----
;       16 instructions                    29      37
;
; The shift 1 tick's conditioning fetches 2 bytes more, the table's 4 more
; and moves 1. klangor_bench_com prints every processor's clocks.

; tick_begin NAME - a tick up to its conditioning, which follows in the
;       source; tick_end closes it.
%macro tick_begin 1
%1:
        push    ax
        push    ds
        push    bx
        lds     bx, [cs:sv + SvState.sample_ptr]
        mov     al, [bx]                ; the sample
%%step:
        inc     byte [cs:sv + SvState.sample_ptr + FarPtr.offset]  ; the step
        jz      tick_page
%if %%step + 3 - %1 != TICK_STEP || $ - %1 != TICK_CONDITIONING
%error "the tick's instructions moved: TICK_STEP and TICK_CONDITIONING with them"
%endif
%endmacro

; tick_return - the end of interrupt, the interrupted code's registers
;       back, IRET: every way out of a tick but the block's end.
%macro tick_return 0
        mov     al, PIC_EOI
        out     PIC_COMMAND, al
        pop     bx
        pop     ds
        pop     ax
        iret
%endmacro

%macro tick_end 0
        out     PIT_CHANNEL2, al        ; the pulse starts
        tick_return
%endmacro

; Shift 0 (or 8 and more): s + offset.
tick_begin tick_whole
        add     al, 0
tick_whole.offset equ $ - 1
tick_end

; Shift 1: (s + 1 + 2 * offset) >> 1 over nine bits (see choose_tick).
tick_begin tick_half
tick_half.operation:
        add     al, 0
        rcr     al, 1
tick_end

; Shifts 2 to 7: the table.
tick_begin tick_table
        mov     bx, sv + SvState.conditioned
        cs xlatb
tick_end

; tick_page - the rest of a tick whose step has wrapped: the sample out,
;       the page's or the tail's count and, after the block's last sample,
;       the block's end.
; Input:  AL = the sample; AX, DS and BX of the interrupted code on the
;         stack, as above
tick_page:
        mov     bx, sv + SvState.conditioned
        cs xlatb
        out     PIT_CHANNEL2, al        ; the pulse starts

        cmp     byte [cs:sv + SvState.in_tail], SV_NO
        jne     .tail
        ; A page is done: the carry into the offset's high byte and, when
        ; that wraps, the linear advance of the segment (a block may be
        ; longer than one segment).
        inc     byte [cs:sv + SvState.sample_ptr + FarPtr.offset + 1]
        jnz     .count_page
        add     word [cs:sv + SvState.sample_ptr + FarPtr.segment], SEGMENT_STEP
.count_page:
        dec     word [cs:sv + SvState.pages_lo]
        jnz     .end_of_interrupt
        dec     word [cs:sv + SvState.pages_hi]
        jns     .end_of_interrupt
        cmp     byte [cs:sv + SvState.tail], 0
        je      .block_end
        ; The tail: the step counts at tail_step, which wraps every tick.
        mov     byte [cs:sv + SvState.in_tail], SV_YES
        mov     bx, [cs:tick_live]
        mov     word [cs:bx + TICK_STEP], tail_step
        jmp     short .step_again

.tail:
        ; A tail starts at a page's start or lies within 31 samples of
        ; it: the low byte does not wrap here.
        inc     byte [cs:sv + SvState.sample_ptr + FarPtr.offset]
        dec     byte [cs:sv + SvState.tail]
        jz      .block_end
.step_again:
        mov     byte [cs:tail_step], 0FFh
.end_of_interrupt:
        tick_return

.block_end:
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
