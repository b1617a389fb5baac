#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
#   scripts/ensure-deps.sh [extra-package ...]
#
# On a fresh machine another apt-get or unattended-upgrades often holds the
# package manager's lock for its first minutes: that is waited for, up to
# ZKM_APT_LOCK_WAIT seconds (default 900), with a line saying who holds it.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libboost-dev libcli11-dev
          nlohmann-json3-dev libbenchmark-dev libsqlite3-dev sqlite3 libssl-dev libpq-dev libcpp-httplib-dev
          libhowardhinnant-date-dev libutf8proc-dev python3-pyte "$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}" >&2
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
lock_wait=${ZKM_APT_LOCK_WAIT:-900}
case "$lock_wait" in '' | *[!0-9]*) echo "ensure-deps: ZKM_APT_LOCK_WAIT is a number of seconds (got '$lock_wait')" >&2; exit 2 ;; esac
deadline=$((SECONDS + lock_wait))

# Who holds a lock of the package manager, as "pid command" (empty when none does).
lock_holders() {
  local f pid
  for f in /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock; do
    [ -e "$f" ] || continue
    # /proc/locks names the inode; the holder is the process that has it open.
    local inode
    inode=$(stat -c %i "$f")
    while read -r pid; do
      [ -n "$pid" ] && echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-80)"
    done < <(awk -v ino=":$inode\$" '$6 ~ ino {print $5}' /proc/locks 2>/dev/null | sort -u)
  done | sort -u
}

# Runs an apt-get command; while it fails on the lock, waits and tries again until the deadline.
apt_get() {
  local err rc
  err=$(mktemp)
  while :; do
    # apt itself waits for the dpkg lock a little too (DPkg::Lock::Timeout).
    rc=0
    "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=30 "$@" 2>"$err" || rc=$?
    if [ "$rc" -eq 0 ] || ! grep -qiE 'could not get lock|unable to (acquire|lock)|is held by process' "$err"; then
      cat "$err" >&2
      rm -f "$err"
      return "$rc"
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      cat "$err" >&2
      rm -f "$err"
      echo "ensure-deps: the package manager's lock was still held after ${lock_wait}s; giving up" >&2
      return "$rc"
    fi
    local holders
    holders=$(lock_holders | paste -sd ';' -)
    echo "ensure-deps: waiting for the package manager's lock (held by: ${holders:-another apt or dpkg});" \
      "$((deadline - SECONDS))s left" >&2
    sleep 10
  done
}

apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
