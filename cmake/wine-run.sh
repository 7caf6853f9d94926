#!/bin/sh
# Runs a Windows test program under Wine for CTest: EMULATOR PROGRAM ARGS...
#
# Every Windows process of a prefix is a client of that prefix's one Wine
# server, and a server that ends takes its clients with it; a process that
# starts just then fails before the program runs, with status 1 and no
# output, or only Wine's own complaints (or it dies of SIGQUIT). The session
# (wine-session.sh) keeps this run's own server up, but another run on the
# machine, or a person, may end it. Seen on a busy machine: a test that
# "failed" in 0.01 s with no output. The test program is GoogleTest's, whose
# first line says that its main() runs: a run that failed without that line
# never ran the test, and is started again, twice at most. Any other end is
# the test's own.
set -u
out=$(mktemp "${TMPDIR:-/tmp}/pagefix-wine-run.XXXXXX") || exit 125
err=$out.err
trap 'rm -f "$out" "$err"' EXIT
for try in 1 2 3; do
    "$@" >"$out" 2>"$err"
    status=$?
    [ $status -ne 0 ] && ! grep -q '^Running main() from' "$out" && [ $try -lt 3 ] || break
    cat "$err" >&2
    echo "wine-run: Wine ended with status $status before the program ran; starting it again" >&2
    sleep 1
done
cat "$out"
cat "$err" >&2
exit $status
