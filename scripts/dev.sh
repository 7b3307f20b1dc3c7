#!/usr/bin/env bash
# The quick loop once scripts/setup.sh has run (no apt-get, no pip): rebuilds build/wheel
# incrementally, puts the module and the package's Python files into .venv, then runs the C++
# tests (only those matching CTEST_REGEX when it is set) and pytest with the arguments given.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/wheel/build.ninja ] || [ ! -x .venv/bin/python ]; then
  echo "scripts/dev.sh: run scripts/setup.sh once first" >&2
  exit 1
fi
site=$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
ninja -C build/wheel -j "${JOBS:-4}"
cmake --install build/wheel --prefix "$site" >/dev/null
cp -r python/zembrel_engine/. "$site/zembrel_engine/"
export ORT_DYLIB_PATH=${ORT_DYLIB_PATH:-$(.venv/bin/python -c 'import zembrel_engine, os; print(os.environ["ORT_DYLIB_PATH"])')}
ctest --test-dir build/wheel --output-on-failure -j "$(nproc)" ${CTEST_REGEX:+-R "$CTEST_REGEX"}
if [ $# -eq 0 ]; then set -- tests/python; fi
.venv/bin/python -m pytest -q "$@"
