#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: release build with unit,
# integration and browser tests, the page's own tests, an ASan+UBSan run of the
# unit tests, and a short fuzzing run of every decoder.
# Stages can be picked: scripts/test.sh [release] [page] [e2e] [asan] [fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(release page e2e asan fuzz)
want() { local s; for s in "${stages[@]}"; do [ "$s" = "$1" ] && return 0; done; return 1; }
step() { printf '\n== %s (%s)\n' "$1" "$(date +%T)"; }

jobs=$(nproc)
./scripts/setup.sh

if want release || want e2e; then
  step "release build"
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs"
fi

if want release; then
  step "unit and integration tests"
  ctest --test-dir build/release --output-on-failure -j "$jobs" -LE e2e --timeout 300
fi

if want page && [ -f frontend/package.json ]; then
  step "page tests"
  (cd frontend && { [ -d node_modules ] || npm ci --no-audit --no-fund; } && npm test --silent)
fi

if want e2e && [ -x tests/e2e/run.sh ]; then
  step "browser tests"
  tests/e2e/run.sh "$PWD/build/release/src/quillot" "$PWD/build/release/tools/activity-sim/activity-sim"
fi

if want asan; then
  step "ASan+UBSan unit tests"
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan --output-on-failure -j "$jobs" -L unit --timeout 300
fi

if want fuzz && [ -x scripts/fuzz.sh ]; then
  step "fuzzing"
  scripts/fuzz.sh "${QUILLOT_FUZZ_SECONDS:-60}"
fi

step "all tests passed"
