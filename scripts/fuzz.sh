#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them over their committed
# corpora. Fails on any crash, leak, sanitizer report or hang (an input that
# runs longer than the per-input timeout).
#
#   scripts/fuzz.sh [seconds-per-target]            (default 30) each target in turn, one process
#   scripts/fuzz.sh --campaign SECONDS [WORKERS]    every target at once for SECONDS in parallel
#                                                   workers (WORKERS in total, default 8, shared by
#                                                   the targets by their weight); then prints
#                                                   inputs run, coverage and corpus size per target
#                                                   and merges what was found into
#                                                   <build>/merged/<target> (-merge=1)
#   ... --campaign SECONDS [WORKERS] --commit-corpus   also copies the merged additions into the
#                                                   committed corpus
#
# Build tree: build/fuzz, the fuzz preset (FUZZ_BUILD_DIR overrides). New inputs the fuzzer
# finds go to <build>/corpus/<target>, never straight into the committed
# corpus; a crashing input is kept as <build>/artifacts/<target>-crash-... and
# becomes a named seed with its expected result (see fuzz/protocol/expected.txt)
# once the cause is fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}

mode=single
seconds=30
workers=8
commit_corpus=0
if [ "${1:-}" = "--campaign" ]; then
  mode=campaign
  seconds=${2:?"--campaign needs the seconds to run"}
  if [ -n "${3:-}" ] && [ "$3" != "--commit-corpus" ]; then workers=$3; fi
  for a in "$@"; do [ "$a" = "--commit-corpus" ] && commit_corpus=1; done
elif [ -n "${1:-}" ]; then
  seconds=$1
fi
case "$seconds$workers" in *[!0-9]*) echo "fuzz: seconds and workers are whole numbers (got '$seconds', '$workers')" >&2; exit 2 ;; esac

"$root/scripts/ensure-deps.sh" clang libclang-rt-14-dev

(cd "$root" && cmake --preset fuzz -B "$build" >/dev/null)

# target | committed corpus | campaign weight | extra libFuzzer options
targets=(
  "fuzz_package_reader|fuzz/package/corpus|2|"
  "fuzz_fs_writer|fuzz/nand/corpus|4|-max_len=8192"
  "fuzz_protocol_stages|fuzz/protocol/corpus|2|-max_len=4096"
)

present=("${targets[@]}")
names=()
for entry in "${present[@]}"; do names+=("${entry%%|*}"); done
cmake --build "$build" -j"${ZKM_JOBS:-8}" --target "${names[@]}"

artifacts="$build/artifacts"
mkdir -p "$artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# -close_fd_mask=1: the library's trace lines go to stdout; libFuzzer reports on stderr.
common=(-timeout=20 -rss_limit_mb=2048 -close_fd_mask=1 -print_final_stats=1)

exe_of() { find "$build/fuzz" -type f -name "$1" -perm -u+x | head -n1; }

# The coverage libFuzzer reports for a corpus: "cov: <edges> ft: <features>".
coverage_of() {
  "$1" -runs=0 -close_fd_mask=1 $3 "$2" 2>&1 | sed -n 's/.*INITED cov: \([0-9]*\) ft: \([0-9]*\).*/\1 edges, \2 features/p' | tail -n1
}

failed=()
if [ "$mode" = single ]; then
  for entry in "${present[@]}"; do
    IFS='|' read -r name corpus _ extra <<<"$entry"
    work="$build/corpus/$name"
    mkdir -p "$work"
    exe=$(exe_of "$name")
    echo "=== $name: ${seconds}s over $corpus ==="
    # shellcheck disable=SC2086
    if ! "$exe" "$work" "$root/$corpus" -max_total_time="$seconds" "${common[@]}" \
        -artifact_prefix="$artifacts/$name-" $extra 2>"$build/$name.log"; then
      echo "fuzz: $name FAILED; see $build/$name.log and $artifacts" >&2
      tail -n 40 "$build/$name.log" >&2
      failed+=("$name")
    else
      grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$build/$name.log" | tail -n 2 || true
    fi
  done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: failures in ${failed[*]}" >&2
    exit 1
  fi
  echo "fuzz: ${#present[@]} targets ran ${seconds}s each without a crash"
  exit 0
fi

# ---- campaign: every target at once, each in its share of the workers.
total_weight=0
for entry in "${present[@]}"; do IFS='|' read -r _ _ weight _ <<<"$entry"; total_weight=$((total_weight + weight)); done
pids=()
declare -A logs_of
for entry in "${present[@]}"; do
  IFS='|' read -r name corpus weight extra <<<"$entry"
  n=$((workers * weight / total_weight)); [ "$n" -ge 1 ] || n=1
  work="$build/corpus/$name"
  mkdir -p "$work" "$build/campaign"
  exe=$(exe_of "$name")
  echo "=== $name: ${seconds}s, $n workers, over $corpus ==="
  logs_of[$name]=""
  for ((w = 0; w < n; w++)); do
    log="$build/campaign/$name.$w.log"
    logs_of[$name]+="$log "
    # Workers share the work folder: each picks up what the others find.
    # shellcheck disable=SC2086
    "$exe" "$work" "$root/$corpus" -max_total_time="$seconds" "${common[@]}" -seed=$((w + 1)) \
      -artifact_prefix="$artifacts/$name-" $extra 2>"$log" &
    pids+=("$!:$name:$log")
  done
done
for p in "${pids[@]}"; do
  IFS=: read -r pid name log <<<"$p"
  if ! wait "$pid"; then
    echo "fuzz: a $name worker FAILED; see $log and $artifacts" >&2
    tail -n 30 "$log" >&2
    failed+=("$name")
  fi
done

printf '\n%-22s %14s %10s  %-28s %s\n' target inputs "inputs/s" coverage "corpus (merged)"
for entry in "${present[@]}"; do
  IFS='|' read -r name corpus _ extra <<<"$entry"
  exe=$(exe_of "$name")
  runs=0
  for log in ${logs_of[$name]}; do
    r=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
    runs=$((runs + ${r:-0}))
  done
  # The committed corpus plus only those finds that add coverage to it.
  merged="$build/merged/$name"
  rm -rf "$merged"
  mkdir -p "$merged"
  cp "$root/$corpus"/* "$merged/"
  # shellcheck disable=SC2086
  "$exe" -merge=1 -close_fd_mask=1 $extra "$merged" "$build/corpus/$name" >"$build/campaign/$name.merge.log" 2>&1
  files=$(find "$merged" -type f | wc -l)
  bytes=$(du -sb "$merged" | cut -f1)
  added=$((files - $(find "$root/$corpus" -type f | wc -l)))
  printf '%-22s %14d %10d  %-28s %d files, %d bytes (+%d)\n' "$name" "$runs" $((runs / seconds)) \
    "$(coverage_of "$exe" "$merged" "$extra")" "$files" "$bytes" "$added"
  if [ "$commit_corpus" = 1 ]; then
    for f in "$merged"/*; do [ -e "$root/$corpus/$(basename "$f")" ] || cp "$f" "$root/$corpus/"; done
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failures in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: campaign of ${seconds}s over ${#present[@]} targets without a crash"
