#!/usr/bin/env bash
# Installs the Debian packages KLANGOR needs to build and test, and only the
# ones that are missing: a second run changes nothing.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config           # host build
    libgtest-dev libgmock-dev libbenchmark-dev # tests and benchmarks
    libsdl2-dev libsndfile1-dev                # sound card, WAV output, sound files
    libsoxr-dev libfftw3-dev                   # klangor-prep: resampler, the line's spectrum
    libunicorn-dev libcapstone-dev             # the emulated processor that runs KLANGOR.COM
    nasm                                       # KLANGOR.COM and the tests' DOS programs
    dosbox                                     # runs KLANGOR.COM in the tests
    zip unzip mtools                           # the DOS distribution and its tests
    groff-base                                 # checks the manual pages
    sox espeak-ng python3 python3-numpy        # demo, sound checks, measurements
    emscripten chromium dpkg-dev               # the web page, its browser tests, apt-get source
    clang libclang-rt-14-dev                   # the fuzz targets: libFuzzer, ASan, UBSan
)
# Without the packages they recommend: QEMU's would bring its graphical
# front end, UEFI firmware and more, none of which the headless tests use.
bare_packages=(
    qemu-system-x86                            # qemu-system-i386: KLANGOR.COM under FreeDOS
)

not_installed() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
    done
}
mapfile -t missing < <(not_installed "${packages[@]}")
mapfile -t missing_bare < <(not_installed "${bare_packages[@]}")
if [ ${#missing[@]} -ne 0 ] || [ ${#missing_bare[@]} -ne 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing: ${missing[*]} ${missing_bare[*]}"
    $sudo apt-get update -qq
    if [ ${#missing[@]} -ne 0 ]; then
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
    fi
    if [ ${#missing_bare[@]} -ne 0 ]; then
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
            "${missing_bare[@]}"
    fi
fi

# The web page's libraries from Debian's source packages, and npm's
# puppeteer-core for its tests.
"$(dirname "$0")/install-web-deps.sh"
