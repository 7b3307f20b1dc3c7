#!/usr/bin/env bash
# Builds the engine, its C++ tests and the Python module with AddressSanitizer and
# UndefinedBehaviorSanitizer (gcc) in build/sanitize, then runs the C++ tests and the Python
# tests against that module with leak checks. Expects scripts/setup.sh to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/sanitize

# -O1 -g1: half the compile time of -O2 -g, and still line numbers in every report.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DZEMBREL_SANITIZE=ON -DZEMBREL_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build "$build"

# allocator_may_return_null: an allocation too large to serve throws bad_alloc, as without the
# sanitizer, and the engine turns that into the file's error instead of an abort.
# intercept_tls_get_addr=0: GCC 12's runtime now and then takes a dynamic TLS block for an old
# glibc's header and its leak checker crashes at exit scanning a range that does not exist.
asan=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ORT_DYLIB_PATH=${ORT_DYLIB_PATH:-$(.venv/bin/python -c 'import zembrel_engine, os; print(os.environ["ORT_DYLIB_PATH"])')}
ASAN_OPTIONS=$asan ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -LE python

# Where the interpreter runs, its own allocations outlive the process: short stacks and the
# suppressions of tests/sanitizers/lsan_python.supp (its header says why that is sound).
export ASAN_OPTIONS=$asan:malloc_context_size=2
export LSAN_OPTIONS=suppressions=$PWD/tests/sanitizers/lsan_python.supp:print_suppressions=0
PYTHONMALLOC=malloc ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -L python

# The sanitized module, in a package directory of its own that comes first on the path; the
# interpreter is not instrumented, so the ASan runtime is preloaded into it (and into every
# interpreter the tests start, which inherit the environment).
package="$build/python/zembrel_engine"
rm -rf "$build/python" && mkdir -p "$package"
ln -s "$PWD"/python/zembrel_engine/{*.py,*.pyi,py.typed} "$package/"
module=$(ls "$build"/engine-python/_zembrel_engine_core*.so | head -n 1)
ln -s "$PWD/$module" "$package/"
export PYTHONPATH="$PWD/$build/python"
export LD_PRELOAD="$(gcc -print-file-name=libasan.so)"
# Python objects in malloc's chunks, not in pymalloc's arenas, which the leak checker cannot
# see into: a native object that a live Python object points to is then not taken for a leak.
export PYTHONMALLOC=malloc
.venv/bin/python -c 'import zembrel_engine, sys; assert zembrel_engine.__file__.startswith(sys.argv[1]), zembrel_engine.__file__' \
  "$PWD/$build/python"
.venv/bin/python -m pytest -q -p no:cacheprovider tests/python
