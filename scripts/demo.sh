#!/usr/bin/env bash
# Sets up, then writes the demo models, sample images and recordings and runs the engine over them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
.venv/bin/python demo/run_demo.py "$@"
