#!/usr/bin/env bash
# Sets up the runner for the 32-bit Windows build's tests and prints its path.
#
# Some of the machines this project is built on run no 32-bit code at all,
# so Debian's 32-bit Wine cannot start there, not even in WoW64 mode. What
# does work everywhere: Debian's i386 Wine run under qemu's user-mode
# emulator (qemu-i386), served by the machine's own 64-bit Wine server. The
# i386 packages are never installed into the system (wine32:i386 would
# replace the amd64 Wine packages and make /usr/bin/wine pick a loader that
# cannot run); they are downloaded with a private apt state and unpacked
# into a private root instead.
#
# qemu must be version 10 or later (bookworm-backports): 7.2 turns Wine's
# address-space reservation into some 131,000 mmap calls, about a minute per
# program start.
#
# Wine starts child processes (the end-to-end tests start pagefix.exe) by
# executing its i386 loader, so the kernel has to hand i386 ELF files to
# qemu-i386: a binfmt_misc entry, machine-wide, registered only with
# --register-binfmt and only by root. With flag F the kernel opens
# qemu-i386 once, at registration, and keeps using that file. The entry takes
# every i386 ELF program on the machine, also where the kernel could run it
# itself, until the next reboot.
#
# Where it lives: everything is kept outside the source tree so that every
# clone and every CI run on the machine shares it:
#   $PAGEFIX_WIN32_CACHE, or --cache-dir DIR, if given;
#   otherwise /var/cache/pagefix for root and
#   ${XDG_CACHE_HOME:-~/.cache}/pagefix for anyone else.
# In there:
#   qemu-i386       the emulator (the binfmt entry's interpreter)
#   win32-runner/   root/ (the unpacked i386 packages), prefix/ (the Wine
#                   prefix), probe.exe, stamp, and wine32, the command that
#                   runs a 32-bit program: wine32 PROGRAM.exe ARGS...
#                   (CMAKE_CROSSCOMPILING_EMULATOR)
# About 1.5 GB; deleting the folder is always safe: the next run builds it
# again (about 200 MB downloaded).
#
# A run that finds the runner in place only checks it: the binfmt entry, and
# a small 32-bit program that starts a copy of itself. A new runner is built
# in a staging folder and moved into place only after it passed that check,
# so an interrupted run leaves nothing half-made behind; the next run starts
# that staging folder over. Two runs at once wait for each other.
#
# Progress goes to standard error; standard output gets the path of wine32
# only, for CMake to read.
set -euo pipefail

binfmt_name=pagefix-i386
binfmt_dir=/proc/sys/fs/binfmt_misc
# Bumped whenever the runner's make-up changes, so older ones are rebuilt.
layout=1

say() { printf 'win32-runner: %s\n' "$*" >&2; }
fail() {
    printf 'win32-runner: cannot set up the 32-bit Windows test runner:\n' >&2
    printf '  %s\n' "$@" >&2
    exit 1
}

usage() {
    cat <<EOF
Usage: $0 [--register-binfmt] [--cache-dir DIR] [--rebuild]

Builds (once per machine) and checks the runner for 32-bit Windows programs:
Debian's i386 Wine under qemu-i386. Prints the path of its wine32 command.

  --register-binfmt  as root, register qemu-i386 with binfmt_misc for i386
                     ELF programs (again, when this run brings a new qemu).
                     This changes the whole machine, until the next reboot.
  --cache-dir DIR    keep the runner in DIR (default: \$PAGEFIX_WIN32_CACHE,
                     else /var/cache/pagefix for root and
                     \${XDG_CACHE_HOME:-~/.cache}/pagefix for anyone else)
  --rebuild          build the runner afresh even if one is in place
EOF
}

register=false
rebuild=false
base=${PAGEFIX_WIN32_CACHE:-}
while [ $# -gt 0 ]; do
    case $1 in
        --register-binfmt) register=true ;;
        --rebuild) rebuild=true ;;
        --cache-dir) [ $# -ge 2 ] || { usage >&2; exit 2; }; base=$2; shift ;;
        --cache-dir=*) base=${1#--cache-dir=} ;;
        -h|--help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
    shift
done

if [ -z "$base" ]; then
    if [ "$(id -u)" -eq 0 ]; then
        base=/var/cache/pagefix
    elif [ -n "${XDG_CACHE_HOME:-}" ]; then
        base=$XDG_CACHE_HOME/pagefix
    elif [ -n "${HOME:-}" ]; then
        base=$HOME/.cache/pagefix
    else
        fail "no place for the runner: set XDG_CACHE_HOME or HOME, or pass --cache-dir DIR"
    fi
fi
mkdir -p "$base"
base=$(cd "$base" && pwd -P)
case $base in
    *:*) fail "the cache folder's path must not contain ':' (binfmt_misc uses it as a separator): $base" ;;
esac
runner=$base/win32-runner
qemu=$base/qemu-i386
staging=$base/.win32-runner.staging

# --- what the machine must already have ------------------------------------

missing=()
command -v i686-w64-mingw32-gcc >/dev/null ||
    missing+=("the 32-bit MinGW-w64 compiler (i686-w64-mingw32-gcc): apt-get install g++-mingw-w64-i686")
[ -x /usr/lib/wine/wine64 ] && [ -x /usr/lib/wine/wineserver64 ] && command -v wineboot >/dev/null ||
    missing+=("the 64-bit Wine, whose wineserver serves the 32-bit one: apt-get install wine wine64")
for tool in apt-get dpkg-deb dpkg-query flock; do
    command -v "$tool" >/dev/null || missing+=("$tool (this runner is made from Debian's packages, on Debian)")
done
[ ${#missing[@]} -eq 0 ] || fail "missing:" "${missing[@]}"

wine_version=$(dpkg-query -W -f='${Version}' wine64 2>/dev/null) ||
    fail "wine64 is not installed as a Debian package: apt-get install wine wine64"
# The 32-bit Wine talks to the 64-bit wineserver, so both must be the same
# build; a system upgrade of Wine gets a new runner.
want_stamp="layout=$layout wine=$wine_version"

binfmt_entry() {
    local state=''
    [ -r "$binfmt_dir/$binfmt_name" ] && read -r state <"$binfmt_dir/$binfmt_name"
    [ "$state" = enabled ]
}

# Fail before a long download if the result could not run.
if ! binfmt_entry; then
    if ! $register; then
        fail "i386 programs are not handed to qemu-i386: binfmt_misc has no '$binfmt_name' entry." \
             "Register it (machine-wide, as root; lasts until the next reboot):" \
             "  sudo $0 --register-binfmt"
    elif [ "$(id -u)" -ne 0 ]; then
        fail "i386 programs are not handed to qemu-i386, and registering that with binfmt_misc" \
             "needs root (it is machine-wide). Run once as root:" \
             "  sudo $0 --register-binfmt" \
             "and then run this again as yourself."
    fi
fi

# Wine's processes outlive the commands that start them: they must not
# inherit this lock (9>&- wherever Wine starts).
exec 9>"$base/.lock"
if ! flock -n 9; then
    say "another set-up is running on this cache ($base); waiting for it"
    flock 9
fi
# Holding the lock, anything half-made is left over from a run that was
# killed outright.
rm -rf "$staging" "$base/.win32-runner.old" "$qemu.new"

# --- the runner ---------------------------------------------------------------

# apt with a private state: its own sources, lists and cache, i386 added,
# and an empty package status, so that what it picks does not depend on what
# this machine has installed; the system's own preferences are left out.
private_apt() {
    local tool=$1
    shift
    "$tool" -q \
        -o Dir::Etc::SourceList="$staging/apt/sources.list" \
        -o Dir::Etc::SourceParts=/nonexistent \
        -o Dir::Etc::Preferences=/dev/null \
        -o Dir::Etc::PreferencesParts="$staging/apt/preferences.d" \
        -o Dir::State::Lists="$staging/apt/lists" \
        -o Dir::Cache="$staging/apt/cache" \
        -o Dir::State::status="$staging/apt/status" \
        -o APT::Architectures::=amd64 -o APT::Architectures::=i386 \
        "$@"
}

write_sources() {
    local codename uri release main='' security='' signed=''
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || fail "cannot tell this system's Debian release (no VERSION_CODENAME in /etc/os-release)"
    # The same archive that the system's own apt sources use, whatever their format.
    while read -r uri release; do
        case $release in
            "$codename") main=${main:-$uri} ;;
            "$codename-security") security=${security:-$uri} ;;
        esac
    done < <(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' 2>/dev/null | sort -u)
    main=${PAGEFIX_DEBIAN_ARCHIVE:-$main}
    security=${PAGEFIX_DEBIAN_SECURITY_ARCHIVE:-$security}
    [ -n "$main" ] ||
        fail "the system's apt sources have no Debian archive for '$codename'." \
             "Add one to /etc/apt/sources.list.d/, or set PAGEFIX_DEBIAN_ARCHIVE to its URI."
    if [ -r /usr/share/keyrings/debian-archive-keyring.gpg ]; then
        signed=" signed-by=/usr/share/keyrings/debian-archive-keyring.gpg"
    fi
    {
        for suite in "$codename" "$codename-updates" "$codename-backports"; do
            echo "deb [arch=amd64,i386$signed] $main $suite main"
        done
        [ -z "$security" ] || echo "deb [arch=amd64,i386$signed] $security $codename-security main"
    } >"$staging/apt/sources.list"
    say "packages from $main ($codename, -updates, -backports${security:+; $security $codename-security})"
    qemu_suite=$codename-backports
}

build_runner() {
    local started=$SECONDS
    say "building the runner in $staging (moved to $runner when it works)"
    rm -rf "$staging"
    mkdir -p "$staging/apt/lists/partial" "$staging/apt/cache/archives/partial" \
             "$staging/apt/preferences.d" "$staging/debs" "$staging/root" "$staging/bin"
    : >"$staging/apt/status"
    write_sources

    say "reading the package lists (private apt state, the system's apt is not touched)"
    if ! private_apt apt-get update -q=2 >"$staging/apt/update.log" 2>&1 ||
         grep -q '^\(W\|E\): \(Failed\|Some index\)' "$staging/apt/update.log"; then
        sed 's/^/    /' "$staging/apt/update.log" >&2
        fail "cannot read the Debian archive's package lists (above)." \
             "The packages come from the archive that the system's apt sources name;" \
             "this machine needs to reach it (or a mirror: PAGEFIX_DEBIAN_ARCHIVE=URI)."
    fi

    # What wine32:i386 brings in on an empty system: its i386 packages and
    # the architecture-independent ones (data that the i386 libraries read),
    # each at the version apt chose; qemu looks in the private root first.
    local sim packages=()
    sim=$(private_apt apt-get install -s --no-install-recommends "wine32:i386=$wine_version" 2>&1) ||
        fail "the archive has no usable wine32:i386 $wine_version to go with this system's wine64:" \
             "$(printf '%s\n' "$sim" | tail -n 5)" \
             "Bring wine64 up to date (apt-get update && apt-get install wine wine64) and run again."
    mapfile -t packages < <(printf '%s\n' "$sim" |
        awk '$1 == "Inst" && /\[(i386|all)\]\)/ { v = $3; sub(/^\(/, "", v); print $2 "=" v }')
    [ ${#packages[@]} -gt 0 ] || fail "apt listed no i386 packages for wine32:i386; its answer was:" "$sim"

    local qemu_package=qemu-user/$qemu_suite policy
    policy=$(private_apt apt-cache policy qemu-user 2>/dev/null) || true
    [[ $policy == *" $qemu_suite/"* ]] || qemu_package=qemu-user
    say "downloading ${#packages[@]} packages (i386 Wine $wine_version, its libraries and data) and $qemu_package"
    # apt downloads as its own _apt user where it can.
    if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$staging/debs"; fi
    (cd "$staging/debs" && private_apt apt-get download "${packages[@]}" "$qemu_package") >"$staging/apt/download.log" 2>&1 || {
        sed 's/^/    /' "$staging/apt/download.log" >&2
        fail "downloading the packages failed (above)."
    }

    say "unpacking them into $staging/root"
    local deb
    shopt -s nullglob
    for deb in "$staging"/debs/*_i386.deb "$staging"/debs/*_all.deb; do printf '%s\0' "$deb"; done |
        xargs -0 -n 8 -P "$(nproc)" sh -c 'for d; do dpkg-deb -x "$d" "$0" || exit 255; done' "$staging/root" ||
        fail "dpkg-deb could not unpack the packages (above)."
    # Of qemu, only the one emulator.
    dpkg-deb --fsys-tarfile "$staging"/debs/qemu-user_*.deb |
        tar -x -C "$staging/bin" --strip-components=3 ./usr/bin/qemu-i386 ||
        fail "qemu-user holds no usr/bin/qemu-i386"
    local qemu_version
    qemu_version=$(dpkg-deb -f "$staging"/debs/qemu-user_*.deb Version)
    case $qemu_version in
        *:[0-9].*|[0-9].*)
            fail "the archive's newest qemu-user is $qemu_version; this runner needs 10 or later" \
                 "(older ones take about a minute per program start). On bookworm it comes from" \
                 "bookworm-backports, which the archive named above must carry." ;;
    esac
    # The binfmt entry must never point at an emulator that cannot start
    # (from version 10 on, Debian's is static).
    "$staging/bin/qemu-i386" --version >/dev/null 2>&1 ||
        fail "qemu-i386 from $qemu_package does not run here: $("$staging/bin/qemu-i386" --version 2>&1 | head -n1)"
    rm -rf "$staging/debs" "$staging/apt"
    [ -x "$staging/root/usr/lib/wine/wine" ] || fail "the unpacked packages hold no i386 Wine loader (usr/lib/wine/wine)"

    # The 32-bit loader starts the 64-bit one (for wineboot) from its own folder.
    ln -sfn /usr/lib/wine/wine64 "$staging/root/usr/lib/wine/wine64"

    say "making the Wine prefix (64-bit wineboot --init, about 15 s)"
    WINEPREFIX=$staging/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        wineboot --init >"$staging/wineboot.log" 2>&1 9>&- || {
        sed 's/^/    /' "$staging/wineboot.log" >&2
        fail "wineboot --init failed (above)."
    }
    WINEPREFIX=$staging/prefix wineserver -w 9>&-
    rm -f "$staging/wineboot.log"
    # A 64-bit prefix has an empty syswow64; without the 32-bit DLLs there
    # a 32-bit program stops at "could not load kernel32.dll". The links are
    # relative so that the folder can be moved into place.
    ln -sfr "$staging"/root/usr/lib/i386-linux-gnu/wine/i386-windows/* "$staging/prefix/drive_c/windows/syswow64/"

    write_wrapper "$staging/wine32"

    # The check program: a 32-bit console program that starts a copy of
    # itself, which is what the end-to-end tests need.
    cat >"$staging/probe.c" <<'EOF'
#include <windows.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "child") == 0) return 42;
    char self[MAX_PATH], command[MAX_PATH + 16];
    if (!GetModuleFileNameA(NULL, self, sizeof self)) return 2;
    snprintf(command, sizeof command, "\"%s\" child", self);
    STARTUPINFOA startup = {sizeof startup};
    PROCESS_INFORMATION process;
    if (!CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        printf("cannot start a child process: error %lu\n", GetLastError());
        return 1;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    printf("%d-bit program, child exited with %lu\n", (int)(8 * sizeof(void*)), code);
    return code == 42 ? 0 : 1;
}
EOF
    i686-w64-mingw32-gcc -O2 -s -static -o "$staging/probe.exe" "$staging/probe.c" ||
        fail "i686-w64-mingw32-gcc could not build the check program"
    rm -f "$staging/probe.c"

    printf '%s qemu=%s\n' "$want_stamp" "$qemu_version" >"$staging/stamp"
    say "built in $((SECONDS - started)) s"
}

write_wrapper() {
    cat >"$1" <<EOF
#!/bin/sh
# Runs a 32-bit Windows program: Debian's i386 Wine under qemu-i386, served
# by the machine's 64-bit wineserver. Made by cmake/win32-runner.sh.
# Usage: wine32 PROGRAM.exe [ARGS...]
here=\$(dirname "\$(readlink -f "\$0")")
state=
read -r state 2>/dev/null <$binfmt_dir/$binfmt_name
if [ "\$state" != enabled ]; then
    echo "wine32: i386 programs are not handed to qemu-i386 (no binfmt_misc entry '$binfmt_name');" >&2
    echo "wine32: register it as root: cmake/win32-runner.sh --register-binfmt" >&2
    exit 125
fi
# The prefix is the one made for this root: its syswow64 links into it.
WINEPREFIX=\$here/prefix
QEMU_LD_PREFIX=\$here/root
: "\${WINEDEBUG=-all}"
: "\${WINEDLLOVERRIDES=mscoree,mshtml=}"
export WINEPREFIX QEMU_LD_PREFIX WINEDEBUG WINEDLLOVERRIDES
exec "\$here/root/usr/lib/wine/wine" "\$@"
EOF
    chmod +x "$1"
}

# Puts qemu-i386 at its lasting path and points the binfmt entry at it.
# With flag F the kernel holds the file it opened, so a new qemu needs a
# new registration.
install_qemu() {
    local new=$1
    if [ -n "$new" ]; then
        cp "$new" "$qemu.new" && chmod 755 "$qemu.new" && mv -f "$qemu.new" "$qemu"
    fi
    [ -x "$qemu" ] || return 0
    local current=''
    [ -r "$binfmt_dir/$binfmt_name" ] && current=$(sed -n 's/^interpreter //p' "$binfmt_dir/$binfmt_name")
    if binfmt_entry && [ "$current" = "$qemu" ] && [ -z "$new" ]; then
        return 0
    fi
    if ! $register || [ "$(id -u)" -ne 0 ]; then
        binfmt_entry && return 0
        fail "no binfmt_misc entry '$binfmt_name'; as root: $0 --register-binfmt"
    fi
    if [ ! -w "$binfmt_dir/register" ]; then
        say "mounting binfmt_misc on $binfmt_dir"
        mount -t binfmt_misc binfmt_misc "$binfmt_dir" ||
            fail "cannot mount binfmt_misc on $binfmt_dir (is this a container without it?)"
    fi
    [ ! -e "$binfmt_dir/$binfmt_name" ] || echo -1 >"$binfmt_dir/$binfmt_name"
    say "registering $qemu with binfmt_misc as '$binfmt_name' for i386 ELF programs:" \
        "machine-wide, until reboot; undo with: echo -1 > $binfmt_dir/$binfmt_name"
    printf '%s' ":$binfmt_name:M::"'\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'":$qemu:F" \
        >"$binfmt_dir/register" || fail "the kernel refused the binfmt_misc registration"
}

# The binfmt entry that the kernel consults first wins; name any other
# handler of i386 programs, since an old qemu there would make every start slow.
note_other_handlers() {
    local entry
    for entry in "$binfmt_dir"/*; do
        case ${entry##*/} in register|status|"$binfmt_name") continue ;; esac
        grep -q '^magic 7f454c46010101000000000000000000020003' "$entry" 2>/dev/null &&
            say "note: binfmt_misc also has '${entry##*/}' for i386 programs ($(sed -n 's/^interpreter //p' "$entry"))"
    done
    return 0
}

check_runner() {
    local dir=$1 out status started=$SECONDS
    say "checking: a 32-bit program that starts a child process, under $dir/wine32"
    set +e
    out=$(cd "$dir" && LC_ALL=C.UTF-8 timeout 300 ./wine32 probe.exe 2>&1 9>&-)
    status=$?
    set -e
    WINEPREFIX=$dir/prefix wineserver -w 2>/dev/null 9>&- || true
    if [ $status -ne 0 ] || [[ $out != *"32-bit program, child exited with 42"* ]]; then
        printf '%s\n' "$out" | sed 's/^/    /' >&2
        if [ "$dir" = "$runner" ]; then
            fail "the check program failed (status $status, output above)." \
                 "If the runner in $runner is damaged, run again with --rebuild."
        fi
        fail "the check program failed (status $status, output above)."
    fi
    say "ok: $(printf '%s\n' "$out" | grep '^32-bit') ($((SECONDS - started)) s)"
}

stamp=''
[ -r "$runner/stamp" ] && stamp=$(cut -d' ' -f1-2 "$runner/stamp")
if ! $rebuild && [ "$stamp" = "$want_stamp" ] && [ -x "$runner/wine32" ] && [ -x "$qemu" ]; then
    say "using the runner in $runner ($(cat "$runner/stamp"))"
    install_qemu ''
    note_other_handlers
    check_runner "$runner"
else
    [ -z "$stamp" ] || $rebuild || say "the runner in $runner is for another Wine ($stamp); replacing it"
    # Whatever stops this run, the staging folder goes; the next run would
    # start it over anyway. Unpackers stopped by the same Ctrl-C may still be
    # finishing, hence a second try.
    trap 'status=$?; rm -rf "$staging" 2>/dev/null || { sleep 1; rm -rf "$staging"; } || true; exit $status' EXIT
    trap 'say "interrupted; the runner in place, if any, is unchanged"; exit 130' INT TERM HUP
    build_runner
    install_qemu "$staging/bin/qemu-i386"
    rm -rf "$staging/bin"
    note_other_handlers
    check_runner "$staging"
    if [ -e "$runner" ]; then
        mv "$runner" "$base/.win32-runner.old"
        rm -rf "$base/.win32-runner.old"
    fi
    mv "$staging" "$runner"
    say "runner ready in $runner"
fi
printf '%s\n' "$runner/wine32"
