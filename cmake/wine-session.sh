#!/bin/sh
# Keeps one Wine server running through a whole Windows test run: the CTest
# fixture's first test runs "start", its last one "stop".
#
# Debian's wineserver passes -p0: the server quits the moment its last
# client goes, so a test that starts just then can meet a server on its way
# out ("wine client error:0: recvmsg: Connection reset by peer"). A
# persistent server stays for every test; "stop" ends it (-k). It is
# persistent for a while, not for ever (-p120): a run stopped before its
# end leaves a server that still ends by itself, and "wineserver -w" (the
# 32-bit runner's check waits on it) does not wait for ever.
#
# The server's own Windows processes (services.exe and those it starts) are
# started here too, with nothing of a test's output: they live as long as a
# persistent server, and a test that started them would hold CTest waiting
# on its output until the server ends.
#
# Several test runs may share a prefix (the 32-bit runner's is shared by
# every clone on the machine). Each run holds a shared lock on the prefix
# from start to stop, through a process that only sleeps; a run ends the
# server only if no other run holds the lock.
#
# Usage: wine-session.sh start|stop STATE_DIR EMULATOR PROGRAM [PREFIX]
#   STATE_DIR  this run's build folder: it keeps the lock holder's id there
#   EMULATOR   the command that runs a Windows program
#   PROGRAM    a Windows program that runs with --version and nothing else
#              (the tool): its run makes the prefix if there is none yet,
#              and starts the server's own processes
#   PREFIX     the Wine prefix (default: $WINEPREFIX, else ~/.wine)
set -eu

usage="usage: $0 start|stop STATE_DIR EMULATOR PROGRAM [PREFIX]"
[ $# -ge 4 ] || { echo "$usage" >&2; exit 2; }
action=$1
state=$2
emulator=$3
program=$4
prefix=${5:-${WINEPREFIX:-${HOME:-}/.wine}}
export WINEPREFIX="$prefix"
holder_file=$state/wine-session.pid
# Seconds the server stays after its last client: far more than the gap
# between two tests.
linger=120
lock=$prefix/.pagefix-test-runs.lock

say() { printf 'wine-session: %s\n' "$*"; }

# The holder this build folder started, if it is still that process.
stop_holder() {
    [ -r "$holder_file" ] || return 0
    holder=$(cat "$holder_file")
    if [ -n "$holder" ] && [ "$(readlink "/proc/$holder/fd/9" 2>/dev/null)" = "$lock" ]; then
        kill "$holder" 2>/dev/null || true
        # Its lock goes when it has ended.
        tries=0
        while [ "$(readlink "/proc/$holder/fd/9" 2>/dev/null)" = "$lock" ] && [ $tries -lt 100 ]; do
            sleep 0.1
            tries=$((tries + 1))
        done
    fi
    rm -f "$holder_file"
}

case $action in
start)
    command -v wineserver >/dev/null || { say "wineserver is not installed (Debian: wine, wine64)"; exit 1; }
    mkdir -p "$prefix"
    stop_holder  # left over from a run that never got to its end
    exec 9>>"$lock"
    if flock -n -x 9; then
        # No other test run uses the prefix: a server running now serves
        # some other program (this run's listing of the tests, say) and
        # quits when its last client goes, or was left by a run that never
        # got to its end. A new one is started after it.
        timeout 10 wineserver -w 9>&- 2>/dev/null || wineserver -k 9>&- 2>/dev/null || true
    fi
    flock -s 9
    # The holder keeps descriptor 9, and with it the shared lock, after
    # this script ends; nothing else started here may keep it.
    sleep 21600 </dev/null >/dev/null 2>&1 &
    echo $! >"$holder_file"
    if wineserver -p$linger </dev/null >/dev/null 2>&1 9>&-; then
        say "a persistent Wine server for $prefix"
    else
        say "a Wine server for $prefix was running already"
    fi
    [ -e "$prefix/system.reg" ] || say "making the prefix $prefix"
    WINEDEBUG=-all "$emulator" "$program" --version </dev/null >/dev/null 2>&1 9>&- || {
        say "cannot run $program with $emulator"
        exit 1
    }
    ;;
stop)
    stop_holder
    [ -e "$lock" ] || exit 0
    exec 9>>"$lock"
    # Held until the server is gone, so that no run starts on a server that
    # is on its way out.
    if flock -n -x 9; then
        wineserver -k 9>&- 2>/dev/null || true
        wineserver -w 9>&- 2>/dev/null || true
        say "the Wine server for $prefix has ended"
    else
        say "another test run still uses the Wine server for $prefix; left running"
    fi
    ;;
*)
    echo "$usage" >&2
    exit 2
    ;;
esac
