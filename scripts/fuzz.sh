#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset, clang) into build/fuzz and runs
# each one for the given number of seconds (default 60), starting from a copy
# of its committed seed corpus. Any crash, leak, out-of-memory or timeout
# fails the script; the reproducer is left under build/fuzz/artifacts/.
# Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
case "$seconds" in
  '' | *[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;;
esac

build=build/fuzz
cmake --preset fuzz >/dev/null
cmake --build "$build" --target quillot_fuzzers -j "$(nproc)"

mkdir -p "$build/artifacts"
# Readable stack traces in a report, from whichever symbolizer is installed.
symbolizer="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)}"
ran=0
for seeds in fuzz/corpus/*/; do
  name=$(basename "$seeds")
  bin="$build/fuzz/bin/${name}_fuzz"
  if [ ! -x "$bin" ]; then
    echo "== $name: not built (its module is missing), skipped"
    continue
  fi
  # The committed seeds stay untouched; new inputs go to a scratch copy.
  work="$build/corpus/$name"
  rm -rf "$work"
  mkdir -p "$work"
  cp "$seeds"* "$work"/
  echo "== $name: ${seconds}s"
  ASAN_SYMBOLIZER_PATH="$symbolizer" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin" "$work" \
      -rss_limit_mb=512 -malloc_limit_mb=512 -timeout=10 -max_len=65536 \
      -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name-"
  ran=$((ran + 1))
done

if [ "$ran" -eq 0 ]; then
  echo "no fuzz target was built" >&2
  exit 1
fi
echo "== fuzzing clean: $ran target(s)"
