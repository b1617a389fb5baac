#!/usr/bin/env bash
# Runs every test: the unit, line and end-to-end tests of the debug build, the
# same under AddressSanitizer + UndefinedBehaviorSanitizer and the concurrent
# ones under ThreadSanitizer, a bounded fuzzing run of each fuzz target, the
# 32-bit Windows DLL under Wine, and the Debian package. Ends with a table of
# each stage's result and time; exits non-zero when any stage failed.
#
#   ./test.sh              every stage
#   ./test.sh --quick      the debug build's tests only (the unit stage)
#   ./test.sh --stage S    one stage
#
# ZKM_JOBS sets the parallel build and test jobs (default: the processors).
# The builds are the presets of CMakePresets.json (build/<preset>).
set -uo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root" || exit 2
export ZKM_JOBS=${ZKM_JOBS:-$(nproc)}

# The stages in order: a name, then the command that runs it (from the top of
# the tree). A new stage is one more line.
stage_table=(
  "unit   preset_tests debug"
  "asan   preset_tests asan"
  "tsan   preset_tests tsan"
  "fuzz   scripts/fuzz.sh 30"
  "win32  scripts/win32-test.sh"
  "deb    scripts/deb-test.sh build/deb"
)

# Configures and builds a preset's tree, then runs its test preset.
preset_tests() {  # <preset> [ctest args...]
  local preset=$1; shift
  cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" -j"$ZKM_JOBS" &&
    ctest --preset "$preset" -j"$ZKM_JOBS" "$@"
}

names=()
commands=()
for entry in "${stage_table[@]}"; do
  read -r name command <<<"$entry"
  names+=("$name")
  commands+=("$command")
done
usage() { echo "usage: $0 [--quick | --stage $(IFS="|"; echo "${names[*]}")]" >&2; exit 2; }

selected=("${names[@]}")
case "${1:-}" in
  --quick) selected=(unit) ;;
  --stage) [ $# -eq 2 ] || usage; selected=("$2") ;;
  "") ;;
  *) usage ;;
esac
for s in "${selected[@]}"; do
  [[ " ${names[*]} " == *" $s "* ]] || { echo "unknown stage: $s" >&2; usage; }
done

# The line database tests start their own PostgreSQL server; the page tests
# drive Debian's Chromium through Selenium.
scripts/ensure-deps.sh clang libclang-rt-14-dev postgresql chromium chromium-driver python3-selenium || exit 2

results=()
failed=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  [[ " ${selected[*]} " == *" $name "* ]] || continue
  echo "=== $name ==="
  start=$SECONDS
  if eval "${commands[$i]}"; then result=passed; else result=FAILED; failed=1; fi
  took=$((SECONDS - start))
  results+=("$(printf '%-8s %-7s %4dm%02ds' "$name" "$result" $((took / 60)) $((took % 60)))")
done

echo
printf '%-8s %-7s %7s\n' stage result time
printf '%s\n' "${results[@]}"
if [ "$failed" -ne 0 ]; then
  echo "some stages failed" >&2
  exit 1
fi
echo "all stages passed: ${selected[*]}"
