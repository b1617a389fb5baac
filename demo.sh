#!/usr/bin/env bash
# Flashes simulated phones end to end: builds what is missing, makes a sample
# firmware package and runs the station on four ports with a simulated phone
# on each, at real protocol timing (about a minute and a half per round, most
# of it the phone's reset countdown).
#
#   ./demo.sh            four ports, real timing
#   ./demo.sh --fast     the same without the protocol pauses
#   ./demo.sh [station options]   e.g. --ports 1-16 --phones 3 --mode serial
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/ensure-deps.sh"
build="$root/build/release"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DZKM_BUILD_TESTS=OFF -DZKM_BUILD_BENCH=OFF

work="$root/build/demo"
mkdir -p "$work"
"$build/tools/zkm-pkg/zkm-pkg" make-sample "$work/sample.pkg" >/dev/null
"$build/tools/zkm-pkg/zkm-pkg" info "$work/sample.pkg" | head -n 12

args=(--package "$work/sample.pkg" --simulate --log-dir "$work/logs" --report "$work/report.jsonl")
case " $* " in *" --ports "*) ;; *) args+=(--ports 1-4) ;; esac
case " $* " in *" --phones "*) ;; *) args+=(--phones 1) ;; esac
exec "$build/tools/zkm-station/zkm-station" "${args[@]}" "$@"
