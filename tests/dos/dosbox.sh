# Sourced by the DOSBox test script and by scripts/dosbox-min-cycles.sh:
# runs a batch file in a headless DOSBox of its own (Debian's dosbox).
#
# run_dosbox NAME [RECORDING]: runs NAME.BAT on drive C: (the folder
# $drive), its log in $work/NAME.log. With RECORDING, the speaker is
# recorded there through SDL's disk audio driver (signed 16-bit stereo,
# 44100 Hz, in near real time). With $floppy set, that floppy image is
# drive A:. DOSBOX_CYCLES sets the processor's speed (default
# "fixed 20000": that many instructions a millisecond).
run_dosbox() {
    local name=$1 recording=${2:-}
    local conf=$work/$name.conf
    cat >"$conf" <<EOF
[sdl]
output=surface
[dosbox]
machine=svga_s3
memsize=16
[cpu]
core=normal
cycles=${DOSBOX_CYCLES:-fixed 20000}
[mixer]
nosound=$([ -n "$recording" ] && echo false || echo true)
rate=44100
blocksize=1024
[speaker]
pcspeaker=true
pcrate=44100
tandy=off
disney=false
[sblaster]
sbtype=none
oplmode=none
[gus]
gus=false
[autoexec]
mount c "$drive"
${floppy:+imgmount a "$floppy" -t floppy}
c:
call $name.BAT
exit
EOF
    local env=(HOME="$work" SDL_VIDEODRIVER=dummy)
    if [ -n "$recording" ]; then
        env+=(SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$recording" SDL_DISKAUDIODELAY=23)
    else
        env+=(SDL_AUDIODRIVER=dummy)
    fi
    local status=0
    env "${env[@]}" timeout 120 dosbox -conf "$conf" -noconsole >"$work/$name.log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        echo "dosbox for $name ended with status $status; its last words:"
        tail -n 5 "$work/$name.log"
    fi
}
