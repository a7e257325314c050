#!/usr/bin/env bash
# Runs tests/memcheck_workload.py under valgrind memcheck, then fails when the
# report holds an error (invalid read or write, use of an uninitialised value,
# bad free, ...) with a frame in the skorvin extension, or a definitely lost
# block allocated through it. CPython's and numpy's own records are counted
# and listed, not failed on.
# SKORVIN_SKIP_SETUP=1 skips the set-up (the test suite has done it already);
# PYTHON names the interpreter, the one of .venv by default.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SKORVIN_SKIP_SETUP:-}" != 1 ]; then
    bash scripts/setup.sh
fi
valgrind=${VALGRIND:-valgrind}
python=${PYTHON:-.venv/bin/python}
extension=$("$python" -c 'import skorvin; print(skorvin.__file__)')
report=$(mktemp --suffix=.xml)
trap 'rm -f "$report"' EXIT
started=$(date +%s)
status=0
PYTHONMALLOC=malloc PYTHONPATH=. "$valgrind" --tool=memcheck --leak-check=full \
    --show-leak-kinds=definite --errors-for-leak-kinds=definite --num-callers=40 \
    --track-origins=no --xml=yes --xml-file="$report" \
    "$python" tests/memcheck_workload.py || status=$?
echo "valgrind run: $(( $(date +%s) - started )) s, workload exit status $status"
if [ "$status" != 0 ]; then
    exit "$status"
fi
# Not exec: the EXIT trap removes the report.
"$python" scripts/memcheck_report.py "$report" "$extension"
