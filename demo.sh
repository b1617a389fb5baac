#!/usr/bin/env bash
# Flashes simulated phones end to end: builds what is missing, makes a sample
# firmware package and runs the station on four ports with a simulated phone
# on each, at real protocol timing (about a minute and a half per round, most
# of it the phone's reset countdown).
#
#   ./demo.sh            four ports, real timing
#   ./demo.sh --fast     the same without the protocol pauses
#   ./demo.sh [station options]   e.g. --ports 1-16 --phones 3 --mode serial
#                                 --simulate-faults seed=7,refuse=0.05,drop=0.1 --hold
# It leaves its logs, report and database under build/demo.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/ensure-deps.sh"
build="$root/build/release"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DZKM_BUILD_TESTS=OFF -DZKM_BUILD_BENCH=OFF

work="$root/build/demo"
mkdir -p "$work"
"$build/tools/zkm-pkg/zkm-pkg" make-sample "$work/sample.pkg" >/dev/null
# The package's geometry and entry table; the image details follow in `zkm-pkg info`.
"$build/tools/zkm-pkg/zkm-pkg" info "$work/sample.pkg" | awk '/^images:/ { done = 1 } !done { print }'

logs="$work/logs"
args=(--package "$work/sample.pkg" --simulate --log-dir "$logs" --report "$work/report.jsonl")
case " $* " in *" --ports "*) ;; *) args+=(--ports 1-4) ;; esac
case " $* " in *" --phones "*) ;; *) args+=(--phones 1) ;; esac
# The operator page on a free loopback port; the station prints its address.
case " $* " in *" --http "*) ;; *) args+=(--http 127.0.0.1:0) ;; esac
status=0
"$build/tools/zkm-station/zkm-station" "${args[@]}" "$@" || status=$?
db="$logs/zkm-station.db"
case " $* " in *" --db "*) db="the --db file" ;; esac
echo "per-port logs: $logs/port-NN.log" >&2
echo "library trace: $logs/trace.log" >&2
echo "report:        $work/report.jsonl (one JSON line per phone)" >&2
echo "database:      $db (zkm-station history --db $db)" >&2
exit $status
