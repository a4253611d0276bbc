#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the release build with every
# ctest (unit, integration against the simulator, the page's own tests, browser
# tests), the Debian package and a run of the programs extracted from it, an
# ASan+UBSan run of the unit tests, a ThreadSanitizer run of the
# async, transport and monitor tests, and a short fuzzing run of every decoder.
# Stages can be picked: scripts/test.sh [release] [package] [asan] [tsan] [fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(release package asan tsan fuzz)
want() { local s; for s in "${stages[@]}"; do [ "$s" = "$1" ] && return 0; done; return 1; }

# Each step's duration, printed as a table at the end (also when a step fails).
step_names=()
step_secs=()
step_started=$SECONDS
step_closed=1
close_step() {
  [ "$step_closed" -eq 1 ] || step_secs+=($((SECONDS - step_started)))
  step_closed=1
}
step() {
  close_step
  step_names+=("$1")
  step_started=$SECONDS
  step_closed=0
  printf '\n== %s (%s)\n' "$1" "$(date +%T)"
}
summary() {
  local status=$? i total=0
  close_step
  printf '\n== step times\n'
  for i in "${!step_names[@]}"; do
    printf '%-48s %4d min %02d s\n' "${step_names[$i]}" $((step_secs[i] / 60)) $((step_secs[i] % 60))
    total=$((total + step_secs[i]))
  done
  printf '%-48s %4d min %02d s\n' "total" $((total / 60)) $((total % 60))
  [ "$status" -eq 0 ] || [ ${#step_names[@]} -eq 0 ] ||
    printf 'FAILED (exit %d) in: %s\n' "$status" "${step_names[${#step_names[@]}-1]}"
}
trap summary EXIT

jobs=$(nproc)
step "setup"
./scripts/setup.sh

# The compiler cache: paths relative to this clone, so that a second clone on
# the same machine (as CI makes) finds the first one's objects; room for the
# four presets unless the machine's ccache settings give a size; and the
# leniency ccache needs to cache precompiled headers.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
if [ -z "${CCACHE_MAXSIZE:-}" ] && ccache -p 2>/dev/null | grep -q '^(default) max_size'; then
  export CCACHE_MAXSIZE=8G
fi

if want release; then
  step "release build"
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs"
  step "unit, integration, page and browser tests"
  ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 600
fi

if want package; then
  step "Debian package"
  ./scripts/package.sh  # reuses the release build
  version=$(sed -n 's/^Version: //p' build/release/packaging/control)
  deb=build/package/quillot_${version}_amd64.deb
  lintian --fail-on error,warning "$deb"
  # Never installed here: the programs run from an extracted tree, where the
  # rehearsal must find its simulator in the package's own layout.
  pkgroot=$(mktemp -d)
  dpkg-deb -x "$deb" "$pkgroot"
  desktop-file-validate "$pkgroot/usr/share/applications/quillot.desktop"
  quillot=$pkgroot/usr/bin/quillot
  [ "$("$quillot" --version)" = "quillot $version" ]
  "$quillot" run --print-defaults | grep -q '"transport"'
  (umask 077
   printf 'yyuid=1001; guid=g1\nyyuid=1002; guid=g2\n' >"$pkgroot/cookies.txt"
   printf '{"sid": 4242, "pid": 77, "loops": 3, "delayMs": 50, "stopAfterSuccess": false}' \
     >"$pkgroot/settings.json")
  # The real service out of reach: a dead proxy and a closed port.
  HTTPS_PROXY=http://127.0.0.1:1 QUILLOT_RPC_ENDPOINT=https://127.0.0.1:1/ TMPDIR="$pkgroot" \
    "$quillot" run monitor --settings "$pkgroot/settings.json" --cookies "$pkgroot/cookies.txt" \
    --rehearse --json >"$pkgroot/rehearsal.out"
  grep -q '"rehearsal"' "$pkgroot/rehearsal.out"
  rm -rf "$pkgroot"
fi

if want asan; then
  step "ASan+UBSan build"
  cmake --preset asan >/dev/null
  # Only the unit test programs: the sanitizer run covers what needs no simulator.
  cmake --build --preset asan -j "$jobs" --target \
    core_test async_test taf_test wup_test huya_test http_unit_test wss_unit_test wss_core_test \
    sniper_test clock_unit_test monitor_test app_test app_accounts_test history_test shell_test
  step "ASan+UBSan unit tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan --output-on-failure -j "$jobs" -L unit --timeout 300
fi

if want tsan; then
  step "ThreadSanitizer build"
  cmake --preset tsan >/dev/null
  # The concurrent parts only, to keep the whole run well inside an hour on two
  # cores: the transports' integration tests run against a simulator built
  # with the same flags; the codec and page tests have no threads to race.
  tsan_tests=(async_test http_unit_test http_integration_test wss_unit_test wss_integration_test
    clock_unit_test clock_integration_test sniper_test monitor_test app_test app_runaway_test)
  cmake --build --preset tsan -j "$jobs" --target activity-sim "${tsan_tests[@]}"
  step "ThreadSanitizer: async, transport and monitor tests"
  # The test programs themselves, one after another: each runs its own
  # threads, and two at once would only slow the race detector down.
  for t in "${tsan_tests[@]}"; do
    bin=$(find build/tsan/tests -type f -name "$t" -perm -u+x | head -n 1)
    [ -n "$bin" ] || { echo "missing $t"; exit 1; }
    echo "-- $t"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
      "$bin" --gtest_brief=1
  done
fi

if want fuzz && [ -x scripts/fuzz.sh ]; then
  step "fuzzing"
  scripts/fuzz.sh "${QUILLOT_FUZZ_SECONDS:-60}"
fi

close_step
printf '\n== all tests passed (%s)\n' "$(date +%T)"
