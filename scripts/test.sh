#!/usr/bin/env bash
# Sets up, builds, then runs every test: the C++ units through ctest and the
# Python surface through pytest against the installed package; then the same tests
# under AddressSanitizer and UndefinedBehaviorSanitizer with leak checks, each fuzz target
# for a bounded time (ZEMBREL_FUZZ_SECONDS, default 60) and a multi-threaded soak
# (ZEMBREL_SOAK_SECONDS, default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export ORT_DYLIB_PATH=${ORT_DYLIB_PATH:-$(.venv/bin/python -c 'import zembrel_engine, os; print(os.environ["ORT_DYLIB_PATH"])')}
ctest --test-dir build/wheel --output-on-failure -j "$(nproc)"
.venv/bin/python -m pytest -q tests/python
scripts/sanitize.sh
scripts/fuzz.sh
.venv/bin/python scripts/soak.py --seconds "${ZEMBREL_SOAK_SECONDS:-20}"
