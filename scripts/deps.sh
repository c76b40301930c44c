#!/usr/bin/env bash
# Installs the Debian packages a task needs, when they are missing.
#   scripts/deps.sh build      compilers, CMake, GoogleTest, libpng: enough for the tool
#   scripts/deps.sh test       everything the full test command uses (adds the
#                              mingw-w64 cross compiler, Wine, clang for fuzzing,
#                              clang-format 14 for the format check, valgrind,
#                              the Debian packaging tools that build and check
#                              the source package, and interoperability tools)
#   scripts/deps.sh bench      the benchmarks' peers and inputs
#   scripts/deps.sh survey     the benchmark's and more Debian packages that
#                              ship XPM files, for pixbuf_survey.py
# As root it installs with apt-get; otherwise it prints the command to run.
set -euo pipefail

want=${1:-build}
build_pkgs=(cmake ninja-build g++ make pkg-config libgtest-dev libpng-dev ca-certificates file)
test_pkgs=(g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386
           clang-14 libclang-rt-14-dev llvm-14 clang-format-14 valgrind dpkg-dev man-db lintian
           build-essential debhelper
           imagemagick python3 python3-gi gir1.2-gdkpixbuf-2.0 python3-pil xz-utils zip unzip
           libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin procps strace libxpm-dev)
# pixbuf_bench.sh: gdk-pixbuf (whose own XPM loader is the peer), and XPM
# icons as Debian packages ship them (fvwm-icons, icewm-common) for the
# survey of differences.
bench_pkgs=(libxpm-dev imagemagick time
            libgdk-pixbuf-2.0-dev python3-gi gir1.2-gdkpixbuf-2.0 fvwm-icons icewm-common)
# The survey of the two loaders' pictures: icon sets, themes and games whose
# XPM files were written by many programs (palettes of more than 256
# colors, names of X11's rgb.txt, strings without commas).
survey_pkgs=(wm-icons afterstep-data gtkballs lmemory claws-mail-themes gentoo xfig-libs xboard)

case "$want" in
  build) pkgs=("${build_pkgs[@]}") ;;
  test) pkgs=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
  bench) pkgs=("${build_pkgs[@]}" "${bench_pkgs[@]}") ;;
  survey) pkgs=("${build_pkgs[@]}" "${bench_pkgs[@]}" "${survey_pkgs[@]}") ;;
  *) echo "usage: $0 build|test|bench|survey" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

needs_i386=0
for p in "${missing[@]}"; do [[ $p == *:i386 ]] && needs_i386=1; done

if [ "$(id -u)" != 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them as root with:" >&2
  [ $needs_i386 = 1 ] && echo "  dpkg --add-architecture i386" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "deps: installing ${missing[*]}" >&2
start=$SECONDS
if [ $needs_i386 = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "deps: installed in $((SECONDS - start)) s" >&2
