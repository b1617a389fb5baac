#!/usr/bin/env bash
# Runs every test: the source format check, the unit, line and end-to-end tests of the debug build, the
# same under AddressSanitizer + UndefinedBehaviorSanitizer and the concurrent
# ones under ThreadSanitizer, a bounded fuzzing run of each fuzz target, the
# Debian package, and the 32-bit Windows DLL under Wine. Ends with a table of
# each stage's result and time; exits non-zero when any stage failed.
#
#   ./test.sh              every stage
#   ./test.sh --quick      the format check and the debug build's tests only
#   ./test.sh --stage S    one stage
#   ./test.sh --under-load the unit stage while stress-ng keeps twice as many
#                          CPU hogs busy as there are processors: every
#                          timing-dependent test must hold under that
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
  "format scripts/format.sh --check"
  "unit   preset_tests debug"
  "asan   preset_tests asan"
  "tsan   preset_tests tsan"
  "fuzz   scripts/fuzz.sh 30"
  "deb    scripts/deb-test.sh build/deb"
  "win32  win32_stage"
)

# Configures and builds a preset's tree, then runs its test preset (under the
# CPU hogs with --under-load).
preset_tests() {  # <preset> [ctest args...]
  local preset=$1; shift
  cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" -j"$ZKM_JOBS" || return 1
  [ "$under_load" -eq 1 ] && start_hogs
  local rc=0
  ctest --preset "$preset" -j"$ZKM_JOBS" "$@" || rc=1
  stop_hogs
  return $rc
}

# The Windows check's Linux side (simulated phone, package tool, library) is
# a Release build of the tools: the Debian package's tree has it already
# when the deb stage ran first, so it is not built a second time.
win32_stage() {
  if [ -z "${ZKM_WINHELPER_BUILD:-}" ] && [ -f build/deb/build.ninja ]; then
    ZKM_WINHELPER_BUILD=$root/build/deb scripts/win32-test.sh
  else
    scripts/win32-test.sh
  fi
}

names=()
commands=()
for entry in "${stage_table[@]}"; do
  read -r name command <<<"$entry"
  names+=("$name")
  commands+=("$command")
done
usage() { echo "usage: $0 [--quick | --under-load | --stage $(IFS="|"; echo "${names[*]}")]" >&2; exit 2; }

selected=("${names[@]}")
under_load=0
case "${1:-}" in
  --quick) selected=(format unit) ;;
  --under-load) selected=(unit); under_load=1 ;;
  --stage) [ $# -eq 2 ] || usage; selected=("$2") ;;
  "") ;;
  *) usage ;;
esac
for s in "${selected[@]}"; do
  [[ " ${names[*]} " == *" $s "* ]] || { echo "unknown stage: $s" >&2; usage; }
done

# The line database tests start their own PostgreSQL server; the page tests
# drive Debian's Chromium through Selenium; the metrics test scrapes a station
# with Debian's Prometheus server; history's picture is checked by xmllint and
# drawn as PNG by rsvg-convert.
scripts/ensure-deps.sh clang clang-format libclang-rt-14-dev postgresql chromium chromium-driver python3-selenium \
  prometheus libxml2-utils librsvg2-bin stress-ng ccache || exit 2

# Every tree compiles through ccache: a second clone on this machine, or the
# next run after a change, compiles only what changed. Paths under the tree
# are hashed as relative ones, so clones in other folders share the cache.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
fi

# --under-load: CPU hogs for the length of the stage, ended with it however
# the stage ends.
hog_pid=
start_hogs() {
  local hogs=$((2 * $(nproc)))
  echo "under load: stress-ng --cpu $hogs"
  stress-ng --cpu "$hogs" --timeout 4h --quiet &
  hog_pid=$!
}
stop_hogs() {
  [ -n "$hog_pid" ] || return 0
  kill -TERM "$hog_pid" 2>/dev/null
  wait "$hog_pid" 2>/dev/null
  hog_pid=
}
trap stop_hogs EXIT
trap 'stop_hogs; exit 130' INT TERM

results=()
failed=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  [[ " ${selected[*]} " == *" $name "* ]] || continue
  echo "=== $name ==="
  start=$SECONDS
  if eval "${commands[$i]}"; then result=passed; else result=FAILED; failed=1; fi
  stop_hogs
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
