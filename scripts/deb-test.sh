#!/usr/bin/env bash
# Builds the Debian package and checks it: lintian finds no error, and the
# package, unpacked into a throwaway root (never over this machine's files),
# gives a working station: its tools answer --version with the project's
# version, its man pages (one per tool and subcommand) render with their
# EXIT STATUS and EXAMPLES (and FILES where the tool has files), its
# configuration files parse, zkm-pkg writes
# a package and zkm-station flashes four simulated phones with the installed
# plug-in; and the same from `cmake --install` into a staging folder.
#   scripts/deb-test.sh [build-dir]     (default build/deb)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/deb}
"$root/scripts/ensure-deps.sh" lintian man-db logrotate

deb=$("$root/scripts/make-deb.sh" "$dir" | tail -n 1)
echo "package: $deb"

fail() { echo "deb-test: FAIL: $*" >&2; exit 1; }

# Lintian: errors fail; the warnings left are explained in docs/install.md.
# (It complains about running as root, which CI does; that line is dropped.)
lintian_out=$(lintian --fail-on error "$deb" 2>&1) || { echo "$lintian_out" >&2; fail "lintian reports errors"; }
echo "$lintian_out" | grep -v 'running with root privileges' || true

work=$(mktemp -d "${TMPDIR:-/tmp}/zkm-deb-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
inst=$work/root
dpkg -x "$deb" "$inst"
bin=$inst/usr/bin
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=$inst/usr/lib/$multiarch/libzkm410.so

# One version, from the project; every tool answers with it.
version=$(sed -n 's/^project(zkm410 VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ "$(dpkg-deb -f "$deb" Version)" = "$version-1" ] || fail "package version is not $version-1"
for tool in zkm-station zkm-bridge zkm-pkg zkm-phone-sim zkm-fleet; do
  out=$("$bin/$tool" --version)
  [[ "$out" =~ ^$tool\ $version\ \(git\ [0-9a-f]+(\+dirty)?\)$ ]] || fail "$tool --version: '$out'"
  page=$inst/usr/share/man/man1/$tool.1.gz
  [ -f "$page" ] || fail "no man page for $tool"
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q -- "--help" || fail "man page of $tool does not render"
done
# Every page, the subcommands' too, says what people look for in it.
pages="zkm-station:FILES zkm-station-history:FILES zkm-pkg zkm-pkg-info zkm-pkg-make-sample zkm-bridge:FILES
       zkm-bridge-learn-slots:FILES zkm-phone-sim zkm-fleet:FILES"
for entry in $pages; do
  name=${entry%%:*}
  page=$inst/usr/share/man/man1/$name.1.gz
  [ -f "$page" ] || fail "no man page $name(1)"
  text=$(MANWIDTH=100 man -l "$page" 2>/dev/null)
  for section in OPTIONS "EXIT STATUS" EXAMPLES $([ "$entry" = "$name" ] || echo FILES); do
    grep -q "^$section\$" <<<"$text" || fail "man page $name(1) has no $section section"
  done
done
[ "$(readlink "$lib")" = libzkm410.so.0 ] || fail "libzkm410.so does not link to the soname"
[ "$(objdump -p "$lib" | awk '/SONAME/ {print $2}')" = libzkm410.so.0 ] || fail "soname is not libzkm410.so.0"

# The shipped bridge configuration parses: it lists no slot until they are learned.
set +e
out=$("$bin/zkm-bridge" --config "$inst/etc/zkm410/bridge.conf" 2>&1); rc=$?
set -e
[ $rc -eq 2 ] && [[ "$out" == *"no links"* ]] || fail "zkm-bridge with the shipped bridge.conf: rc $rc: $out"
# The shipped fleet configuration parses and names no database until one is set.
set +e
out=$("$bin/zkm-fleet" --config "$inst/etc/zkm410/fleet.conf" 2>&1); rc=$?
set -e
[ $rc -eq 2 ] && [[ "$out" == *"--db is required"* ]] || fail "zkm-fleet with the shipped fleet.conf: rc $rc: $out"
[ -f "$inst/lib/systemd/system/zkm-fleet.service" ] || fail "no zkm-fleet.service"
grep -q "zkm-fleet --config /etc/zkm410/fleet.conf" "$inst/lib/systemd/system/zkm-fleet.service" ||
  fail "zkm-fleet.service does not read /etc/zkm410/fleet.conf"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/zkm410/fleet.conf ||
  fail "fleet.conf is not a conffile"
dpkg-deb -f "$deb" Description | grep -q zkm-fleet || fail "the package description does not name zkm-fleet"
grep -q "^# line-db = " "$inst/etc/zkm410/station.conf" || fail "station.conf has no line-db line"

# The logrotate rule is there and does what it says, run on files of this test's
# own: the shipped rule with this run's folder for /var/log/zkm410 and this user
# for zkm410, and a state as if the last rotation was two days ago. A port log
# file untouched for 40 days goes, today's stays with its link, trace.log is rotated.
rule=$inst/etc/logrotate.d/zkm410
[ -f "$rule" ] || fail "no logrotate rule in the package"
grep -qx '/etc/logrotate.d/zkm410' <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles) ||
  fail "the logrotate rule is no conffile"
logs=$work/logrotate
mkdir -p "$logs"
if [ "$(id -u)" -eq 0 ]; then as="su $(id -un) $(id -gn)"; else as=""; fi
sed -e "s|/var/log/zkm410|$logs|g" -e "s|^\( *\)su zkm410 zkm410|\1$as|" "$rule" >"$work/logrotate.conf"
today=$(date +%F)
echo "an old day" >"$logs/port-01.2026-01-01.log"
touch -d '40 days ago' "$logs/port-01.2026-01-01.log"
echo "today" >"$logs/port-01.$today.log"
ln -s "port-01.$today.log" "$logs/port-01.log"
echo "a trace line" >"$logs/trace.log"
before=$(date -d '2 days ago' +%Y-%-m-%-d-%-H:0:0)
{
  echo "logrotate state -- version 2"
  for f in "$logs/port-01.2026-01-01.log" "$logs/port-01.$today.log" "$logs/trace.log"; do echo "\"$f\" $before"; done
} >"$work/logrotate.state"
chmod 600 "$work/logrotate.state"
logrotate -s "$work/logrotate.state" "$work/logrotate.conf" || fail "logrotate refused the shipped rule"
[ ! -e "$logs/port-01.2026-01-01.log" ] || fail "logrotate kept a port log untouched for 40 days"
[ "$(cat "$logs/port-01.log")" = today ] || fail "logrotate took today's port log or its link"
[ "$(cat "$logs/trace.log.1")" = "a trace line" ] || fail "logrotate did not rotate trace.log"

# A sample package and four simulated phones, with the installed plug-in.
"$bin/zkm-pkg" make-sample "$work/sample.pkg" >/dev/null
"$bin/zkm-pkg" info "$work/sample.pkg" >/dev/null
# The bridge ports listen on an address of this run's own (127.77.x.y), so
# that tests running at the same time do not meet on 4001..4004.
listen=127.77.$((($$ >> 8) & 255)).$((($$ & 255) | 1))
station_passes() {  # <zkm-station> <the library it must load> [more options...]
  local station=$1 library=$2; shift 2
  rm -f "$work/report.json"
  timeout 300 "$station" --simulate --fast --ports 1-4 --phones 1 --package "$work/sample.pkg" \
    --report "$work/report.json" --log-dir "$work/logs" --listen "$listen" "$@" >"$work/station.out" 2>&1 ||
    { cat "$work/station.out" >&2; fail "$station --simulate did not pass"; }
  grep -q "zkm-station: $library " "$work/station.out" ||
    { cat "$work/station.out" >&2; fail "$station did not load $library"; }
  /usr/bin/python3 - "$work/report.json" <<'PY' || fail "$station: the report does not show four good phones"
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
good = sorted(r["port"] for r in rows if r["result"] == "pass" and r["verdict"]["good"])
sys.exit(0 if good == [1, 2, 3, 4] and len(rows) == 4 else 1)
PY
}
# With the shipped station.conf when the station knows every option in it;
# the command line overrides its package, database and log folder.
if "$bin/zkm-station" --help | grep -q -- '--http' && "$bin/zkm-station" --help | grep -q -- '--db'; then
  station_passes "$bin/zkm-station" "$lib" --config "$inst/etc/zkm410/station.conf" --db "$work/station.db" \
    --http 127.0.0.1:0
else
  echo "note: this zkm-station has no --http/--db yet; the shipped station.conf is not run"
  station_passes "$bin/zkm-station" "$lib"
fi
tail -n 6 "$work/station.out"

# cmake --install gives a working station too (into a staging folder: this
# tree is configured for /usr).
DESTDIR="$work/destdir" cmake --install "$dir" >/dev/null
station_passes "$work/destdir/usr/bin/zkm-station" "$work/destdir/usr/lib/$multiarch/libzkm410.so"
echo "deb-test: ok ($deb)"
