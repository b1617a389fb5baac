#!/usr/bin/env bash
# Builds the 32-bit Windows plug-in (zkm410.dll) with MinGW-w64 and tests it
# under Wine, headless:
#   1. installs what is missing (MinGW-w64 i686, Wine with its 32-bit loader);
#   2. cross-builds zkm410.dll and the C test host (tests/win32/host.c);
#   3. checks the DLL's export table (exactly the host's names) and imports
#      (system DLLs only);
#   4. runs the test host under Wine: the binary interface, Stop during a
#      waiting Connect (bridge and serial), a scripted bridge peer;
#   5. one phone over the TCP bridge and one over serial (Wine's COM41 -> the
#      simulator's pty) against tools/zkm-phone-sim, with a good verdict
#      required and the host's reports compared with the same host driving
#      libzkm410.so on Linux;
#   6. then a package of ZKM_WIN32_LARGE_MB megabytes (default 800) loaded and
#      flashed by the DLL for one phone over the bridge, with the host's peak
#      resident size.
#
# Environment: ZKM_WIN32_BUILD (default build/win32), ZKM_WINHELPER_BUILD
# (default build/win32-helper), ZKM_WIN32_SKIP_INSTALL=1 to never call apt-get,
# ZKM_WIN32_E2E=0 to skip steps 5 and 6, ZKM_WIN32_LARGE_MB=0 to skip step 6,
# ZKM_WIN32_ISOLATE=0 to stay in the machine's network namespace (by default,
# as root, steps 2 to 6 run with a private loopback so that the fixed bridge
# ports cannot meet other programs), ZKM_JOBS for the parallel build jobs.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${ZKM_WIN32_BUILD:-$ROOT/build/win32}
HELPER=${ZKM_WINHELPER_BUILD:-$ROOT/build/win32-helper}
LOGS=$BUILD/test-logs
TOOLCHAIN=$ROOT/cmake/mingw-i686.cmake
OBJDUMP=i686-w64-mingw32-objdump
JOBS=${ZKM_JOBS:-$(nproc)}

export WINEPREFIX=$BUILD/wineprefix
export WINEARCH=win32
export WINEDEBUG=-all
# No Mono or Gecko installer prompts; no display needed.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY

passed=0
failed=0
failures=()

log() { printf '[win32-test] %s\n' "$*"; }
pass() { passed=$((passed + 1)); log "PASS $1"; }
fail() { failed=$((failed + 1)); failures+=("$1"); log "FAIL $1${2:+ ($2)}"; }
die() { log "ERROR $*"; finish 1; }

cleanup() {
  # Only what this script started: the simulator and the wineserver of the
  # private prefix.
  if [[ -n "${SIM_PID:-}" ]] && kill -0 "$SIM_PID" 2>/dev/null; then kill "$SIM_PID" 2>/dev/null; fi
  if [[ -d "$WINEPREFIX" ]] && command -v wineserver >/dev/null; then wineserver -k >/dev/null 2>&1 || true; fi
}
finish() {
  cleanup
  echo
  for f in "${failures[@]}"; do log "failed: $f"; done
  log "logs in $LOGS"
  echo "win32: $passed passed, $failed failed"
  exit "${1:-0}"
}
trap cleanup EXIT

# ---- 1. tools ---------------------------------------------------------------
install_missing() {
  local need=()
  command -v i686-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-i686)
  command -v cmake >/dev/null || need+=(cmake)
  command -v ninja >/dev/null || need+=(ninja-build)
  command -v wine >/dev/null || need+=(wine)
  command -v ip >/dev/null || need+=(iproute2)
  dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q 'install ok installed' || need+=(wine32:i386)
  ((${#need[@]} == 0)) && return 0
  [[ "${ZKM_WIN32_SKIP_INSTALL:-0}" == 1 ]] && die "missing: ${need[*]} (install skipped)"
  local sudo=()
  if [[ $(id -u) != 0 ]]; then
    command -v sudo >/dev/null || die "missing: ${need[*]}; run as root or install them"
    sudo=(sudo -n)
  fi
  log "installing: ${need[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo[@]}" dpkg --add-architecture i386 || die "cannot add the i386 architecture"
  fi
  # Through the project's installer, which waits for the package manager's
  # lock (another apt-get, unattended upgrades on a fresh machine) and says
  # who holds it. Its progress goes to the log, its messages to the console.
  "$ROOT/scripts/ensure-deps.sh" "${need[@]}" >"$LOGS/apt.log" ||
    die "installing ${need[*]} failed (see $LOGS/apt.log and the messages above)"
}

mkdir -p "$LOGS"
if [[ -z "${ZKM_WIN32_IN_NETNS:-}" ]]; then
  install_missing
  # The bridge ports 4001..4016 are fixed. Unless told otherwise, the rest runs
  # in a network namespace of its own (a private loopback), so that other
  # programs on this machine using those ports cannot meet the test's phones.
  # Wine's sockets belong to its wineserver, so none of ours may be running
  # outside the namespace.
  if [[ "${ZKM_WIN32_ISOLATE:-1}" == 1 && $(id -u) == 0 ]] && command -v unshare >/dev/null &&
    command -v ip >/dev/null; then
    [[ -d "$WINEPREFIX" ]] && wineserver -k >/dev/null 2>&1
    export ZKM_WIN32_IN_NETNS=1
    exec unshare --net -- bash -c 'ip link set lo up && exec bash "$0" "$@"' "${BASH_SOURCE[0]}" "$@"
  fi
  log "running in the machine's network namespace: bridge ports 4001..4016 must be free"
fi

# ---- 2. cross build ---------------------------------------------------------
log "building zkm410.dll in $BUILD"
if [[ ! -f "$BUILD/build.ninja" ]]; then
  (cd "$ROOT" && cmake --preset win32 -B "$BUILD") >"$LOGS/configure.log" 2>&1 ||
    die "configure failed (see $LOGS/configure.log)"
fi
cmake --build "$BUILD" -j"$JOBS" --target zkm410 >"$LOGS/build.log" 2>&1 || {
  tail -30 "$LOGS/build.log"
  die "DLL build failed (see $LOGS/build.log)"
}
if grep -q 'warning:' "$LOGS/build.log"; then fail "DLL builds without warnings" "see $LOGS/build.log"; else pass "DLL builds without warnings"; fi

HOST_BUILD=$BUILD/host
if [[ ! -f "$HOST_BUILD/build.ninja" ]]; then
  cmake -S "$ROOT/tests/win32" -B "$HOST_BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release >"$LOGS/host-configure.log" 2>&1 || die "host configure failed"
fi
cmake --build "$HOST_BUILD" -j"$JOBS" >"$LOGS/host-build.log" 2>&1 || die "test host build failed (see $LOGS/host-build.log)"

DLL=$BUILD/plugin/zkm410.dll
RUN=$BUILD/run
mkdir -p "$RUN"
cp "$DLL" "$HOST_BUILD/zkm410-host.exe" "$RUN/"

# ---- 3. export table and imports ---------------------------------------------
expected_exports=(
  '??0CInterfaceTemplate@@QAE@ABV0@@Z' '??0CInterfaceTemplate@@QAE@XZ' '??1CInterfaceTemplate@@UAE@XZ'
  '??4CInterfaceTemplate@@QAEAAV0@ABV0@@Z' '??_7CInterfaceTemplate@@6B@'
  DeleteDll GetDefinedData GetParameter NewDll PreviousLoad SetParameter
  ZkmDescribeResult ZkmLastResult ZkmLastResultDetail ZkmLastResultName ZkmPortProblem ZkmSetBridgeListenAddress
  ZkmSetPauseScale ZkmSetSerialDevicePattern ZkmSetTraceCallback)
"$OBJDUMP" -p "$DLL" >"$LOGS/objdump.txt"
actual=$(awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^[ \t]*\[/ {print $NF; next} on {exit}' \
  "$LOGS/objdump.txt" | LC_ALL=C sort)
wanted=$(printf '%s\n' "${expected_exports[@]}" | LC_ALL=C sort)
if [[ "$actual" == "$wanted" ]]; then
  pass "export table holds exactly the host's names"
else
  fail "export table holds exactly the host's names" "$(diff <(echo "$wanted") <(echo "$actual") | tr '\n' ' ')"
fi
imports=$(awk '/DLL Name:/ {print tolower($3)}' "$LOGS/objdump.txt" | sort -u | tr '\n' ' ')
if [[ -z "$(awk '/DLL Name:/ {print tolower($3)}' "$LOGS/objdump.txt" |
  grep -vxE 'kernel32\.dll|user32\.dll|ws2_32\.dll|msvcrt\.dll|advapi32\.dll|ntdll\.dll')" ]]; then
  pass "DLL imports system DLLs only ($imports)"
else
  fail "DLL imports system DLLs only" "$imports"
fi
if grep -qE '^Magic\s+010b' "$LOGS/objdump.txt"; then pass "DLL is a 32-bit PE"; else fail "DLL is a 32-bit PE"; fi

# ---- 4. scenarios under Wine ---------------------------------------------------
winpath() { printf 'Z:%s' "${1//\//\\}"; }

if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  log "creating the Wine prefix $WINEPREFIX"
  timeout 300 wineboot -i >"$LOGS/wineboot.log" 2>&1 || die "wineboot failed (see $LOGS/wineboot.log)"
  timeout 120 wineserver -w || true
fi
rm -f "$WINEPREFIX/dosdevices/com41" "$WINEPREFIX/dosdevices/com42"

HOST_EXE=$RUN/zkm410-host.exe
WIN_DLL=$(winpath "$RUN/zkm410.dll")

# run_host NAME SECONDS ARGS...: the test host under Wine; passes on status 0.
run_host() {
  local name=$1 seconds=$2
  shift 2
  local out="$LOGS/$name.log"
  timeout -k 5 "$seconds" wine "$HOST_EXE" "$WIN_DLL" "$@" >"$out" 2>&1
  local rc=$?
  # A fault that escaped anywhere in the process counts, even after the checks.
  ((rc == 0)) && grep -q 'Unhandled' "$out" && rc=99
  if ((rc == 0)); then
    pass "$name: $(grep -E '^[a-z]+ ?(\([a-z]+\))?:' "$out" | tail -1)"
  else
    fail "$name" "status $rc; $(grep -m3 -E '^FAIL|Unhandled' "$out" | tr '\n' ' ')"
  fi
  return $rc
}

log "running the test host under Wine"
run_host abi 120 abi
run_host stop-bridge 120 stop bridge 16
run_host stop-serial 120 stop serial 14
run_host bridge-peer 120 peer 15

# ---- 5. end to end against the simulated phone -------------------------------
e2e_available() { [[ "${ZKM_WIN32_E2E:-1}" != 0 ]]; }

# Builds the Linux side natively: the simulated phone, the package tool,
# libzkm410.so and the same C host, for the reference run.
build_helpers() {
  if [[ ! -f "$HELPER/build.ninja" ]]; then
    (cd "$ROOT" && cmake --preset win32-helper -B "$HELPER") >"$LOGS/helper-configure.log" 2>&1 || return 1
  fi
  cmake --build "$HELPER" -j"$JOBS" --target zkm-phone-sim zkm-pkg zkm410 >"$LOGS/helper-build.log" 2>&1 || return 1
  if [[ ! -f "$HELPER/host/build.ninja" ]]; then
    cmake -S "$ROOT/tests/win32" -B "$HELPER/host" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      >>"$LOGS/helper-configure.log" 2>&1 || return 1
  fi
  cmake --build "$HELPER/host" -j"$JOBS" >>"$LOGS/helper-build.log" 2>&1
}

SIM=$HELPER/tools/zkm-phone-sim/zkm-phone-sim
PKG_TOOL=$HELPER/tools/zkm-pkg/zkm-pkg
PHONES=2
PAUSE_SCALE=1  # pauses at 1 %: the 80-second countdown takes 0.8 s
PACKAGE=        # set by run_e2e and run_large
SIDE_TIMEOUT=240
# The large package the DLL must load and flash (MB; 0 leaves the check out).
LARGE_MB=${ZKM_WIN32_LARGE_MB:-800}

# one_side NAME SIDE MODE PORT_INDEX: simulated phones on one port and the host
# (SIDE linux: native host and libzkm410.so; windows: Wine and zkm410.dll).
one_side() {
  local name=$1 side=$2 mode=$3 index=$4
  local simlog="$LOGS/$name-sim.log" hostlog="$LOGS/$name-host.log" reports="$RUN/$name.reports"
  local simargs=(--ports "$index" --transport "$mode" --phones "$PHONES" --package "$PACKAGE")
  local pattern
  if [[ $side == windows ]]; then pattern="$WINEPREFIX/dosdevices/com%u"; else pattern="$RUN/dev/ttyCOM%u"; fi
  [[ $mode == serial ]] && simargs+=(--serial-pattern "$pattern")
  mkdir -p "$RUN/dev"
  rm -f "$reports"
  timeout -k 5 "$SIDE_TIMEOUT" "$SIM" "${simargs[@]}" >"$simlog" 2>&1 &
  SIM_PID=$!
  local rc
  if [[ $side == windows ]]; then
    # The host's peak resident size (Wine runs it as its own process).
    /usr/bin/time -f '%M' -o "$RUN/$name.peak-kb" timeout -k 5 "$SIDE_TIMEOUT" wine "$HOST_EXE" "$WIN_DLL" \
      download "$mode" "$index" "$(winpath "$PACKAGE")" "$PHONES" "$PAUSE_SCALE" "$(winpath "$reports")" \
      >"$hostlog" 2>&1
    rc=$?
    ((rc == 0)) && grep -q 'Unhandled' "$hostlog" && rc=99
  else
    ZKM_HOST_SERIAL_PATTERN="$pattern" timeout -k 5 "$SIDE_TIMEOUT" "$HELPER/host/zkm410-host" \
      "$HELPER/plugin/libzkm410.so" download "$mode" "$index" "$PACKAGE" "$PHONES" "$PAUSE_SCALE" \
      "$reports" >"$hostlog" 2>&1
    rc=$?
  fi
  wait "$SIM_PID"
  local simrc=$?
  SIM_PID=
  local good
  good=$(grep -c 'GOOD' "$simlog")
  if ((rc == 0 && simrc == 0 && good == PHONES)); then
    pass "$name: $PHONES phone(s) GOOD; $(grep -E '^download' "$hostlog" | tail -1)"
    return 0
  fi
  fail "$name" "host status $rc, simulator status $simrc, $good good verdict(s); $(grep -m3 -E '^FAIL|^port .*phone' \
    "$hostlog" "$simlog" | tr '\n' ' ')"
  return 1
}

run_e2e() {
  log "building the simulated phone and the Linux library in $HELPER"
  if ! build_helpers; then
    fail "end to end: native helpers build" "see $LOGS/helper-build.log"
    return
  fi
  if ! "$PKG_TOOL" make-sample "$RUN/sample.pkg" >"$LOGS/sample.log" 2>&1; then
    fail "end to end: sample package" "see $LOGS/sample.log"
    return
  fi
  PACKAGE=$RUN/sample.pkg
  local mode index
  for pair in bridge:13 serial:1; do
    mode=${pair%%:*}
    index=${pair##*:}
    one_side "linux-$mode" linux "$mode" "$index"
    one_side "windows-$mode" windows "$mode" "$index"
    rm -f "$WINEPREFIX/dosdevices/com$((index + 40))"
    if [[ -s "$RUN/linux-$mode.reports" && -s "$RUN/windows-$mode.reports" ]] &&
      cmp -s "$RUN/linux-$mode.reports" "$RUN/windows-$mode.reports"; then
      pass "$mode: the DLL's reports equal the Linux library's ($(grep -vc '^#' "$RUN/windows-$mode.reports") reports)"
    else
      fail "$mode: the DLL's reports equal the Linux library's" \
        "$(diff "$RUN/linux-$mode.reports" "$RUN/windows-$mode.reports" 2>&1 | head -5 | tr '\n' ' ')"
    fi
  done
}

# A package of LARGE_MB megabytes through the 32-bit DLL: the load must fit
# the 2 GB address space (the file is never held whole beside its catalogue)
# and one phone over the bridge must flash GOOD.
run_large() {
  if ((LARGE_MB <= 0)); then
    log "SKIP large package (ZKM_WIN32_LARGE_MB=0)"
    return
  fi
  # 2048-byte pages: 135168 bytes a block; five 2 MiB images take 80 blocks,
  # the FS image's two regions the rest.
  local blocks=$(((LARGE_MB * 1000000 / 135168 - 88) / 2))
  if ! "$PKG_TOOL" make-sample --geometry 2048 --image-kib 2048 --blocks "$blocks" "$RUN/large.pkg" \
      >"$LOGS/large-sample.log" 2>&1; then
    fail "large package: sample" "see $LOGS/large-sample.log"
    return
  fi
  local bytes
  bytes=$(stat -c %s "$RUN/large.pkg")
  local saved_phones=$PHONES saved_timeout=$SIDE_TIMEOUT
  PACKAGE=$RUN/large.pkg PHONES=1 SIDE_TIMEOUT=900
  if one_side "windows-large" windows bridge 13; then
    pass "large package: $((bytes / 1000000)) MB, host peak resident $(($(cat "$RUN/windows-large.peak-kb") / 1024)) MiB"
  fi
  PHONES=$saved_phones SIDE_TIMEOUT=$saved_timeout
  rm -f "$RUN/large.pkg"
}

if e2e_available; then
  run_e2e
  run_large
else
  log "SKIP end to end: ZKM_WIN32_E2E=0"
fi

if ((failed == 0)); then finish 0; else finish 1; fi
