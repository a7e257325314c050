#!/usr/bin/env bash
# Sets up .venv with CPython 3.6 and the pinned packages, then builds the
# extension in place. Safe to run again: it redoes only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

is_python36() {
    "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 6))' >/dev/null 2>&1
}

find_python36() {
    local candidates=(python3.6)
    if command -v pyenv >/dev/null 2>&1; then
        candidates+=("$(pyenv root)"/versions/3.6*/bin/python3.6)
    fi
    candidates+=("$HOME"/.pyenv/versions/3.6*/bin/python3.6 /usr/local/bin/python3.6 /usr/bin/python3.6)
    local c
    for c in "${candidates[@]}"; do
        # A pyenv shim for an inactive version exists but does not run.
        if is_python36 "$c"; then
            command -v "$c" 2>/dev/null || echo "$c"
            return 0
        fi
    done
    return 1
}

# Checked before the slow package installation: without the headers the
# build would fail only at its end.
require_headers() {
    local include
    include=$("$1" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
    if [ ! -f "$include/Python.h" ]; then
        cat >&2 <<MSG
skorvin needs CPython 3.6 with its headers, and $(readlink -f "$1")
has none: $include/Python.h is missing.
Install them, for example the python3.6-dev package on Debian or Ubuntu,
then run this command again.
MSG
        exit 1
    fi
}

# What made .venv, as its pyvenv.cfg records it, if it does.
venv_origin() {
    local version home
    version=$(sed -n 's/^version *= *//p' .venv/pyvenv.cfg 2>/dev/null || true)
    home=$(sed -n 's/^home *= *//p' .venv/pyvenv.cfg 2>/dev/null || true)
    if [ -n "$version" ] && [ -n "$home" ]; then
        echo " (made by Python $version in $home)"
    fi
}

if is_python36 .venv/bin/python; then
    python36=.venv/bin/python
elif ! python36=$(find_python36); then
    cat >&2 <<'MSG'
skorvin needs CPython 3.6 with its headers, and none was found.
Install it, for example with pyenv: `pyenv install 3.6.15`, or put a
python3.6 on PATH, then run this command again.
MSG
    exit 1
fi

require_headers "$python36"

if [ "$python36" != .venv/bin/python ]; then
    if [ -e .venv ] || [ -L .venv ]; then
        echo "Replacing .venv$(venv_origin): its python does not run as CPython 3.6." >&2
    fi
    rm -rf .venv
    "$python36" -m venv .venv
fi

stamp=.venv/.requirements-installed
wanted=$(cat requirements.txt requirements-test.txt | sha256sum)
if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
    # The bundled pip 18.1 predates manylinux2010 wheels; 21.3.1 is the last for 3.6.
    .venv/bin/python -m pip install --quiet 'pip==21.3.1'
    .venv/bin/python -m pip install --quiet -r requirements-test.txt
    echo "$wanted" > "$stamp"
fi

SKORVIN_WERROR=1 .venv/bin/python setup.py --quiet build_ext --inplace
