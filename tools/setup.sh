#!/bin/sh
# Installs what building, testing, measuring or releasing Velmora needs, from Debian's packages.
#   tools/setup.sh build     the compiler and CMake
#   tools/setup.sh test      also GoogleTest, libseccomp, the MinGW-w64 cross compiler, 32-bit Wine (so
#                            that the tests run the 32-bit Velmora.exe itself), an X server without a
#                            screen (Xvfb, on which Wine gives consoles windows), FAT and exFAT
#                            through FUSE (fusefat, dosfstools, exfat-fuse, exfatprogs), and what
#                            the release needs
#   tools/setup.sh coverage  what "test" installs, and gcovr for the coverage report
#   tools/setup.sh bench     also valgrind and GNU time
#   tools/setup.sh release   the compilers for both programs, zip and git
# As root it installs what is missing; otherwise it names the packages and stops.
#
# 32-bit Wine needs a kernel that runs i386 programs. Where this one does not (a kernel built
# without 32-bit support), the set-up lets qemu's user-mode emulator run them through binfmt_misc;
# where i386 programs already run, it leaves the machine's way of running them alone.
set -eu

want=${1:-build}
started=$(date +%s)
packages=""
need() { # need PACKAGE [COMMAND-OR-FILE]: the package, unless what it provides is here
    if [ -n "${2:-}" ] && { command -v "$2" >/dev/null 2>&1 || [ -e "$2" ]; }; then return; fi
    dpkg -s "$1" >/dev/null 2>&1 || packages="$packages $1"
}

need cmake cmake
need g++ g++
need make make
case "$want" in
test | coverage)
    need libgtest-dev /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake
    need libseccomp-dev /usr/include/seccomp.h
    need file file
    need g++-mingw-w64-i686-win32 i686-w64-mingw32-g++-win32
    need wine64 /usr/lib/wine/wineserver64
    need wine32:i386 /usr/lib/wine/wine
    need xvfb Xvfb
    need fusefat fusefat
    need dosfstools mkfs.vfat
    need exfat-fuse mount.exfat-fuse
    need exfatprogs mkfs.exfat
    need zip zip
    need unzip unzip
    need git git
    [ "$want" = test ] || need gcovr gcovr
    ;;
bench)
    need valgrind valgrind
    need time /usr/bin/time
    ;;
release)
    need g++-mingw-w64-i686-win32 i686-w64-mingw32-g++-win32
    need zip zip
    need git git
    ;;
esac

as_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing: $1. Install it as root (or run this as root)." >&2
        exit 1
    fi
}

apt_updated=""
apt_install() { # apt_install [-t SUITE] PACKAGE...
    if [ -z "$apt_updated" ]; then
        apt-get update -qq
        apt_updated=yes
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

if [ -n "$packages" ]; then
    as_root "$packages (apt-get install$packages)"
    case "$packages" in
    *:i386*) dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386 ;;
    esac
    echo "Installing:$packages"
    # shellcheck disable=SC2086 # one word per package
    apt_install $packages
fi

[ "$want" = test ] || [ "$want" = coverage ] || exit 0

# An i386 program that every 32-bit Wine installation brings: the dynamic loader.
runs_i386() { /lib/ld-linux.so.2 --version >/dev/null 2>&1; }

# The mirror that the machine's own Debian sources use for SUITE, in either source format.
debian_mirror() {
    awk -v suite="$1" '
        /^URIs:/ { uris = $2 }
        /^Suites:/ { for (i = 2; i <= NF; ++i) if ($i == suite) found = 1 }
        /^$/ { if (found && uris != "") print uris; found = 0; uris = "" }
        END { if (found && uris != "") print uris }
    ' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1
    [ -f /etc/apt/sources.list ] &&
        awk -v suite="$1" '$1 == "deb" { for (i = 2; i < NF; ++i) if ($i !~ /^\[/ && $(i + 1) == suite) { print $i; exit } }' \
            /etc/apt/sources.list
}

if ! runs_i386; then
    as_root "a way to run i386 programs (qemu-user and a binfmt_misc entry)"
    . /etc/os-release
    qemu_suite=""
    # Bookworm's own qemu 7.2 runs Wine, but spends about a minute in mmap at every start.
    if [ "${VERSION_CODENAME:-}" = bookworm ]; then
        qemu_suite=bookworm-backports
        mirror=$(debian_mirror bookworm | head -n 1)
        if [ -z "$mirror" ]; then
            echo "Cannot find the Debian mirror in /etc/apt/sources*: add bookworm-backports by hand." >&2
            exit 1
        fi
        if ! apt-cache policy 2>/dev/null | grep -q "bookworm-backports"; then
            printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: %s\n' \
                "$mirror" /usr/share/keyrings/debian-archive-keyring.gpg >/etc/apt/sources.list.d/bookworm-backports.sources
            apt_updated=""
        fi
    fi
    echo "This kernel runs no i386 programs: installing qemu's user-mode emulator for them${qemu_suite:+ from $qemu_suite}"
    apt_install ${qemu_suite:+-t "$qemu_suite"} qemu-user
    if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    fi
    if [ ! -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
        cat /usr/share/qemu/binfmt.d/qemu-i386.conf >/proc/sys/fs/binfmt_misc/register
    fi
    if ! runs_i386; then
        echo "i386 programs still do not run after registering qemu-i386 with binfmt_misc:" \
            "32-bit Wine cannot run Velmora.exe on this machine." >&2
        exit 1
    fi
fi
echo "Set-up took $(($(date +%s) - started)) s."
