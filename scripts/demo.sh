#!/usr/bin/env bash
# Sets up, then runs the engine over the bundled demo model directory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
.venv/bin/python demo/run_demo.py "$@"
