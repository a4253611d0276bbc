#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the release build with every
# ctest (unit, integration against the simulator, the page's own tests, browser
# tests), an ASan+UBSan run of the unit tests, and a short fuzzing run of every
# decoder. Stages can be picked: scripts/test.sh [release] [asan] [fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(release asan fuzz)
want() { local s; for s in "${stages[@]}"; do [ "$s" = "$1" ] && return 0; done; return 1; }
step() { printf '\n== %s (%s)\n' "$1" "$(date +%T)"; }

jobs=$(nproc)
./scripts/setup.sh

if want release; then
  step "release build"
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs"
  step "unit, integration, page and browser tests"
  ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 600
fi

if want asan; then
  step "ASan+UBSan unit tests"
  cmake --preset asan >/dev/null
  # Only the unit test programs: the sanitizer run covers what needs no simulator.
  cmake --build --preset asan -j "$jobs" --target \
    core_test async_test taf_test wup_test huya_test http_unit_test wss_unit_test wss_core_test \
    sniper_test gui_test shell_test
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan --output-on-failure -j "$jobs" -L unit --timeout 300
fi

if want fuzz && [ -x scripts/fuzz.sh ]; then
  step "fuzzing"
  scripts/fuzz.sh "${QUILLOT_FUZZ_SECONDS:-60}"
fi

step "all tests passed"
