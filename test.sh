#!/usr/bin/env bash
# Runs every test: the unit, protocol and end-to-end tests of the default
# build, the same under AddressSanitizer + UndefinedBehaviorSanitizer and the
# concurrent ones under ThreadSanitizer, a bounded fuzzing run of each fuzz
# target, and the 32-bit Windows DLL under Wine.
#
#   ./test.sh              everything
#   ./test.sh --quick      the default build's tests only
#   ./test.sh --stage S    one stage: unit, asan, tsan, fuzz, win32
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc)
stages=(unit asan tsan fuzz win32)
case "${1:-}" in
  --quick) stages=(unit) ;;
  --stage) stages=("$2") ;;
  "") ;;
  *) echo "usage: $0 [--quick | --stage unit|asan|tsan|fuzz|win32]" >&2; exit 2 ;;
esac

# The line database tests start their own PostgreSQL server; the page tests
# drive Debian's Chromium through Selenium.
"$root/scripts/ensure-deps.sh" clang libclang-rt-14-dev postgresql chromium chromium-driver python3-selenium

run_ctest() {  # <build-dir> [ctest args...]
  local dir=$1; shift
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 300 "$@"
}

for stage in "${stages[@]}"; do
  echo "=== $stage ==="
  case "$stage" in
    unit)
      "$root/scripts/build.sh" "$root/build/debug" -DCMAKE_BUILD_TYPE=Debug
      run_ctest "$root/build/debug"
      ;;
    asan)
      "$root/scripts/build.sh" "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DZKM_SANITIZE=address,undefined \
        -DZKM_BUILD_BENCH=OFF
      # The soak's point is memory and descriptors flat over time, which the
      # sanitizers' own bookkeeping hides; it runs in the unit stage.
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest "$root/build/asan" -LE soak
      ;;
    tsan)
      "$root/scripts/build.sh" "$root/build/tsan" -DCMAKE_BUILD_TYPE=Debug -DZKM_SANITIZE=thread \
        -DZKM_BUILD_BENCH=OFF
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest "$root/build/tsan" -L concurrent
      ;;
    fuzz)
      if [ -x "$root/scripts/fuzz.sh" ]; then "$root/scripts/fuzz.sh" 30; fi
      ;;
    win32)
      if [ -x "$root/scripts/win32-test.sh" ]; then "$root/scripts/win32-test.sh"; fi
      ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done
echo "all stages passed: ${stages[*]}"
