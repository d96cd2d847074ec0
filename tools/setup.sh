#!/bin/sh
# Installs what building, testing or measuring Velmora needs, from Debian's packages.
#   tools/setup.sh build   the compiler and CMake
#   tools/setup.sh test    also GoogleTest, the MinGW-w64 cross compilers and Wine (64-bit; for
#                          Wine to run the 32-bit Velmora.exe itself, install wine32:i386 as well)
#   tools/setup.sh bench   also valgrind and GNU time
# As root it installs what is missing; otherwise it names the packages and stops.
set -eu

want=${1:-build}
packages=""
need() { # need PACKAGE [COMMAND-OR-FILE]: the package, unless what it provides is here
    if [ -n "${2:-}" ] && { command -v "$2" >/dev/null 2>&1 || [ -e "$2" ]; }; then return; fi
    dpkg -s "$1" >/dev/null 2>&1 || packages="$packages $1"
}

need cmake cmake
need g++ g++
need make make
if [ "$want" = test ]; then
    need libgtest-dev /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake
    need file file
    need g++-mingw-w64-i686-win32 i686-w64-mingw32-g++-win32
    need g++-mingw-w64-x86-64-win32 x86_64-w64-mingw32-g++-win32
    need wine64 /usr/lib/wine/wine64
fi
if [ "$want" = bench ]; then
    need valgrind valgrind
    need time /usr/bin/time
fi

if [ -n "$packages" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing:$packages. Install them (as root: apt-get install$packages) or run this as root." >&2
        exit 1
    fi
    echo "Installing:$packages"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $packages >/dev/null
fi
