#!/usr/bin/env bash
# scripts/setup's wait for the package locks, on lock files of its own: it names the process that
# holds one, goes on once that process lets go, and gives up after its bound while it still holds.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
holders=()
trap 'for p in "${holders[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
failed=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failed=1; fi; }

free=$work/free.lock lists=$work/lists.lock
touch "$free" "$lists"
export APT_LOCK_FILES="$free $lists"
. "$root/scripts/apt-locks"

# Holds FILE's lock in a process of its own until FIFO is written; sets `holder` to that process.
hold() {
  local file=$1 fifo=$2
  mkfifo "$fifo"
  flock "$file" cat "$fifo" >/dev/null &
  holder=$!
  holders+=("$holder")
  for _ in $(seq 1 500); do [ -n "$(apt_lock_holder "$file")" ] && return 0; sleep 0.01; done
  echo "FAILED: the lock of $file was never taken"; exit 1
}

check "no lock held: no wait, nothing said" '[ -z "$(apt_locks_wait 5 2>&1)" ]'

hold "$lists" "$work/release"
check "the holder is found" '[[ "$(apt_lock_holder "$lists")" == "$holder (flock "* ]]'
apt_locks_wait 60 2>"$work/said" &
waiter=$!
for _ in $(seq 1 500); do grep -q "held by" "$work/said" && break; sleep 0.01; done
check "the wait names the lock and its holder" 'grep -q "waiting for the package lock $lists, held by process $holder (flock $lists cat $work/release)" "$work/said"'
check "it waits while the lock is held" 'kill -0 "$waiter"'
echo >"$work/release"
wait "$holder" || true
status=0
wait "$waiter" || status=$?
check "it goes on once the holder lets go" '[ "$status" = 0 ] && grep -q "going on" "$work/said"'

hold "$lists" "$work/kept"
status=0
apt_locks_wait 1 2>"$work/gave-up" || status=$?
check "it gives up after its bound, naming the holder" '[ "$status" = 1 ] && grep -q "still held by process $holder" "$work/gave-up"'
echo >"$work/kept"
exit "$failed"
