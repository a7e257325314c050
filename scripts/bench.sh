#!/usr/bin/env bash
# Sets everything up, then runs the benchmark against the pure-Python peer
# and bare pandas; writes bench/RESULTS.md. Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python bench/run.py "$@"
