#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded
# time on its seed corpus (fuzz/corpus/TARGET) and what earlier runs in the
# same build directory found. Fails on any crash, leak, sanitizer report or
# oracle failure; the input that caused it is kept in FUZZ_BUILD/fuzz-artifacts.
#
#   scripts/fuzz.sh [TARGET...]      all targets when none is named
#
# Environment: FUZZ_SECONDS per target (60), FUZZ_BUILD (build-fuzz), FUZZ_CXX
# (clang++-14), CMAKE_FLAGS (extra configure flags).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build-fuzz}
compiler=${FUZZ_CXX:-clang++-14}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(body envfile envfile_full flags trim)

# envfile_full is the env-file parser with the real line limit of 65535
# bytes: its inputs need room for lines around it, which makes each run
# slow, so it gets a short run beside the one of envfile, whose limit is
# small. The others find their bugs in short inputs.
maxLength() {
  case "$1" in
    envfile_full) echo 70000 ;;
    *) echo 4096 ;;
  esac
}
runSeconds() {
  case "$1" in
    envfile_full) echo $(((seconds + 5) / 6)) ;;
    *) echo "$seconds" ;;
  esac
}
# The seed corpus and dictionary of a target.
seeds() {
  echo "${1%_full}"
}

# The sanitizers link only dynamically, so libcurl is the system's shared one.
# shellcheck disable=SC2086
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVENNA_FUZZ=ON -DKORVENNA_TESTS=OFF -DKORVENNA_STATIC=OFF ${CMAKE_FLAGS:-} >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"

# Each input allocates a few kilobytes at most, so a small quarantine still
# catches a use after free within it; the default of 256 MiB makes every
# allocation touch fresh pages, which takes more time than the input itself.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16}

mkdir -p "$build/fuzz-artifacts"
summary=()
failed=0
for target in "${targets[@]}"; do
  work="$build/fuzz-corpus/$target"
  log="$build/fuzz-$target.log"
  mkdir -p "$work"
  options=(-max_total_time="$(runSeconds "$target")" -max_len="$(maxLength "$target")"
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$build/fuzz-artifacts/$target-")
  [ -f "fuzz/$(seeds "$target").dict" ] && options+=(-dict="fuzz/$(seeds "$target").dict")
  echo "fuzz: $target for $(runSeconds "$target") s" >&2
  status=0
  "$build/fuzz/fuzz_$target" "${options[@]}" "$work" "fuzz/corpus/$(seeds "$target")" >"$log" 2>&1 ||
    status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    verdict=ok
  else
    verdict="FAILED (exit $status)"
    failed=1
    echo "fuzz: $target failed; the end of $log:" >&2
    tail -n 60 "$log" >&2
    for artifact in "$build/fuzz-artifacts/$target-"*; do
      [ -e "$artifact" ] && echo "fuzz: reproduce with $build/fuzz/fuzz_$target $artifact" >&2
    done
  fi
  summary+=("$(printf '%-12s %12s executions %8s/s  %s' "$target" "${runs:-?}" "${rate:-?}" "$verdict")")
done

printf '%s\n' "${summary[@]}"
exit "$failed"
