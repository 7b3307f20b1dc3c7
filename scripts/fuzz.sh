#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-16, ASan + UBSan) in build/fuzz and runs each for a
# bounded time, several at once. Any crash, hang, leak or sanitizer report fails the run and
# leaves the input in build/fuzz/artifacts/.
#   ZEMBREL_FUZZ_SECONDS  seconds per target (default 60)
#   ZEMBREL_FUZZ_JOBS     targets run at once (default: the number of cores)
#   ZEMBREL_FUZZ_TARGETS  names to run, separated by blanks (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${ZEMBREL_FUZZ_SECONDS:-60}
jobs=${ZEMBREL_FUZZ_JOBS:-$(nproc)}
build=build/fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEMBREL_FUZZ=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build "$build" --target fuzzers
.venv/bin/python tests/fuzz/make_seeds.py "$build/seeds"
mkdir -p "$build/artifacts" "$build/logs"

run_one() {
  local name=$1 dict=$2
  # The working corpus grows across runs; the committed and generated seeds are read alongside it.
  local corpus="$build/corpus/$name" seeds=()
  mkdir -p "$corpus"
  [ -d "tests/fuzz/corpus/$name" ] && seeds+=("tests/fuzz/corpus/$name")
  [ -d "$build/seeds/$name" ] && seeds+=("$build/seeds/$name")
  local options=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1
    -artifact_prefix="$build/artifacts/$name-")
  [ -n "$dict" ] && options+=(-dict="tests/fuzz/dict/$dict.dict")
  if "$build/tests/fuzz/fuzz_$name" "${options[@]}" "$corpus" "${seeds[@]}" >"$build/logs/$name.log" 2>&1; then
    echo "fuzz $name: $(grep -m1 '^stat::number_of_executed_units' "$build/logs/$name.log" | awk '{print $2}') runs in ${seconds}s, no findings"
  else
    echo "fuzz $name: FAILED (log: $build/logs/$name.log)"
    tail -n 40 "$build/logs/$name.log"
    return 1
  fi
}

selected=" $(echo ${ZEMBREL_FUZZ_TARGETS:-$(awk '{print $1}' "$build/fuzzers.txt")}) "
status=0
while read -r name dict; do
  [[ "$selected" == *" $name "* ]] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || status=1; done
  run_one "$name" "${dict:-}" &
done <"$build/fuzzers.txt"
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n || status=1; done
exit $status
