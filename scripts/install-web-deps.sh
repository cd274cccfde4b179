#!/usr/bin/env bash
# What the web page's build and its browser tests need beyond the Debian
# packages scripts/install-deps.sh installs (Emscripten, Chromium, Node):
# the sources of libsoxr and libsndfile from Debian's own source packages,
# to be built for WebAssembly, and puppeteer-core from npm to drive Chromium.
# Only what is missing is fetched: a second run changes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

sources_dir=build/web-src
source_packages=(libsoxr libsndfile)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# Source packages come from the same archives as the machine's binary
# packages: a deb-src entry is derived from each Debian entry apt already has
# (deb822 stanzas signed by Debian's archive key, one-line entries for this
# release), so no archive is named here.
have_sources() {
    apt-get source --print-uris "${source_packages[@]}" >/dev/null 2>&1
}
derive_deb_src() {
    local codename list822 list1
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    list822=$(mktemp)
    list1=$(mktemp)
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] || continue
        awk 'BEGIN { RS = ""; ORS = "\n\n" }
             /(^|\n)Types:[^\n]*(^| )deb( |\n|$)/ && /debian-archive-keyring/ {
                 sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f" >>"$list822"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -e "$f" ] || continue
        awk -v codename="$codename" '
            $1 == "deb" { suite = ($2 ~ /^\[/) ? $4 : $3
                          if (codename != "" && index(suite, codename) == 1) { $1 = "deb-src"; print } }' "$f" >>"$list1"
    done
    [ -s "$list822" ] && $sudo install -m 644 "$list822" /etc/apt/sources.list.d/klangor-deb-src.sources
    [ -s "$list1" ] && $sudo install -m 644 "$list1" /etc/apt/sources.list.d/klangor-deb-src.list
    rm -f "$list822" "$list1"
    $sudo apt-get update -qq
}

missing=()
for p in "${source_packages[@]}"; do
    compgen -G "$sources_dir/$p-[0-9]*/" >/dev/null || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
    have_sources || derive_deb_src
    if ! have_sources; then
        echo "install-web-deps: no deb-src entry could be derived for ${missing[*]} from the apt sources" >&2
        exit 1
    fi
    mkdir -p "$sources_dir"
    (cd "$sources_dir" && apt-get source -qq "${missing[@]}")
fi

# npm comes with Debian's nodejs as a package of its own (some Node builds
# bring it along).
if ! command -v npm >/dev/null; then
    $sudo apt-get install -y -qq npm
fi
# puppeteer-core, at the version the lock file names; it never downloads a
# browser (the tests use Debian's Chromium).
if [ ! -d tests/web/node_modules/puppeteer-core ]; then
    (cd tests/web && npm ci --no-audit --no-fund --ignore-scripts)
fi
