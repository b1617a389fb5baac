#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded time
# over its committed seed corpus. Fails on any crash, leak, sanitizer report or
# hang (an input that runs longer than the per-input timeout).
#
#   scripts/fuzz.sh [seconds-per-target]      (default 30)
#
# Build tree: build/fuzz, the fuzz preset (FUZZ_BUILD_DIR overrides). New inputs the fuzzer
# finds go to <build>/corpus/<target>, never into the committed corpus; a
# crashing input is kept as <build>/artifacts/<target>-crash-... and becomes a
# regression test in tests/reliability.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}

"$root/scripts/ensure-deps.sh" clang libclang-rt-14-dev

(cd "$root" && cmake --preset fuzz -B "$build" >/dev/null)

# target | committed corpus | extra libFuzzer options
targets=(
  "fuzz_package_reader|fuzz/package/corpus|"
  "fuzz_fs_writer|fuzz/nand/corpus|-max_len=120000"
  "fuzz_protocol_stages|fuzz/protocol/corpus|-max_len=4096"
)

present=("${targets[@]}")
names=()
for entry in "${present[@]}"; do names+=("${entry%%|*}"); done
cmake --build "$build" -j"${ZKM_JOBS:-$(nproc)}" --target "${names[@]}"

failed=()
for entry in "${present[@]}"; do
  IFS='|' read -r name corpus extra <<<"$entry"
  work="$build/corpus/$name"
  artifacts="$build/artifacts"
  mkdir -p "$work" "$artifacts"
  exe=$(find "$build/fuzz" -type f -name "$name" -perm -u+x | head -n1)
  echo "=== $name: ${seconds}s over $corpus ==="
  # -close_fd_mask=1: the library's trace lines go to stdout; libFuzzer reports on stderr.
  # shellcheck disable=SC2086
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$exe" "$work" "$root/$corpus" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" $extra 2>"$build/$name.log"; then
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
